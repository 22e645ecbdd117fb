#include "platform/json/writer.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/text/text.hpp"

namespace platform::json {
namespace {

enum Class : unsigned char {
  kRaw,      // copied as is
  kEscape,   // an ASCII character written as an escape
  kNonAscii  // starts a multi-byte sequence, or is a stray byte
};

constexpr std::array<unsigned char, 256> kClasses = [] {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      classes[c] = kEscape;
    } else if (c >= 0x80) {
      classes[c] = kNonAscii;
    }
  }
  return classes;
}();

struct Escape {
  char text[6];
  unsigned char size;
};

// The escape of each ASCII character of class kEscape.
constexpr std::array<Escape, 128> kEscapes = [] {
  constexpr char hex[] = "0123456789abcdef";
  std::array<Escape, 128> escapes{};
  for (int c = 0; c < 128; ++c) {
    escapes[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]}, 6};
  }
  for (const auto& [c, letter] : {std::pair{'"', '"'},
                                  {'\\', '\\'},
                                  {'\b', 'b'},
                                  {'\f', 'f'},
                                  {'\n', 'n'},
                                  {'\r', 'r'},
                                  {'\t', 't'}}) {
    escapes[static_cast<unsigned char>(c)] = {{'\\', letter}, 2};
  }
  return escapes;
}();

// Whether any of the eight bytes in `block` may need more than a copy: one
// below 0x20 or from 0x80 up, or one of '"', '&', '\\', '<', '>'. Exact for
// safe blocks; a false alarm only costs the byte-by-byte look.
bool mayNeedCare(std::uint64_t block) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  auto hasZeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t nonAscii = block & kHigh;
  const std::uint64_t control = (block - kOnes * 0x20) & ~block & kHigh;
  const std::uint64_t backslash = hasZeroByte(block ^ (kOnes * '\\'));
  const std::uint64_t quoteOrAmpersand = hasZeroByte((block | kOnes * 0x04) ^ (kOnes * '&'));
  const std::uint64_t angle = hasZeroByte((block | kOnes * 0x02) ^ (kOnes * '>'));
  return (nonAscii | control | backslash | quoteOrAmpersand | angle) != 0;
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.push_back('"');
  std::size_t pending = 0;  // first byte not yet appended
  std::size_t i = 0;
  while (i < size) {
    for (std::uint64_t block; i + 8 <= size; i += 8) {
      std::memcpy(&block, bytes + i, 8);
      if (mayNeedCare(block)) break;
    }
    while (i < size && kClasses[bytes[i]] == kRaw) ++i;
    if (i == size) break;
    if (kClasses[bytes[i]] == kNonAscii) {
      const std::size_t length = text::multiByteLength(bytes + i, size - i);
      const bool separator =
          length == 3 && bytes[i] == 0xE2 && bytes[i + 1] == 0x80 && (bytes[i + 2] & 0xFE) == 0xA8;
      if (length != 0 && !separator) {
        i += length;  // well-formed: stays in the pending run
        continue;
      }
      out.append(text.data() + pending, i - pending);
      if (separator) {
        out.append(bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append("\\ufffd");
        ++i;
      }
    } else {
      out.append(text.data() + pending, i - pending);
      const Escape& escape = kEscapes[bytes[i]];
      out.append(escape.text, escape.size);
      ++i;
    }
    pending = i;
  }
  out.append(text.data() + pending, size - pending);
  out.push_back('"');
}

void appendInt64(std::string& out, std::int64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void appendUint64(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace platform::json
