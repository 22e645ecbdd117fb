/*
 * Reads what follows a backslash. ParseEscape takes anchors and class shorthands itself and passes
 * the rest to ParseBasicBackslash, which tries a backreference first and otherwise falls back to a
 * single character from ScanCharEscape, the routine ParseClass shares. The methods work on the
 * cursor pos_, which stands just after the backslash on entry, while `at` keeps the backslash for
 * error positions. Group numbers and names are checked only when known_ is set.
 */
#include "platform/regex/parser.hpp"

namespace platform::regex::detail {

// After '\' outside a class; `at` is the backslash.
Node Parser::ParseEscape(const Options& o, size_t at) {
  // Only looks: the cases that use the letter step over it themselves, and the default leaves it
  // for ParseBasicBackslash.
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

Node Parser::ParseBasicBackslash(const Options& o, size_t at) {
  // The place to return to when the text turns out not to be a reference. In "\<ab" no '>'
  // follows, so the '<' is read again as a literal and "ab" is left for later.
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
    // Without the group table, \12 could be a reference or an octal escape, so an empty node holds
    // its place.
    if (known_ == nullptr) return Make(Kind::Empty, at);
    if (known_->numbers.count(number) != 0) return Backref(o, at, number);
    // Longer numbers fall through and are read again: with no group 12, \12 is octal for 10, a
    // line feed.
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

Node Parser::Backref(const Options& o, size_t at, int number) {
  if (known_ != nullptr) {
    // Needed here as well, because the \k<1> form arrives without a lookup of its own.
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
char32_t Parser::ScanCharEscape(size_t at) {
  // The caller must make sure that a character is left, as there is no check before this read.
  const char32_t c = p_[pos_++];
  if (c >= '0' && c <= '7') {
    // Steps back so that the loop counts the first digit too.
    --pos_;
    int value = 0;
    for (int k = 0; k < 3 && !AtEnd() && Peek() >= '0' && Peek() <= '7'; ++k) {
      value = value * 8 + static_cast<int>(p_[pos_++] - '0');
    }
    // Three octal digits can exceed a byte, and only the low eight bits are kept: \101 gives 65,
    // and \777, which is 511, gives 255.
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
      // Backspace applies inside a class; outside one, ParseEscape has already taken \b as a word
      // boundary.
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
      // Lowercase letters are folded first, so \ca and \cA both give 1; \c[ gives 0x5B - 0x40 =
      // 0x1B.
      if (ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
      if (ch >= '@' && ch <= '_') return ch - '@';
      Fail(at, "Unrecognized control character.");
    }
    default:
      // Unknown letters and digits are refused, while punctuation stands for itself, so \. gives
      // '.'.
      if (IsBoundaryWordChar(c)) {
        Fail(at, "Unrecognized escape sequence \\" + ToUtf8(std::u32string(1, c)) + ".");
      }
      return c;
  }
}

// Takes exactly `digits` digits and leaves any further ones to the caller: \x412 gives 4 * 16 + 1
// = 65, then a literal '2'. With at most four digits asked for, the value stays within 0xFFFF.
char32_t Parser::ScanHex(int digits, size_t at) {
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

}  // namespace platform::regex::detail
