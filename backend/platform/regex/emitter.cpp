/*
 * Turns a parsed syntax tree into PCRE2 pattern text that keeps .NET's meaning. Building an
 * Emitter first walks the tree to number its capture groups; Emit then writes the nodes
 * recursively and looks those numbers up for backreferences and conditions. Both walks must meet
 * the capture groups in the same order, or references would point at the wrong group. Free helpers
 * spell characters, classes, anchors and quantifiers, and Emit reports through `atom` whether a
 * quantifier can be put straight after its text.
 */
#include "platform/regex/emitter.hpp"

#include <algorithm>
#include <utility>

namespace platform::regex::detail {
namespace {

// Class items of .NET's shorthands, in PCRE2 class syntax.
constexpr std::string_view kWordItems = R"(\p{L}\p{Mn}\p{Nd}\p{Pc})";
// The same set that AddShorthand builds for \s, as kWordItems is for \w; change them together, or
// \S and \W stop being the exact opposites.
constexpr std::string_view kSpaceItems = R"(\x{9}-\x{d}\x{85}\p{Z})";
// Adds the zero-width non-joiner and joiner, which .NET counts as word characters for \b but not
// for \w.
constexpr std::string_view kBoundaryWord = R"([\p{L}\p{Mn}\p{Nd}\p{Pc}\x{200c}\x{200d}])";

// Letters and digits go bare because a backslash could give them a special meaning, while PCRE2
// takes a backslash before ASCII punctuation as literal both inside and outside a class. Space,
// controls and everything from 0x7F up are written in hex: '.' becomes \. and a space \x{20}.
void AppendLiteral(std::string& out, char32_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    out.push_back(static_cast<char>(c));
  } else if (c > 0x20 && c < 0x7F) {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
  } else {
    out += "\\x{" + Hex(c, c > 0xFFFF ? 6 : c > 0xFF ? 4 : 2) + "}";
  }
}

// The inline group limits case folding to this piece and also keeps it one unit for a quantifier.
std::string CaseWrap(std::string text, bool icase) {
  return icase ? "(?i:" + text + ")" : text;
}

// Gives the inside of a bracket list, without not_word and not_space. The result can be empty,
// which callers must test, because PCRE2 does not read "[]" as an empty class.
std::string SimpleItems(const ClassSet& c) {
  std::string out;
  for (auto [lo, hi] : c.ranges) {
    // Surrogate code units never occur in a subject read as code points.
    std::pair<char32_t, char32_t> parts[2] = {{lo, std::min<char32_t>(hi, 0xD7FF)},
                                              {std::max<char32_t>(lo, 0xE000), hi}};
    // D000-F000 is written as D000-D7FF and E000-F000. A part that comes out reversed is dropped,
    // so a range wholly inside the surrogates writes nothing.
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
std::string Union(const ClassSet& c) {
  // A complement of several items cannot be listed beside positive items in one bracket, so \W and
  // \S each get a negated class and an alternation joins them: [a\W] becomes (?:[a]|[^...]). With
  // no parts at all, (?!) matches nothing.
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

std::string ClassText(const ClassSet& c) {
  std::string base;
  const std::string simple = SimpleItems(c);
  if (!c.negate) {
    base = Union(c);
  } else if (!c.not_word && !c.not_space) {
    // Negating an empty set leaves any character, newline included.
    base = simple.empty() ? "(?s:.)" : "[^" + simple + "]";
  } else if (simple.empty() && c.not_word != c.not_space) {
    // The two negations cancel: [^\W] is just the word characters. With both flags set the result
    // would be an intersection, which the next branch handles.
    base = "[" + std::string(c.not_word ? kWordItems : kSpaceItems) + "]";
  } else {
    // The lookahead rejects every member of the union, then (?s:.) takes the one character that is
    // left.
    base = "(?:(?!" + Union(c) + ")(?s:.))";
  }
  // The subtracted class is tested at the same position before base consumes anything:
  // [a-z-[aeiou]] becomes (?:(?![aeiou])[a-z]). The recursion covers a subtraction inside a
  // subtraction.
  if (c.subtract) base = "(?:(?!" + ClassText(*c.subtract) + ")" + base + ")";
  return base;
}

std::string AnchorText(AnchorKind a) {
  const std::string w(kBoundaryWord);
  switch (a) {
    case AnchorKind::Beginning:
      return "\\A";
    case AnchorKind::Bol:
      // True at the start of the subject or right after \n. Like the two end anchors below, it
      // names \n itself and so does not depend on PCRE2's newline or multiline settings.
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
      // Spelled out with lookarounds because PCRE2's own \b follows its own idea of a word
      // character, not kBoundaryWord.
      return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
    case AnchorKind::NonBoundary:
      return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
  }
  return {};
}

std::string Quantifier(int min, int max, bool lazy) {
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
  // A minimum of 2 with no maximum gives {2,}, and 2 to 5 lazily gives {2,5}?.
  return lazy ? q + "?" : q;
}

}  // namespace

// PCRE2 numbers its groups in the order their '(' appear; the emitter writes the tree in
// order, so a walk in the same order knows every group's number before it is written
// (backreferences may point forward).
void Emitter::Number(const Node& n) {
  if (n.kind == Kind::Group && n.group == GroupKind::Capture) {
    // The vector starts with an entry for group 0, so its size is the number PCRE2 will give the
    // next '('. Two groups that share .NET number 1 become PCRE2 groups 1 and 2: the map holds {1,
    // 2} under 1, and dotnet_number_of becomes {0, 1, 1}.
    pcre2_groups_[n.number].push_back(static_cast<int>(dotnet_number_of.size()));
    dotnet_number_of.push_back(n.number);
  }
  for (const Node& k : n.kids) Number(k);
}

// The one PCRE2 group of a .NET number, 0 for group 0 (never set while matching).
int Emitter::Pcre2GroupOf(int number, size_t at) const {
  if (number == 0) return 0;
  // at() throws for a number that no capture node carries.
  const auto& groups = pcre2_groups_.at(number);
  if (groups.size() > 1) {
    Fail(at, "A reference to a group number or name that several groups share is not supported.");
  }
  return groups.front();
}

// `atom`: whether the text is one unit a quantifier can follow.
std::string Emitter::Emit(const Node& n, bool& atom) {
  atom = true;
  switch (n.kind) {
    case Kind::Empty:
      // There is no text for a quantifier to follow, so a repeat of it is written on (?:).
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
      // Written as a class because PCRE2's bare dot depends on its newline setting, while .NET's
      // excludes only \n.
      return n.dotall ? "(?s:.)" : "[^\\n]";
    case Kind::Anchor:
      atom = false;  // PCRE2 takes no quantifier on \A \z \G: a quantified one gets a group
      return AnchorText(n.anchor);
    case Kind::Backref: {
      const int group = Pcre2GroupOf(n.number, n.pos);
      if (group == 0) return "(?!)";
      // The braces keep a digit that follows in the pattern from being read as part of the group
      // number.
      return CaseWrap("\\g{" + std::to_string(group) + "}", n.icase);
    }
    case Kind::Concat: {
      std::string out;
      for (size_t i = 0; i < n.kids.size();) {
        const Node& k = n.kids[i];
        // A quantified character arrives as a Repeat node, so it ends the run and its quantifier
        // cannot spread over the neighbours.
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
      // Indexed by the value of GroupKind, so the order here must follow the enum.
      static constexpr const char* kOpen[] = {"(?:", "(", "(?>", "(?=", "(?!", "(?<=", "(?<!"};
      bool unused = false;
      return kOpen[static_cast<int>(n.group)] + Emit(n.kids.front(), unused) + ")";
    }
    case Kind::Repeat: {
      bool child_atom = false;
      std::string child = Emit(n.kids.front(), child_atom);
      if (!child_atom) child = "(?:" + child + ")";
      // A repeat of a repeat has to be wrapped: an optional a+ must be written (?:a+)?, since a+?
      // would mean a lazy a+.
      atom = false;
      return child + Quantifier(n.min, n.max, n.lazy);
    }
    case Kind::CondRef:
    case Kind::CondExpr: {
      const bool expr = n.kind == Kind::CondExpr;
      // For CondExpr the first child is the test and the branches follow it; for CondRef all
      // children are branches.
      const size_t first_branch = expr ? 1 : 0;
      std::string condition;
      if (expr) {
        const Node& cond = n.kids.front();
        bool unused = false;
        const bool assertion =
            cond.kind == Kind::Group &&
            (cond.group == GroupKind::Ahead || cond.group == GroupKind::NegAhead ||
             cond.group == GroupKind::Behind || cond.group == GroupKind::NegBehind);
        // PCRE2 wants an assertion as the condition, so any other expression is put in a
        // lookahead, which tests it without consuming. An assertion already brings its own
        // parentheses.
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
      // The condition carries its parentheses, so group 1 gives (?(1)yes|no).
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

}  // namespace platform::regex::detail
