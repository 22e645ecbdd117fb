/*
 * Recursive descent over the code points of a .NET pattern, building a tree of Node. ParsePattern
 * enters ParseAlternation, which splits on | and has ParseSequence read the atoms; a parenthesis
 * leads through ParseGroup and ParseBody back into ParseAlternation. The methods share the cursor
 * pos_, and the first error ends the parse by throwing from Fail. The same code serves two passes:
 * with collect_ set it gathers group counts, numbers and names, with known_ set it turns names and
 * conditions into numbers, so both passes have to meet the capturing groups in the same order.
 */
#include "platform/regex/parser.hpp"

#include <cstdint>
#include <limits>

namespace platform::regex::detail {
namespace {

constexpr int kMaxRepeat = 65535;  // PCRE2's largest {n,m} bound

constexpr std::string_view kUnrecognizedGroup = "Unrecognized grouping construct.";
constexpr std::string_view kBadGroupName =
    "Invalid group name: Group names must begin with a word character.";

// .NET reads \uD83D\uDE00 as two UTF-16 units that together match one code point.
void PairSurrogates(std::vector<Node>& items) {
  std::vector<Node> out;
  for (size_t i = 0; i < items.size(); ++i) {
    Node& n = items[i];
    // Only two neighbouring Char items pair up; a half inside a group or a class is not seen here.
    if (n.kind == Kind::Char && n.ch >= 0xD800 && n.ch <= 0xDBFF && i + 1 < items.size() &&
        items[i + 1].kind == Kind::Char && items[i + 1].ch >= 0xDC00 && items[i + 1].ch <= 0xDFFF) {
      // Ten bits come from each half: D83D gives 0x3D << 10 = 0xF400, DE00 gives 0x200, and with
      // 0x10000 the sum is 0x1F600.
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

// Returns a pointer into o so that the caller can switch the flag on or off; null means c is no
// option letter and ends the option list.
bool* OptionFlag(Options& o, char32_t c) {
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

}  // namespace

Node Parser::ParsePattern() {
  Options options;
  Node root = ParseAlternation(options, false);
  // ParseAlternation stops only at the end or at a ')' it did not open, so anything left over here
  // starts with an unmatched ')'.
  if (!AtEnd()) Fail(pos_, "Too many )'s.");
  return root;
}

// .NET skips (?#...) comments everywhere, and white space and # comments under x.
void Parser::ScanBlank(const Options& o) {
  // Loops until nothing more can be skipped, because white space and both kinds of comment may
  // follow each other in any order.
  while (true) {
    if (o.x) {
      while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\f' ||
                          Peek() == '\r')) {
        ++pos_;
      }
      // Stops on the '\n' without consuming it; the next round skips it as white space.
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

// Looks ahead without moving pos_. A brace counts only as {n}, {n,} or {n,m}; anything else, such
// as {,5} or {a}, is left to be read as literal characters. At the end Peek gives 0xFFFFFFFF,
// which matches nothing here.
bool Parser::IsTrueQuantifier() const {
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

int Parser::ScanDecimal() {
  // Wider than the result so that the limit is tested before anything can overflow: 2147483647
  // passes, 2147483648 fails. Without a digit at pos_ the result is 0 and nothing is consumed.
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

std::string Parser::ScanCapname() {
  const size_t start = pos_;
  while (!AtEnd() && IsBoundaryWordChar(Peek())) ++pos_;
  return ToUtf8(std::u32string_view(p_).substr(start, pos_ - start));
}

// Takes its own copy of the options, which every branch then shares by reference. In (a(?i)b|c)
// the setting therefore also covers c, but it ends with the group.
Node Parser::ParseAlternation(Options o, bool expr_cond_body) {
  const size_t start = pos_;
  std::vector<Node> branches;
  branches.push_back(ParseSequence(o, expr_cond_body));
  while (!AtEnd() && Peek() == '|') {
    ++pos_;
    branches.push_back(ParseSequence(o, expr_cond_body));
  }
  // A single branch is returned bare, so an Alt node always has at least two kids. ConditionalBody
  // relies on this to tell yes from yes|no.
  if (branches.size() == 1) return std::move(branches.front());
  Node alt = Make(Kind::Alt, start);
  alt.kids = std::move(branches);
  return alt;
}

Node Parser::ParseSequence(Options& o, bool expr_cond_body) {
  const size_t start = pos_;
  std::vector<Node> items;
  bool after_quantifier = false;
  while (true) {
    // Remembers whether the item before ended in a quantifier, which only selects the error text:
    // a** is a nested quantifier, while a leading * follows nothing.
    const bool was_quantifier = after_quantifier;
    after_quantifier = false;
    // Uses the current o, since an option group just read may have switched x on or off.
    ScanBlank(o);
    // The stop character stays unread: ParseAlternation consumes '|' and ParseBody consumes ')'.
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
        // Steps back because IsTrueQuantifier reads at pos_. A '{' that starts no quantifier falls
        // through and becomes an ordinary Char.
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
    // Blanks may stand between an atom and its quantifier, so a(?#note)+ repeats the a.
    ScanBlank(o);
    if (!AtEnd() && IsTrueQuantifier()) {
      atom = ParseQuantifier(o, std::move(atom));
      after_quantifier = true;
    }
    items.push_back(std::move(atom));
  }
  // Has to wait for the whole sequence, as the two halves of a pair arrive as separate atoms.
  PairSurrogates(items);
  // One item needs no Concat around it. No items give an Empty node, as for the second branch of
  // a|.
  if (items.size() == 1) return std::move(items.front());
  Node seq = Make(items.empty() ? Kind::Empty : Kind::Concat, start);
  seq.kids = std::move(items);
  return seq;
}

// Call only after IsTrueQuantifier has accepted the text at pos_: the brace form is read without
// checking its shape again. {3} gives 3 and 3, {2,} gives 2 and kUnbounded, {2,5} gives 2 and 5.
Node Parser::ParseQuantifier(const Options& o, Node atom) {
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
  // A comment, or white space under x, may separate the quantifier from the ? that makes it lazy.
  ScanBlank(o);
  bool lazy = false;
  if (!AtEnd() && Peek() == '?') {
    ++pos_;
    lazy = true;
  }
  // kUnbounded is -1, so without the first test {2,} would look like 2 > -1 and be refused.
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

Node Parser::Group(GroupKind kind, size_t at) {
  Node g = Make(Kind::Group, at);
  g.group = kind;
  return g;
}

// The body of a group up to its ')'.
Node Parser::ParseBody(const Options& o, bool expr_cond_body) {
  Node body = ParseAlternation(o, expr_cond_body);
  if (AtEnd()) Fail(pos_, "Not enough )'s.");
  ++pos_;
  return body;
}

// Both passes hand out 1, 2, 3 and so on. The first also leaves the total in collect_, from which
// Resolve knows where the numbers for names may begin.
int Parser::NextUnnamed() {
  if (collect_ != nullptr) return ++collect_->unnamed;
  return autocap_++;
}

// After '('. Returns nothing for an option setting (?imnsx-imnsx), which changes o.
std::optional<Node> Parser::ParseGroup(Options& o, bool direct_in_expr_cond) {
  const size_t open = pos_ - 1;
  // Counts this level until the method returns, body included, which bounds the recursion at
  // kMaxNesting.
  Nest nest(*this, open);
  // A plain group. (?) also lands here: its body starts with '?', which then fails as a quantifier
  // following nothing.
  if (Peek() != '?' || Peek(1) == ')') {
    Node g = Group(o.n ? GroupKind::NonCapture : GroupKind::Capture, open);
    // The number is taken before the body is read, so groups count by their opening parenthesis:
    // in ((a)b) the outer one is 1 and the inner one 2.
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
      // Set for the condition of an expression conditional and for what stands directly in its
      // branches; ParseBody resets it for deeper groups. Option groups are refused in those
      // places.
      if (direct_in_expr_cond) Fail(open, std::string(kUnrecognizedGroup));
      // Letters change a copy first. (?i-s:...) applies it to its own body only, while (?i-s)
      // writes it back to o for the rest of the enclosing group.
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

// After "(?<" or "(?'": lookbehind, or a named or numbered capture.
Node Parser::ParseNamedOrLookbehind(const Options& o, size_t open, char32_t close) {
  if (AtEnd()) Fail(open, std::string(kUnrecognizedGroup));
  const char32_t c = Peek();
  if (c == '=' || c == '!') {
    if (close == '\'') Fail(open, std::string(kUnrecognizedGroup));
    ++pos_;
    Node g = Group(c == '=' ? GroupKind::Behind : GroupKind::NegBehind, open);
    // A depth rather than a flag, so that ParseConditional still sees the outer lookbehind after
    // an inner one has closed.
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
    // Tested before the leading zero, so (?<0>a) gets this message and (?<01>a) the next one.
    if (g.number == 0) Fail(name_at, "Capture number cannot be zero.");
    // .NET's first pass never registers a number written with a leading zero.
    if (c == '0') Fail(open, std::string(kUnrecognizedGroup));
    if (collect_ != nullptr) collect_->explicit_numbers.insert(g.number);
  } else if (IsBoundaryWordChar(c)) {
    const std::string name = ScanCapname();
    if (!AtEnd() && Peek() != close && Peek() != '-') Fail(pos_, std::string(kBadGroupName));
    if (collect_ != nullptr) {
      // Names have no number until Resolve has run, so this pass leaves g.number at 0. The second
      // pass looks it up with at(), which needs the name to have been noted by the first.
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
Node Parser::ParseConditional(const Options& o, size_t open) {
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
    // Only the second pass can check this, as the group may be defined further on: (?(1)a|b)(c) is
    // accepted.
    if (known_ != nullptr && known_->numbers.count(number) == 0) {
      Fail(cond_at, "(?(" + std::to_string(number) + ") ... ) reference to undefined group.");
    }
    return ConditionalBody(Make(Kind::CondRef, open), number, o, false);
  }
  if (!AtEnd() && IsBoundaryWordChar(Peek())) {
    const std::string name = ScanCapname();
    // The first pass has no table and reads a name as an expression; a bare name holds no groups,
    // so the collected numbers are the same either way.
    if (known_ != nullptr && Peek() == ')') {
      if (auto it = known_->names.find(name); it != known_->names.end()) {
        ++pos_;
        return ConditionalBody(Make(Kind::CondRef, open), it->second, o, false);
      }
    }
    pos_ = cond_at;  // not a group name: the condition is an expression
  }
  // Rewinds so that the condition is read as a group of its own, starting at its parenthesis.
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
    // This path does not go through ParseGroup, so it has to count the nesting level itself.
    Nest nest(*this, cond_open);
    cond = Group(GroupKind::NonCapture, cond_open);  // these parentheses never capture
    cond.kids.push_back(ParseBody(o));
  } else {
    // ParseGroup may write to the options it is given; the copy keeps the condition from changing
    // those of the branches.
    Options scratch = o;
    std::optional<Node> group = ParseGroup(scratch, true);
    if (!group) Fail(cond_open, "Illegal conditional (?(...)) expression.");
    cond = std::move(*group);
  }
  Node n = Make(Kind::CondExpr, open);
  n.kids.push_back(std::move(cond));
  return ConditionalBody(std::move(n), 0, o, true);
}

Node Parser::ConditionalBody(Node n, int number, const Options& o, bool expr) {
  n.number = number;
  Node body = ParseBody(o, expr);
  // Only a | directly in the body makes it an Alt, since alternatives inside parentheses sit under
  // a Group node. (?(1)a|b) appends a and b, (?(1)a) appends just a, and for an expression they
  // follow the condition already in n.kids.
  if (body.kind == Kind::Alt) {
    if (body.kids.size() > 2) Fail(n.pos, "Too many | in (?()|).");
    for (auto& k : body.kids) n.kids.push_back(std::move(k));
  } else {
    n.kids.push_back(std::move(body));
  }
  return n;
}

}  // namespace platform::regex::detail
