#pragma once
// Byte-level text rules that several layers share: UTF-8 read one
// well-formed sequence at a time (Unicode's table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing past U+10FFFF), and
// letter case compared without a locale.
//
// Hand-written: the standard library has no validating UTF-8 step, and the
// rule wanted here (each ill-formed byte on its own becomes U+FFFD) is the
// one that the callers' outputs promise. The small steps are inline because
// the JSON writer and the logger run them on every byte above 0x7F.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace platform::text {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The length of the well-formed multi-byte UTF-8 sequence at `s` (2 to 4),
// or 0 when `s[0]` does not begin one, a sequence cut short by `available`
// included. For callers that have dealt with ASCII already, as the hot loops
// do: an ASCII byte gives 0 here. `available` is at least 1.
constexpr std::size_t multiByteLength(const unsigned char* s, std::size_t available) noexcept {
  const unsigned char lead = s[0];
  const auto follows = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return k < available && s[k] >= low && s[k] <= high;
  };
  if (lead >= 0xC2 && lead <= 0xDF) return follows(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return follows(1, low, high) && follows(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return follows(1, low, high) && follows(2) && follows(3) ? 4 : 0;
  }
  return 0;
}

// The length of the well-formed UTF-8 sequence at `s` (1 to 4), or 0 when
// `s[0]` does not begin one. `available` is at least 1.
constexpr std::size_t sequenceLength(const unsigned char* s, std::size_t available) noexcept {
  return s[0] < 0x80 ? 1 : multiByteLength(s, available);
}

// One step of decoding: the code point at `s` and how many bytes it took.
// An ill-formed first byte gives U+FFFD for that byte alone (length 1), so
// that stepping on always makes progress.
struct Decoded {
  char32_t codePoint;
  std::size_t length;
  bool wellFormed;
};

constexpr Decoded decode(const unsigned char* s, std::size_t available) noexcept {
  const std::size_t length = sequenceLength(s, available);
  if (length == 0) return {kReplacement, 1, false};
  constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t codePoint = s[0] & kLeadBits[length];
  for (std::size_t k = 1; k < length; ++k) codePoint = (codePoint << 6) | (s[k] & 0x3F);
  return {codePoint, length, true};
}

// Appends code point `c` (at most U+10FFFF, not a surrogate) in UTF-8.
// `Out` is any buffer with push_back(char).
template <class Out>
void appendUtf8(Out& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Appends `text` to `out` with each byte that does not begin a well-formed
// sequence replaced by its own U+FFFD. `Out` is any buffer with
// append(const char* first, const char* last): std::string, fmt's buffers.
template <class Out>
void appendSanitized(Out& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const char* const data = text.data();
  std::size_t runStart = 0;  // first byte of the well-formed run not yet appended
  std::size_t i = 0;
  while (i < text.size()) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    if (const std::size_t length = multiByteLength(bytes + i, text.size() - i); length != 0) {
      i += length;
      continue;
    }
    out.append(data + runStart, data + i);
    out.append(kReplacementUtf8.data(), kReplacementUtf8.data() + kReplacementUtf8.size());
    runStart = ++i;
  }
  out.append(data + runStart, data + text.size());
}

constexpr char toLowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

namespace detail {
// Eight bytes at once, each ASCII capital turned into its small letter.
constexpr std::uint64_t toLowerAscii8(std::uint64_t x) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const std::uint64_t low7 = x & ~kHigh;
  const std::uint64_t fromA = low7 + kOnes * (0x80 - 'A');      // high bit: at least 'A'
  const std::uint64_t pastZ = low7 + kOnes * (0x80 - 'Z' - 1);  // high bit: past 'Z'
  const std::uint64_t capital = fromA & ~pastZ & ~x & kHigh;
  return x | (capital >> 2);  // 0x80 >> 2 is the case bit
}
}  // namespace detail

// Equal apart from the letter case of ASCII letters; other bytes must match
// exactly. Unlike strncasecmp, independent of the locale and of NUL bytes.
// Eight bytes a step: names of twenty bytes and more are common.
inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const std::size_t size = a.size();
  if (size < 8) {
    for (std::size_t i = 0; i < size; ++i) {
      if (a[i] != b[i] && toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
    }
    return true;
  }
  const auto sameBlock = [&](std::size_t at) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + at, 8);
    std::memcpy(&y, b.data() + at, 8);
    return x == y || detail::toLowerAscii8(x) == detail::toLowerAscii8(y);
  };
  for (std::size_t i = 0; i + 8 < size; i += 8) {
    if (!sameBlock(i)) return false;
  }
  return sameBlock(size - 8);  // the last eight, overlapping the block before
}

// Whether `text` begins with `prefix`, ASCII letter case ignored (a URL's scheme).
inline bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() &&
         equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// The whole of `s` as a number of type Int (digits, a sign where Int has
// one); nullopt for anything else, nothing skipped, or out of range.
template <class Int>
std::optional<Int> wholeNumber(std::string_view s) {
  Int value{};
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Whether every byte of `text` belongs to a well-formed UTF-8 sequence.
inline bool isValidUtf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequenceLength(bytes + i, text.size() - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Whether UTF-8 `text` equals ASCII `name` under Unicode simple case folding.
// Besides ASCII letters of either case, only U+212A KELVIN SIGN (k) and
// U+017F LATIN SMALL LETTER LONG S (s) fold onto ASCII letters.
bool equalsFoldingCase(std::string_view name, std::string_view text) noexcept;

}  // namespace platform::text
