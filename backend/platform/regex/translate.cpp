// .NET pattern -> PCRE2 pattern.
//
// Two passes over the pattern, as .NET itself does: the first only collects the capture
// groups (their numbers depend on the whole pattern: unnamed groups first, then names),
// the second builds a syntax tree with every reference resolved. The tree is then
// written out in PCRE2 syntax with every construct spelled explicitly, so that nothing
// depends on PCRE2's defaults: options are applied while parsing (only case-insensitivity
// survives, as scoped (?i:...) groups), \w \d \s \b become explicit Unicode classes,
// anchors become assertions, and every capture is an unnamed PCRE2 group whose .NET
// number is recorded on the side.
#include "platform/regex/translate.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "platform/regex/unicode.hpp"

namespace platform::regex::detail {
namespace {

constexpr int kUnbounded = -1;
constexpr int kMaxRepeat = 65535;  // PCRE2's largest {n,m} bound
constexpr int kMaxNesting = 200;   // groups and nested classes

// .NET's Unicode general categories (\p{Lu}); PCRE2 spells them alike.
constexpr std::string_view kCategories[] = {
    "Cc", "Cf", "Cn", "Co", "Cs", "C",  "Ll", "Lm", "Lo", "Lt", "Lu", "L",  "Mc",
    "Me", "Mn", "M",  "Nd", "Nl", "No", "N",  "Pc", "Pd", "Pe", "Pf", "Pi", "Po",
    "Ps", "P",  "Sc", "Sk", "Sm", "So", "S",  "Zl", "Zp", "Zs", "Z"};

// .NET's named blocks (\p{IsGreek}): a fixed list, each one range of UTF-16 code units.
struct Block {
  std::string_view name;
  char32_t first;
  char32_t last;
};
constexpr Block kBlocks[] = {
    {"IsAlphabeticPresentationForms", 0xFB00, 0xFB4F},
    {"IsArabic", 0x0600, 0x06FF},
    {"IsArabicPresentationForms-A", 0xFB50, 0xFDFF},
    {"IsArabicPresentationForms-B", 0xFE70, 0xFEFF},
    {"IsArmenian", 0x0530, 0x058F},
    {"IsArrows", 0x2190, 0x21FF},
    {"IsBasicLatin", 0x0000, 0x007F},
    {"IsBengali", 0x0980, 0x09FF},
    {"IsBlockElements", 0x2580, 0x259F},
    {"IsBopomofo", 0x3100, 0x312F},
    {"IsBopomofoExtended", 0x31A0, 0x31BF},
    {"IsBoxDrawing", 0x2500, 0x257F},
    {"IsBraillePatterns", 0x2800, 0x28FF},
    {"IsBuhid", 0x1740, 0x175F},
    {"IsCJKCompatibility", 0x3300, 0x33FF},
    {"IsCJKCompatibilityForms", 0xFE30, 0xFE4F},
    {"IsCJKCompatibilityIdeographs", 0xF900, 0xFAFF},
    {"IsCJKRadicalsSupplement", 0x2E80, 0x2EFF},
    {"IsCJKSymbolsandPunctuation", 0x3000, 0x303F},
    {"IsCJKUnifiedIdeographs", 0x4E00, 0x9FFF},
    {"IsCJKUnifiedIdeographsExtensionA", 0x3400, 0x4DBF},
    {"IsCherokee", 0x13A0, 0x13FF},
    {"IsCombiningDiacriticalMarks", 0x0300, 0x036F},
    {"IsCombiningDiacriticalMarksforSymbols", 0x20D0, 0x20FF},
    {"IsCombiningHalfMarks", 0xFE20, 0xFE2F},
    {"IsCombiningMarksforSymbols", 0x20D0, 0x20FF},
    {"IsControlPictures", 0x2400, 0x243F},
    {"IsCurrencySymbols", 0x20A0, 0x20CF},
    {"IsCyrillic", 0x0400, 0x04FF},
    {"IsCyrillicSupplement", 0x0500, 0x052F},
    {"IsDevanagari", 0x0900, 0x097F},
    {"IsDingbats", 0x2700, 0x27BF},
    {"IsEnclosedAlphanumerics", 0x2460, 0x24FF},
    {"IsEnclosedCJKLettersandMonths", 0x3200, 0x32FF},
    {"IsEthiopic", 0x1200, 0x137F},
    {"IsGeneralPunctuation", 0x2000, 0x206F},
    {"IsGeometricShapes", 0x25A0, 0x25FF},
    {"IsGeorgian", 0x10A0, 0x10FF},
    {"IsGreek", 0x0370, 0x03FF},
    {"IsGreekExtended", 0x1F00, 0x1FFF},
    {"IsGreekandCoptic", 0x0370, 0x03FF},
    {"IsGujarati", 0x0A80, 0x0AFF},
    {"IsGurmukhi", 0x0A00, 0x0A7F},
    {"IsHalfwidthandFullwidthForms", 0xFF00, 0xFFEF},
    {"IsHangulCompatibilityJamo", 0x3130, 0x318F},
    {"IsHangulJamo", 0x1100, 0x11FF},
    {"IsHangulSyllables", 0xAC00, 0xD7AF},
    {"IsHanunoo", 0x1720, 0x173F},
    {"IsHebrew", 0x0590, 0x05FF},
    {"IsHighPrivateUseSurrogates", 0xDB80, 0xDBFF},
    {"IsHighSurrogates", 0xD800, 0xDB7F},
    {"IsHiragana", 0x3040, 0x309F},
    {"IsIPAExtensions", 0x0250, 0x02AF},
    {"IsIdeographicDescriptionCharacters", 0x2FF0, 0x2FFF},
    {"IsKanbun", 0x3190, 0x319F},
    {"IsKangxiRadicals", 0x2F00, 0x2FDF},
    {"IsKannada", 0x0C80, 0x0CFF},
    {"IsKatakana", 0x30A0, 0x30FF},
    {"IsKatakanaPhoneticExtensions", 0x31F0, 0x31FF},
    {"IsKhmer", 0x1780, 0x17FF},
    {"IsKhmerSymbols", 0x19E0, 0x19FF},
    {"IsLao", 0x0E80, 0x0EFF},
    {"IsLatin-1Supplement", 0x0080, 0x00FF},
    {"IsLatinExtended-A", 0x0100, 0x017F},
    {"IsLatinExtended-B", 0x0180, 0x024F},
    {"IsLatinExtendedAdditional", 0x1E00, 0x1EFF},
    {"IsLetterlikeSymbols", 0x2100, 0x214F},
    {"IsLimbu", 0x1900, 0x194F},
    {"IsLowSurrogates", 0xDC00, 0xDFFF},
    {"IsMalayalam", 0x0D00, 0x0D7F},
    {"IsMathematicalOperators", 0x2200, 0x22FF},
    {"IsMiscellaneousMathematicalSymbols-A", 0x27C0, 0x27EF},
    {"IsMiscellaneousMathematicalSymbols-B", 0x2980, 0x29FF},
    {"IsMiscellaneousSymbols", 0x2600, 0x26FF},
    {"IsMiscellaneousSymbolsandArrows", 0x2B00, 0x2BFF},
    {"IsMiscellaneousTechnical", 0x2300, 0x23FF},
    {"IsMongolian", 0x1800, 0x18AF},
    {"IsMyanmar", 0x1000, 0x109F},
    {"IsNumberForms", 0x2150, 0x218F},
    {"IsOgham", 0x1680, 0x169F},
    {"IsOpticalCharacterRecognition", 0x2440, 0x245F},
    {"IsOriya", 0x0B00, 0x0B7F},
    {"IsPhoneticExtensions", 0x1D00, 0x1D7F},
    {"IsPrivateUse", 0xE000, 0xF8FF},
    {"IsPrivateUseArea", 0xE000, 0xF8FF},
    {"IsRunic", 0x16A0, 0x16FF},
    {"IsSinhala", 0x0D80, 0x0DFF},
    {"IsSmallFormVariants", 0xFE50, 0xFE6F},
    {"IsSpacingModifierLetters", 0x02B0, 0x02FF},
    {"IsSpecials", 0xFFF0, 0xFFFF},
    {"IsSuperscriptsandSubscripts", 0x2070, 0x209F},
    {"IsSupplementalArrows-A", 0x27F0, 0x27FF},
    {"IsSupplementalArrows-B", 0x2900, 0x297F},
    {"IsSupplementalMathematicalOperators", 0x2A00, 0x2AFF},
    {"IsSyriac", 0x0700, 0x074F},
    {"IsTagalog", 0x1700, 0x171F},
    {"IsTagbanwa", 0x1760, 0x177F},
    {"IsTaiLe", 0x1950, 0x197F},
    {"IsTamil", 0x0B80, 0x0BFF},
    {"IsTelugu", 0x0C00, 0x0C7F},
    {"IsThaana", 0x0780, 0x07BF},
    {"IsThai", 0x0E00, 0x0E7F},
    {"IsTibetan", 0x0F00, 0x0FFF},
    {"IsUnifiedCanadianAboriginalSyllabics", 0x1400, 0x167F},
    {"IsVariationSelectors", 0xFE00, 0xFE0F},
    {"IsYiRadicals", 0xA490, 0xA4CF},
    {"IsYiSyllables", 0xA000, 0xA48F},
    {"IsYijingHexagramSymbols", 0x4DC0, 0x4DFF},
};

// Class items of .NET's shorthands, in PCRE2 class syntax.
constexpr std::string_view kWordItems = R"(\p{L}\p{Mn}\p{Nd}\p{Pc})";
constexpr std::string_view kSpaceItems = R"(\x{9}-\x{d}\x{85}\p{Z})";
constexpr std::string_view kBoundaryWord = R"([\p{L}\p{Mn}\p{Nd}\p{Pc}\x{200c}\x{200d}])";

constexpr std::string_view kUnrecognizedGroup = "Unrecognized grouping construct.";
constexpr std::string_view kBadGroupName =
    "Invalid group name: Group names must begin with a word character.";

struct ParseError {
  size_t offset;
  std::string message;
};

[[noreturn]] void Fail(size_t offset, std::string message) {
  throw ParseError{offset, std::move(message)};
}

std::string ToUtf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) AppendUtf8(out, c);
  return out;
}

std::string Hex(char32_t c, int width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kDigits[(c >> shift) & 0xF]);
  return out;
}

bool IsDigit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool IsSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

struct Options {
  bool i = false;  // ignore case
  bool m = false;  // ^ and $ at line breaks
  bool n = false;  // explicit capture: unnamed parentheses do not capture
  bool s = false;  // . matches \n
  bool x = false;  // white space and # comments in the pattern are ignored
};

// A character class: (negate ? not U : U) minus subtract, U the union of the items.
struct ClassSet {
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::vector<std::string> properties;  // PCRE2 items: \p{..} or \P{..}
  bool not_word = false;                // \W: a complement of several properties
  bool not_space = false;               // \S
  std::unique_ptr<ClassSet> subtract;
};

enum class Kind {
  Empty,
  Char,
  Set,
  Dot,
  Anchor,
  Backref,
  Group,
  Concat,
  Alt,
  Repeat,
  CondRef,
  CondExpr
};
enum class AnchorKind { Beginning, Bol, EndZ, Eol, End, Start, Boundary, NonBoundary };
enum class GroupKind { NonCapture, Capture, Atomic, Ahead, NegAhead, Behind, NegBehind };

struct Node {
  Kind kind = Kind::Empty;
  size_t pos = 0;
  char32_t ch = 0;
  bool icase = false;
  bool dotall = false;
  AnchorKind anchor = AnchorKind::Beginning;
  GroupKind group = GroupKind::NonCapture;
  int number = 0;  // capture, backreference or condition: the .NET group number
  int min = 0;
  int max = 0;
  bool lazy = false;
  std::unique_ptr<ClassSet> set;
  std::vector<Node> kids;  // Group/Repeat: one; CondRef: yes[, no]; CondExpr: cond, yes[, no]
};

Node Make(Kind kind, size_t pos) {
  Node n;
  n.kind = kind;
  n.pos = pos;
  return n;
}

// The capture groups of a pattern and their .NET numbers.
struct Groups {
  int unnamed = 0;
  std::set<int> explicit_numbers;
  std::vector<std::string> names_in_order;

  std::set<int> numbers;  // every defined number, 0 included
  std::map<std::string, int, std::less<>> names;

  void NoteName(const std::string& name) {
    for (const auto& n : names_in_order) {
      if (n == name) return;
    }
    names_in_order.push_back(name);
  }

  // .NET: unnamed groups take 1, 2, ... in order (sharing a number with an explicitly
  // numbered group if they meet one); then each name, in order of first appearance, takes
  // the next number that nothing else uses.
  void Resolve() {
    numbers = {0};
    for (int i = 1; i <= unnamed; ++i) numbers.insert(i);
    numbers.insert(explicit_numbers.begin(), explicit_numbers.end());
    int next = unnamed + 1;
    for (const auto& name : names_in_order) {
      while (numbers.count(next) != 0) ++next;
      names[name] = next;
      numbers.insert(next++);
    }
  }
};

class Parser {
 public:
  // First pass: collect != nullptr, known == nullptr. Second pass: the reverse.
  Parser(const std::u32string& pattern, Groups* collect, const Groups* known)
      : p_(pattern), collect_(collect), known_(known) {}

  Node ParsePattern() {
    Options options;
    Node root = ParseAlternation(options, false);
    if (!AtEnd()) Fail(pos_, "Too many )'s.");
    return root;
  }

 private:
  bool AtEnd() const { return pos_ >= p_.size(); }
  size_t Left() const { return p_.size() - pos_; }
  char32_t Peek(size_t k = 0) const { return pos_ + k < p_.size() ? p_[pos_ + k] : 0xFFFFFFFF; }

  struct Nest {
    explicit Nest(Parser& p, size_t at) : p_(p) {
      if (++p_.depth_ > kMaxNesting) Fail(at, "Pattern nested too deeply.");
    }
    ~Nest() { --p_.depth_; }
    Parser& p_;
  };

  // .NET skips (?#...) comments everywhere, and white space and # comments under x.
  void ScanBlank(const Options& o) {
    while (true) {
      if (o.x) {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\f' ||
                            Peek() == '\r')) {
          ++pos_;
        }
        if (!AtEnd() && Peek() == '#') {
          while (!AtEnd() && Peek() != '\n') ++pos_;
          continue;
        }
      }
      if (Left() >= 3 && Peek() == '(' && Peek(1) == '?' && Peek(2) == '#') {
        const size_t start = pos_;
        while (!AtEnd() && Peek() != ')') ++pos_;
        if (AtEnd()) Fail(start, "Unterminated (?#...) comment.");
        ++pos_;
        continue;
      }
      return;
    }
  }

  bool IsTrueQuantifier() const {
    const char32_t c = Peek();
    if (c == '*' || c == '+' || c == '?') return true;
    if (c != '{') return false;
    size_t i = pos_ + 1;
    if (i >= p_.size() || !IsDigit(p_[i])) return false;
    while (i < p_.size() && IsDigit(p_[i])) ++i;
    if (i < p_.size() && p_[i] == '}') return true;
    if (i >= p_.size() || p_[i] != ',') return false;
    ++i;
    while (i < p_.size() && IsDigit(p_[i])) ++i;
    return i < p_.size() && p_[i] == '}';
  }

  int ScanDecimal() {
    int64_t value = 0;
    const size_t start = pos_;
    while (!AtEnd() && IsDigit(Peek())) {
      value = value * 10 + (Peek() - '0');
      if (value > std::numeric_limits<int32_t>::max()) {
        Fail(start, "Capture group numbers must be less than or equal to Int32.MaxValue.");
      }
      ++pos_;
    }
    return static_cast<int>(value);
  }

  std::string ScanCapname() {
    const size_t start = pos_;
    while (!AtEnd() && IsBoundaryWordChar(Peek())) ++pos_;
    return ToUtf8(std::u32string_view(p_).substr(start, pos_ - start));
  }

  Node ParseAlternation(Options o, bool expr_cond_body) {
    const size_t start = pos_;
    std::vector<Node> branches;
    branches.push_back(ParseSequence(o, expr_cond_body));
    while (!AtEnd() && Peek() == '|') {
      ++pos_;
      branches.push_back(ParseSequence(o, expr_cond_body));
    }
    if (branches.size() == 1) return std::move(branches.front());
    Node alt = Make(Kind::Alt, start);
    alt.kids = std::move(branches);
    return alt;
  }

  Node ParseSequence(Options& o, bool expr_cond_body) {
    const size_t start = pos_;
    std::vector<Node> items;
    bool after_quantifier = false;
    while (true) {
      const bool was_quantifier = after_quantifier;
      after_quantifier = false;
      ScanBlank(o);
      if (AtEnd() || Peek() == '|' || Peek() == ')') break;
      const size_t at = pos_;
      const char32_t c = p_[pos_++];
      Node atom;
      switch (c) {
        case '(': {
          std::optional<Node> group = ParseGroup(o, expr_cond_body);
          if (!group) continue;  // (?imnsx-imnsx): no unit, a quantifier next follows nothing
          atom = std::move(*group);
          break;
        }
        case '[':
          atom = Make(Kind::Set, at);
          atom.set = ParseClass(o, at);
          atom.icase = o.i;
          break;
        case '\\':
          if (AtEnd()) Fail(at, "Illegal \\ at end of pattern.");
          atom = ParseEscape(o, at);
          break;
        case '^':
          atom = Make(Kind::Anchor, at);
          atom.anchor = o.m ? AnchorKind::Bol : AnchorKind::Beginning;
          break;
        case '$':
          atom = Make(Kind::Anchor, at);
          atom.anchor = o.m ? AnchorKind::Eol : AnchorKind::EndZ;
          break;
        case '.':
          atom = Make(Kind::Dot, at);
          atom.dotall = o.s;
          break;
        default: {
          --pos_;
          if (IsTrueQuantifier()) {
            if (was_quantifier) {
              Fail(at, "Nested quantifier '" + ToUtf8(std::u32string(1, c)) + "'.");
            }
            Fail(at, "Quantifier '" + ToUtf8(std::u32string(1, c)) + "' following nothing.");
          }
          ++pos_;
          atom = Make(Kind::Char, at);
          atom.ch = c;
          atom.icase = o.i;
          break;
        }
      }
      ScanBlank(o);
      if (!AtEnd() && IsTrueQuantifier()) {
        atom = ParseQuantifier(o, std::move(atom));
        after_quantifier = true;
      }
      items.push_back(std::move(atom));
    }
    PairSurrogates(items);
    if (items.size() == 1) return std::move(items.front());
    Node seq = Make(items.empty() ? Kind::Empty : Kind::Concat, start);
    seq.kids = std::move(items);
    return seq;
  }

  Node ParseQuantifier(const Options& o, Node atom) {
    const size_t at = pos_;
    const char32_t q = p_[pos_++];
    int min = 0;
    int max = kUnbounded;
    if (q == '+') {
      min = 1;
    } else if (q == '?') {
      max = 1;
    } else if (q == '{') {
      min = max = ScanDecimal();
      if (Peek() == ',') {
        ++pos_;
        max = Peek() == '}' ? kUnbounded : ScanDecimal();
      }
      ++pos_;  // '}'
    }
    ScanBlank(o);
    bool lazy = false;
    if (!AtEnd() && Peek() == '?') {
      ++pos_;
      lazy = true;
    }
    if (max != kUnbounded && min > max) Fail(at, "Illegal {x,y} with x > y.");
    if (min > kMaxRepeat || max > kMaxRepeat) {
      Fail(at, "Quantifier bound larger than " + std::to_string(kMaxRepeat) +
                   " is not supported by the PCRE2 engine.");
    }
    if (atom.kind == Kind::Char && (atom.ch > 0xFFFF || IsSurrogate(atom.ch))) {
      // In .NET the quantifier would repeat only the second UTF-16 half of the character.
      Fail(at,
           "A quantifier after a character outside the Basic Multilingual Plane (or a "
           "surrogate) is not supported; put the character in a group: (?:...).");
    }
    Node rep = Make(Kind::Repeat, atom.pos);
    rep.min = min;
    rep.max = max;
    rep.lazy = lazy;
    rep.kids.push_back(std::move(atom));
    return rep;
  }

  // .NET reads \uD83D\uDE00 as two UTF-16 units that together match one code point.
  static void PairSurrogates(std::vector<Node>& items) {
    std::vector<Node> out;
    for (size_t i = 0; i < items.size(); ++i) {
      Node& n = items[i];
      if (n.kind == Kind::Char && n.ch >= 0xD800 && n.ch <= 0xDBFF && i + 1 < items.size() &&
          items[i + 1].kind == Kind::Char && items[i + 1].ch >= 0xDC00 &&
          items[i + 1].ch <= 0xDFFF) {
        n.ch = 0x10000 + ((n.ch - 0xD800) << 10) + (items[i + 1].ch - 0xDC00);
        ++i;
      } else if (n.kind == Kind::Char && IsSurrogate(n.ch)) {
        Fail(n.pos, "A lone surrogate \\u" + Hex(n.ch, 4) +
                        " never matches: the subject is read as code points.");
      }
      out.push_back(std::move(n));
    }
    items = std::move(out);
  }

  Node Group(GroupKind kind, size_t at) {
    Node g = Make(Kind::Group, at);
    g.group = kind;
    return g;
  }

  // The body of a group up to its ')'.
  Node ParseBody(const Options& o, bool expr_cond_body = false) {
    Node body = ParseAlternation(o, expr_cond_body);
    if (AtEnd()) Fail(pos_, "Not enough )'s.");
    ++pos_;
    return body;
  }

  int NextUnnamed() {
    if (collect_ != nullptr) return ++collect_->unnamed;
    return autocap_++;
  }

  // After '('. Returns nothing for an option setting (?imnsx-imnsx), which changes o.
  std::optional<Node> ParseGroup(Options& o, bool direct_in_expr_cond) {
    const size_t open = pos_ - 1;
    Nest nest(*this, open);
    if (Peek() != '?' || Peek(1) == ')') {
      Node g = Group(o.n ? GroupKind::NonCapture : GroupKind::Capture, open);
      if (!o.n) g.number = NextUnnamed();
      g.kids.push_back(ParseBody(o));
      return g;
    }
    ++pos_;  // '?'
    if (AtEnd()) Fail(open, std::string(kUnrecognizedGroup));
    const char32_t c = Peek();
    GroupKind kind = GroupKind::NonCapture;
    switch (c) {
      case ':':
        kind = GroupKind::NonCapture;
        break;
      case '=':
        kind = GroupKind::Ahead;
        break;
      case '!':
        kind = GroupKind::NegAhead;
        break;
      case '>':
        kind = GroupKind::Atomic;
        break;
      case '<':
      case '\'':
        ++pos_;
        return ParseNamedOrLookbehind(o, open, c == '\'' ? U'\'' : U'>');
      case '(':
        ++pos_;
        return ParseConditional(o, open);
      default: {
        if (direct_in_expr_cond) Fail(open, std::string(kUnrecognizedGroup));
        Options inner = o;
        bool off = false;
        for (; !AtEnd(); ++pos_) {
          const char32_t ch = Peek();
          if (ch == '-') {
            off = true;
          } else if (ch == '+') {
            off = false;
          } else if (bool* flag = OptionFlag(inner, ch)) {
            *flag = !off;
          } else {
            break;
          }
        }
        if (AtEnd()) Fail(open, std::string(kUnrecognizedGroup));
        if (Peek() == ')') {
          ++pos_;
          o = inner;
          return std::nullopt;
        }
        if (Peek() != ':') Fail(open, std::string(kUnrecognizedGroup));
        ++pos_;
        Node g = Group(GroupKind::NonCapture, open);
        g.kids.push_back(ParseBody(inner));
        return g;
      }
    }
    ++pos_;
    Node g = Group(kind, open);
    g.kids.push_back(ParseBody(o));
    return g;
  }

  static bool* OptionFlag(Options& o, char32_t c) {
    switch (c | 0x20) {  // .NET takes option letters in either case
      case 'i':
        return &o.i;
      case 'm':
        return &o.m;
      case 'n':
        return &o.n;
      case 's':
        return &o.s;
      case 'x':
        return &o.x;
      default:
        return nullptr;
    }
  }

  // After "(?<" or "(?'": lookbehind, or a named or numbered capture.
  Node ParseNamedOrLookbehind(const Options& o, size_t open, char32_t close) {
    if (AtEnd()) Fail(open, std::string(kUnrecognizedGroup));
    const char32_t c = Peek();
    if (c == '=' || c == '!') {
      if (close == '\'') Fail(open, std::string(kUnrecognizedGroup));
      ++pos_;
      Node g = Group(c == '=' ? GroupKind::Behind : GroupKind::NegBehind, open);
      ++lookbehind_depth_;
      g.kids.push_back(ParseBody(o));
      --lookbehind_depth_;
      return g;
    }
    Node g = Group(GroupKind::Capture, open);
    const size_t name_at = pos_;
    if (IsDigit(c)) {
      g.number = ScanDecimal();
      if (!AtEnd() && Peek() != close && Peek() != '-') Fail(name_at, std::string(kBadGroupName));
      if (g.number == 0) Fail(name_at, "Capture number cannot be zero.");
      // .NET's first pass never registers a number written with a leading zero.
      if (c == '0') Fail(open, std::string(kUnrecognizedGroup));
      if (collect_ != nullptr) collect_->explicit_numbers.insert(g.number);
    } else if (IsBoundaryWordChar(c)) {
      const std::string name = ScanCapname();
      if (!AtEnd() && Peek() != close && Peek() != '-') Fail(pos_, std::string(kBadGroupName));
      if (collect_ != nullptr) {
        collect_->NoteName(name);
      } else {
        g.number = known_->names.at(name);
      }
    } else if (c != '-') {
      Fail(name_at, std::string(kBadGroupName));
    }
    if (Peek() == '-') {
      Fail(open,
           "Balancing groups (?<name1-name2>...) are not supported: the PCRE2 engine has no "
           "equivalent.");
    }
    if (AtEnd() || Peek() != close) Fail(open, std::string(kUnrecognizedGroup));
    ++pos_;
    g.kids.push_back(ParseBody(o));
    return g;
  }

  // After "(?(": (?(number)yes|no), (?(name)yes|no) or (?(expression)yes|no).
  Node ParseConditional(const Options& o, size_t open) {
    if (lookbehind_depth_ > 0) {
      Fail(open, "Conditionals inside a lookbehind are not supported.");
    }
    const size_t cond_at = pos_;
    if (!AtEnd() && IsDigit(Peek())) {
      const int number = ScanDecimal();
      if (AtEnd() || Peek() != ')') {
        Fail(cond_at, "Malformed (?(" + std::to_string(number) + ") ... ) alternation construct.");
      }
      ++pos_;
      if (known_ != nullptr && known_->numbers.count(number) == 0) {
        Fail(cond_at, "(?(" + std::to_string(number) + ") ... ) reference to undefined group.");
      }
      return ConditionalBody(Make(Kind::CondRef, open), number, o, false);
    }
    if (!AtEnd() && IsBoundaryWordChar(Peek())) {
      const std::string name = ScanCapname();
      if (known_ != nullptr && Peek() == ')') {
        if (auto it = known_->names.find(name); it != known_->names.end()) {
          ++pos_;
          return ConditionalBody(Make(Kind::CondRef, open), it->second, o, false);
        }
      }
      pos_ = cond_at;  // not a group name: the condition is an expression
    }
    pos_ = cond_at - 1;  // the condition's '('
    if (Left() >= 3 && Peek(1) == '?') {
      if (Peek(2) == '#') Fail(pos_, "Alternation conditions cannot be comments.");
      if (Peek(2) == '\'' || (Left() >= 4 && Peek(2) == '<' && Peek(3) != '!' && Peek(3) != '=')) {
        Fail(pos_, "Alternation conditions do not capture and cannot be named.");
      }
    }
    const size_t cond_open = pos_++;
    Node cond;
    if (Peek() != '?' || Peek(1) == ')') {
      Nest nest(*this, cond_open);
      cond = Group(GroupKind::NonCapture, cond_open);  // these parentheses never capture
      cond.kids.push_back(ParseBody(o));
    } else {
      Options scratch = o;
      std::optional<Node> group = ParseGroup(scratch, true);
      if (!group) Fail(cond_open, "Illegal conditional (?(...)) expression.");
      cond = std::move(*group);
    }
    Node n = Make(Kind::CondExpr, open);
    n.kids.push_back(std::move(cond));
    return ConditionalBody(std::move(n), 0, o, true);
  }

  Node ConditionalBody(Node n, int number, const Options& o, bool expr) {
    n.number = number;
    Node body = ParseBody(o, expr);
    if (body.kind == Kind::Alt) {
      if (body.kids.size() > 2) Fail(n.pos, "Too many | in (?()|).");
      for (auto& k : body.kids) n.kids.push_back(std::move(k));
    } else {
      n.kids.push_back(std::move(body));
    }
    return n;
  }

  // After '\' outside a class; `at` is the backslash.
  Node ParseEscape(const Options& o, size_t at) {
    const char32_t c = Peek();
    Node n;
    switch (c) {
      case 'b':
      case 'B':
      case 'A':
      case 'G':
      case 'Z':
      case 'z':
        ++pos_;
        n = Make(Kind::Anchor, at);
        n.anchor = c == 'b'   ? AnchorKind::Boundary
                   : c == 'B' ? AnchorKind::NonBoundary
                   : c == 'A' ? AnchorKind::Beginning
                   : c == 'G' ? AnchorKind::Start
                   : c == 'Z' ? AnchorKind::EndZ
                              : AnchorKind::End;
        return n;
      case 'w':
      case 'W':
      case 's':
      case 'S':
      case 'd':
      case 'D':
      case 'p':
      case 'P':
        ++pos_;
        n = Make(Kind::Set, at);
        n.set = std::make_unique<ClassSet>();
        if (c == 'p' || c == 'P') {
          AddProperty(*n.set, ParseProperty(at), c == 'P', o.i, at);
        } else {
          AddShorthand(*n.set, c);
        }
        return n;
      default:
        return ParseBasicBackslash(o, at);
    }
  }

  Node ParseBasicBackslash(const Options& o, size_t at) {
    const size_t backpos = pos_;
    char32_t close = 0;
    bool angled = false;
    char32_t c = Peek();
    if (c == 'k') {
      if (Left() >= 2) {
        ++pos_;
        const char32_t open = p_[pos_++];
        if (open == '<' || open == '\'') {
          angled = true;
          close = open == '\'' ? U'\'' : U'>';
        }
      }
      if (!angled || AtEnd()) Fail(at, "Malformed \\k<...> named back reference.");
      c = Peek();
    } else if ((c == '<' || c == '\'') && Left() > 1) {
      angled = true;
      close = c == '\'' ? U'\'' : U'>';
      ++pos_;
      c = Peek();
    }
    if (angled && IsDigit(c)) {
      const int number = ScanDecimal();
      if (!AtEnd() && p_[pos_++] == close) return Backref(o, at, number);
    } else if (!angled && c >= '1' && c <= '9') {
      const int number = ScanDecimal();
      if (known_ == nullptr) return Make(Kind::Empty, at);
      if (known_->numbers.count(number) != 0) return Backref(o, at, number);
      if (number <= 9) {
        Fail(at, "Reference to undefined group number " + std::to_string(number) + ".");
      }
      // Otherwise .NET reads the digits as an octal escape.
    } else if (angled && IsBoundaryWordChar(c)) {
      const std::string name = ScanCapname();
      if (!AtEnd() && p_[pos_++] == close) {
        if (known_ == nullptr) return Make(Kind::Empty, at);
        auto it = known_->names.find(name);
        if (it == known_->names.end()) Fail(at, "Reference to undefined group name " + name + ".");
        return Backref(o, at, it->second);
      }
    }
    pos_ = backpos;
    Node n = Make(Kind::Char, at);
    n.ch = ScanCharEscape(at);
    n.icase = o.i;
    return n;
  }

  Node Backref(const Options& o, size_t at, int number) {
    if (known_ != nullptr) {
      if (known_->numbers.count(number) == 0) {
        Fail(at, "Reference to undefined group number " + std::to_string(number) + ".");
      }
      if (lookbehind_depth_ > 0) {
        // .NET matches a lookbehind right to left, so a reference there sees other captures.
        Fail(at, "Backreferences inside a lookbehind are not supported.");
      }
    }
    Node n = Make(Kind::Backref, at);
    n.number = number;
    n.icase = o.i;
    return n;
  }

  // At the character after a backslash; `at` is the backslash.
  char32_t ScanCharEscape(size_t at) {
    const char32_t c = p_[pos_++];
    if (c >= '0' && c <= '7') {
      --pos_;
      int value = 0;
      for (int k = 0; k < 3 && !AtEnd() && Peek() >= '0' && Peek() <= '7'; ++k) {
        value = value * 8 + static_cast<int>(p_[pos_++] - '0');
      }
      return static_cast<char32_t>(value & 0xFF);
    }
    switch (c) {
      case 'x':
        return ScanHex(2, at);
      case 'u':
        return ScanHex(4, at);
      case 'a':
        return 0x07;
      case 'b':
        return 0x08;
      case 'e':
        return 0x1B;
      case 'f':
        return 0x0C;
      case 'n':
        return 0x0A;
      case 'r':
        return 0x0D;
      case 't':
        return 0x09;
      case 'v':
        return 0x0B;
      case 'c': {
        if (AtEnd()) Fail(at, "Missing control character.");
        char32_t ch = p_[pos_++];
        if (ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
        if (ch >= '@' && ch <= '_') return ch - '@';
        Fail(at, "Unrecognized control character.");
      }
      default:
        if (IsBoundaryWordChar(c)) {
          Fail(at, "Unrecognized escape sequence \\" + ToUtf8(std::u32string(1, c)) + ".");
        }
        return c;
    }
  }

  char32_t ScanHex(int digits, size_t at) {
    char32_t value = 0;
    for (int k = 0; k < digits; ++k) {
      const char32_t c = Peek();
      int d = -1;
      if (c >= '0' && c <= '9') d = static_cast<int>(c - '0');
      if (c >= 'a' && c <= 'f') d = static_cast<int>(c - 'a' + 10);
      if (c >= 'A' && c <= 'F') d = static_cast<int>(c - 'A' + 10);
      if (d < 0) Fail(at, "Insufficient hex digits.");
      value = value * 16 + static_cast<char32_t>(d);
      ++pos_;
    }
    return value;
  }

  // After \p or \P: "{name}".
  std::string ParseProperty(size_t at) {
    if (Left() < 3) Fail(at, "Incomplete \\p{X} character escape.");
    if (p_[pos_++] != '{') Fail(at, "Malformed \\p{X} character escape.");
    const size_t start = pos_;
    while (!AtEnd() && (IsBoundaryWordChar(Peek()) || Peek() == '-')) ++pos_;
    std::string name = ToUtf8(std::u32string_view(p_).substr(start, pos_ - start));
    if (AtEnd() || p_[pos_++] != '}') Fail(at, "Incomplete \\p{X} character escape.");
    return name;
  }

  static void AddProperty(ClassSet& set, const std::string& name, bool negate, bool icase,
                          size_t at) {
    for (std::string_view category : kCategories) {
      if (category != name) continue;
      // .NET widens the case categories to all three when ignoring case.
      const bool cased = icase && (name == "Lu" || name == "Ll" || name == "Lt");
      set.properties.push_back(std::string(negate ? "\\P{" : "\\p{") + (cased ? "L&" : name) + "}");
      return;
    }
    for (const Block& block : kBlocks) {
      if (block.name != name) continue;
      if (!negate) {
        set.ranges.emplace_back(block.first, block.last);
      } else {
        if (block.first > 0) set.ranges.emplace_back(0, block.first - 1);
        set.ranges.emplace_back(block.last + 1, 0x10FFFF);
      }
      return;
    }
    Fail(at, "Unknown property '" + name + "'.");
  }

  static void AddShorthand(ClassSet& set, char32_t c) {
    switch (c) {
      case 'd':
        set.properties.emplace_back("\\p{Nd}");
        break;
      case 'D':
        set.properties.emplace_back("\\P{Nd}");
        break;
      case 'w':
        for (const char* p : {"\\p{L}", "\\p{Mn}", "\\p{Nd}", "\\p{Pc}"})
          set.properties.emplace_back(p);
        break;
      case 'W':
        set.not_word = true;
        break;
      case 's':
        set.ranges.emplace_back(0x09, 0x0D);
        set.ranges.emplace_back(0x85, 0x85);
        set.properties.emplace_back("\\p{Z}");
        break;
      case 'S':
        set.not_space = true;
        break;
      default:
        break;
    }
  }

  // After '['; `open` is the '['. Follows .NET's reading of classes, quirks included: a
  // leading ']' is literal, '-' is literal where it cannot make a range, "-[...]" at the
  // end subtracts a class, and "[:name:]" is skipped.
  std::unique_ptr<ClassSet> ParseClass(const Options& o, size_t open) {
    Nest nest(*this, open);
    auto cc = std::make_unique<ClassSet>();
    char32_t prev = 0;
    size_t prev_at = 0;
    bool in_range = false;
    bool first = true;
    bool closed = false;
    if (!AtEnd() && Peek() == '^') {
      ++pos_;
      cc->negate = true;
    }
    for (; !AtEnd(); first = false) {
      bool translated = false;
      const size_t at = pos_;
      char32_t ch = p_[pos_++];
      if (ch == ']') {
        if (!first) {
          closed = true;
          break;
        }
      } else if (ch == '\\' && !AtEnd()) {
        const char32_t e = p_[pos_++];
        switch (e) {
          case 'd':
          case 'D':
          case 's':
          case 'S':
          case 'w':
          case 'W':
          case 'p':
          case 'P':
            if (in_range) {
              Fail(at, "Cannot include class \\" + ToUtf8(std::u32string(1, e)) +
                           " in character range.");
            }
            if (e == 'p' || e == 'P') {
              AddProperty(*cc, ParseProperty(at), e == 'P', o.i, at);
            } else {
              AddShorthand(*cc, e);
            }
            continue;
          case '-':
            // An escaped '-' is literal and never starts a range.
            if (in_range) {
              in_range = false;
              if (prev > U'-') Fail(prev_at, "[x-y] range in reverse order.");
              cc->ranges.emplace_back(prev, U'-');
            } else {
              cc->ranges.emplace_back(U'-', U'-');
            }
            continue;
          default:
            --pos_;
            ch = ScanCharEscape(at);
            translated = true;
            break;
        }
      } else if (ch == '[') {
        if (!AtEnd() && Peek() == ':' && !in_range) {
          const size_t save = pos_;
          ++pos_;
          ScanCapname();
          if (Left() < 2 || p_[pos_++] != ':' || p_[pos_++] != ']') pos_ = save;
        }
      }
      if (!translated && ch > 0xFFFF) {
        Fail(at,
             "Characters outside the Basic Multilingual Plane are not supported in a character "
             "class.");
      }
      if (in_range) {
        in_range = false;
        if (ch == '[' && !translated && !first) {
          cc->ranges.emplace_back(prev, prev);
          cc->subtract = ParseClass(o, at);
          if (!AtEnd() && Peek() != ']') {
            Fail(pos_, "A subtraction must be the last element in a character class.");
          }
        } else {
          if (prev > ch) Fail(prev_at, "[x-y] range in reverse order.");
          cc->ranges.emplace_back(prev, ch);
        }
      } else if (Left() >= 2 && Peek() == '-' && Peek(1) != ']') {
        prev = ch;
        prev_at = at;
        in_range = true;
        ++pos_;
      } else if (Left() >= 1 && ch == '-' && !translated && Peek() == '[' && !first) {
        const size_t sub_at = pos_++;
        cc->subtract = ParseClass(o, sub_at);
        if (!AtEnd() && Peek() != ']') {
          Fail(pos_, "A subtraction must be the last element in a character class.");
        }
      } else {
        cc->ranges.emplace_back(ch, ch);
      }
    }
    if (!closed) Fail(open, "Unterminated [] set.");
    return cc;
  }

  const std::u32string& p_;
  size_t pos_ = 0;
  Groups* collect_;
  const Groups* known_;
  int autocap_ = 1;
  int depth_ = 0;
  int lookbehind_depth_ = 0;
};

// Writes the tree in PCRE2 syntax.
class Emitter {
 public:
  explicit Emitter(const Node& root) { Number(root); }

  std::string Emit(const Node& root) {
    bool atom = false;
    return Emit(root, atom);
  }

  std::vector<int> dotnet_number_of{0};

 private:
  // PCRE2 numbers its groups in the order their '(' appear; the emitter writes the tree in
  // order, so a walk in the same order knows every group's number before it is written
  // (backreferences may point forward).
  void Number(const Node& n) {
    if (n.kind == Kind::Group && n.group == GroupKind::Capture) {
      pcre2_groups_[n.number].push_back(static_cast<int>(dotnet_number_of.size()));
      dotnet_number_of.push_back(n.number);
    }
    for (const Node& k : n.kids) Number(k);
  }

  // The one PCRE2 group of a .NET number, 0 for group 0 (never set while matching).
  int Pcre2GroupOf(int number, size_t at) const {
    if (number == 0) return 0;
    const auto& groups = pcre2_groups_.at(number);
    if (groups.size() > 1) {
      Fail(at, "A reference to a group number or name that several groups share is not supported.");
    }
    return groups.front();
  }

  static void AppendLiteral(std::string& out, char32_t c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out.push_back(static_cast<char>(c));
    } else if (c > 0x20 && c < 0x7F) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x{" + Hex(c, c > 0xFFFF ? 6 : c > 0xFF ? 4 : 2) + "}";
    }
  }

  static std::string CaseWrap(std::string text, bool icase) {
    return icase ? "(?i:" + text + ")" : text;
  }

  static std::string SimpleItems(const ClassSet& c) {
    std::string out;
    for (auto [lo, hi] : c.ranges) {
      // Surrogate code units never occur in a subject read as code points.
      std::pair<char32_t, char32_t> parts[2] = {{lo, std::min<char32_t>(hi, 0xD7FF)},
                                                {std::max<char32_t>(lo, 0xE000), hi}};
      for (auto [a, b] : parts) {
        if (a > b) continue;
        AppendLiteral(out, a);
        if (b != a) {
          out.push_back('-');
          AppendLiteral(out, b);
        }
      }
    }
    for (const auto& p : c.properties) out += p;
    return out;
  }

  // One character of the union of the items, ignoring negation and subtraction.
  static std::string Union(const ClassSet& c) {
    std::vector<std::string> parts;
    if (std::string simple = SimpleItems(c); !simple.empty()) parts.push_back("[" + simple + "]");
    if (c.not_word) parts.push_back("[^" + std::string(kWordItems) + "]");
    if (c.not_space) parts.push_back("[^" + std::string(kSpaceItems) + "]");
    if (parts.empty()) return "(?!)";
    if (parts.size() == 1) return parts.front();
    std::string out = "(?:" + parts.front();
    for (size_t i = 1; i < parts.size(); ++i) out += "|" + parts[i];
    return out + ")";
  }

  static std::string ClassText(const ClassSet& c) {
    std::string base;
    const std::string simple = SimpleItems(c);
    if (!c.negate) {
      base = Union(c);
    } else if (!c.not_word && !c.not_space) {
      base = simple.empty() ? "(?s:.)" : "[^" + simple + "]";
    } else if (simple.empty() && c.not_word != c.not_space) {
      base = "[" + std::string(c.not_word ? kWordItems : kSpaceItems) + "]";
    } else {
      base = "(?:(?!" + Union(c) + ")(?s:.))";
    }
    if (c.subtract) base = "(?:(?!" + ClassText(*c.subtract) + ")" + base + ")";
    return base;
  }

  static std::string AnchorText(AnchorKind a) {
    const std::string w(kBoundaryWord);
    switch (a) {
      case AnchorKind::Beginning:
        return "\\A";
      case AnchorKind::Bol:
        return "(?<![^\\n])";
      case AnchorKind::EndZ:
        return "(?=\\n?\\z)";
      case AnchorKind::Eol:
        return "(?=\\n|\\z)";
      case AnchorKind::End:
        return "\\z";
      case AnchorKind::Start:
        return "\\G";
      case AnchorKind::Boundary:
        return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
      case AnchorKind::NonBoundary:
        return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
    }
    return {};
  }

  static std::string Quantifier(int min, int max, bool lazy) {
    std::string q;
    if (min == 0 && max == kUnbounded) {
      q = "*";
    } else if (min == 1 && max == kUnbounded) {
      q = "+";
    } else if (min == 0 && max == 1) {
      q = "?";
    } else if (min == max) {
      q = "{" + std::to_string(min) + "}";
    } else if (max == kUnbounded) {
      q = "{" + std::to_string(min) + ",}";
    } else {
      q = "{" + std::to_string(min) + "," + std::to_string(max) + "}";
    }
    return lazy ? q + "?" : q;
  }

  // `atom`: whether the text is one unit a quantifier can follow.
  std::string Emit(const Node& n, bool& atom) {
    atom = true;
    switch (n.kind) {
      case Kind::Empty:
        atom = false;
        return {};
      case Kind::Char: {
        std::string out;
        AppendLiteral(out, n.ch);
        return CaseWrap(out, n.icase);
      }
      case Kind::Set:
        return CaseWrap(ClassText(*n.set), n.icase);
      case Kind::Dot:
        return n.dotall ? "(?s:.)" : "[^\\n]";
      case Kind::Anchor:
        atom = false;  // PCRE2 takes no quantifier on \A \z \G: a quantified one gets a group
        return AnchorText(n.anchor);
      case Kind::Backref: {
        const int group = Pcre2GroupOf(n.number, n.pos);
        if (group == 0) return "(?!)";
        return CaseWrap("\\g{" + std::to_string(group) + "}", n.icase);
      }
      case Kind::Concat: {
        std::string out;
        for (size_t i = 0; i < n.kids.size();) {
          const Node& k = n.kids[i];
          if (k.kind == Kind::Char) {
            // A run of literal characters under the same case rule becomes one piece.
            std::string run;
            size_t j = i;
            for (; j < n.kids.size() && n.kids[j].kind == Kind::Char && n.kids[j].icase == k.icase;
                 ++j) {
              AppendLiteral(run, n.kids[j].ch);
            }
            out += CaseWrap(run, k.icase);
            i = j;
            continue;
          }
          bool unused = false;
          out += Emit(k, unused);
          ++i;
        }
        atom = false;
        return out;
      }
      case Kind::Alt: {
        std::string out;
        for (size_t i = 0; i < n.kids.size(); ++i) {
          bool unused = false;
          if (i > 0) out += "|";
          out += Emit(n.kids[i], unused);
        }
        atom = false;
        return out;
      }
      case Kind::Group: {
        static constexpr const char* kOpen[] = {"(?:", "(", "(?>", "(?=", "(?!", "(?<=", "(?<!"};
        bool unused = false;
        return kOpen[static_cast<int>(n.group)] + Emit(n.kids.front(), unused) + ")";
      }
      case Kind::Repeat: {
        bool child_atom = false;
        std::string child = Emit(n.kids.front(), child_atom);
        if (!child_atom) child = "(?:" + child + ")";
        atom = false;
        return child + Quantifier(n.min, n.max, n.lazy);
      }
      case Kind::CondRef:
      case Kind::CondExpr: {
        const bool expr = n.kind == Kind::CondExpr;
        const size_t first_branch = expr ? 1 : 0;
        std::string condition;
        if (expr) {
          const Node& cond = n.kids.front();
          bool unused = false;
          const bool assertion =
              cond.kind == Kind::Group &&
              (cond.group == GroupKind::Ahead || cond.group == GroupKind::NegAhead ||
               cond.group == GroupKind::Behind || cond.group == GroupKind::NegBehind);
          condition = assertion ? Emit(cond, unused) : "(?=" + Emit(cond, unused) + ")";
        } else {
          const int group = Pcre2GroupOf(n.number, n.pos);
          if (group == 0) {
            // Group 0 is never set while matching: always the "no" branch.
            if (n.kids.size() < 2) return "(?:)";
            bool unused = false;
            return "(?:" + Emit(n.kids[1], unused) + ")";
          }
          condition = "(" + std::to_string(group) + ")";
        }
        std::string out = "(?" + condition;
        for (size_t i = first_branch; i < n.kids.size(); ++i) {
          bool unused = false;
          if (i > first_branch) out += "|";
          out += Emit(n.kids[i], unused);
        }
        return out + ")";
      }
    }
    return {};
  }

  std::map<int, std::vector<int>> pcre2_groups_;
};

}  // namespace

TranslateResult Translate(std::string_view dotnet_pattern) {
  TranslateResult result;
  const std::u32string pattern = DecodeUtf8(dotnet_pattern);
  try {
    Groups groups;
    Parser(pattern, &groups, nullptr).ParsePattern();
    groups.Resolve();
    const Node root = Parser(pattern, nullptr, &groups).ParsePattern();
    Emitter emitter(root);
    Translation& t = result.translation;
    t.pcre2_pattern = emitter.Emit(root);
    t.dotnet_number_of = emitter.dotnet_number_of;
    t.numbers.assign(groups.numbers.begin(), groups.numbers.end());
    t.names = groups.names;
    result.ok = true;
  } catch (const ParseError& e) {
    result.error = "Invalid pattern at offset " + std::to_string(e.offset) + ": " + e.message;
  } catch (const std::exception& e) {  // out of memory, or a fault of this translator
    result.ok = false;
    result.error = std::string("Invalid pattern: translation failed: ") + e.what();
  }
  return result;
}

}  // namespace platform::regex::detail
