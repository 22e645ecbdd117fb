#include "platform/url/query.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/text/text.hpp"

// Written by hand: Boost.URL decodes and validates escapes, but says neither
// which piece was bad nor lets a failure name it, and the failure text must.

namespace platform::url {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters of U+0080..U+07FF that are not graphic (controls, format
// characters, spaces other than U+0020, unassigned), as of Unicode 15. A
// piece of an escape is at most two bytes after '%', so no longer sequence
// can reach quote() from here; longer ones are written as they are.
struct Range {
  std::uint32_t first, last;
};
constexpr Range kUnprintable[] = {
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0378, 0x0379}, {0x0380, 0x0383}, {0x038B, 0x038B},
    {0x038D, 0x038D}, {0x03A2, 0x03A2}, {0x0530, 0x0530}, {0x0557, 0x0558}, {0x058B, 0x058C},
    {0x0590, 0x0590}, {0x05C8, 0x05CF}, {0x05EB, 0x05EE}, {0x05F5, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070E, 0x070F}, {0x074B, 0x074C}, {0x07B2, 0x07BF}, {0x07FB, 0x07FC},
};

bool printableTwoByte(std::uint32_t cp) {
  return std::none_of(std::begin(kUnprintable), std::end(kUnprintable),
                      [cp](Range r) { return cp >= r.first && cp <= r.last; });
}

void appendHexByte(std::string& out, unsigned char byte) {
  out += "\\x";
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xf]);
}

void appendAscii(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      if (byte < 0x20 || byte == 0x7f) {
        appendHexByte(out, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
  }
}

// `text` in double quotes, with '"', '\\' and unprintable characters written
// as backslash escapes (\n, \x07, \u00a0, and \xHH for bytes that are not UTF-8).
std::string quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      appendAscii(out, byte);
      ++i;
      continue;
    }
    const auto step = platform::text::decode(
        reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
    if (!step.wellFormed) {
      appendHexByte(out, byte);
      ++i;
      continue;
    }
    if (step.length == 2 && !printableTwoByte(step.codePoint)) {
      out += "\\u0";
      out.push_back(kHex[step.codePoint >> 8]);
      out.push_back(kHex[(step.codePoint >> 4) & 0xf]);
      out.push_back(kHex[step.codePoint & 0xf]);
      i += 2;
      continue;
    }
    out.append(text.substr(i, step.length));
    i += step.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace

Unescaped unescapeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        return {std::nullopt, "invalid URL escape " + quote(text.substr(i, 3))};
      }
      out.push_back(static_cast<char>(high << 4 | low));
      i += 2;
    }
  }
  return {std::move(out), {}};
}

void appendQueryComponent(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
}

}  // namespace platform::url
