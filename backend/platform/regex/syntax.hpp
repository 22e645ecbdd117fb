// Internal to platform_regex: the syntax tree that the parser builds and the emitter
// writes, and the helpers both use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/regex/unicode.hpp"

namespace platform::regex::detail {

inline constexpr int kUnbounded = -1;  // a quantifier without an upper bound

struct ParseError {
  size_t offset;
  std::string message;
};

[[noreturn]] inline void Fail(size_t offset, std::string message) {
  throw ParseError{offset, std::move(message)};
}

inline std::string ToUtf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) AppendUtf8(out, c);
  return out;
}

inline std::string Hex(char32_t c, int width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kDigits[(c >> shift) & 0xF]);
  return out;
}

inline bool IsDigit(char32_t c) {
  return c >= '0' && c <= '9';
}
inline bool IsSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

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

inline Node Make(Kind kind, size_t pos) {
  Node n;
  n.kind = kind;
  n.pos = pos;
  return n;
}

}  // namespace platform::regex::detail
