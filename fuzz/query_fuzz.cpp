// Query-component decoding on arbitrary text. Properties:
// - it fails exactly when some '%' is not followed by two hex digits, and the
//   failure names that escape in printable, well-formed text (it goes into
//   log lines);
// - otherwise the result is the text with '+' read as a space and each %XX
//   as its byte;
// - any bytes, each written as %XX, decode back to themselves.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/url/query.hpp"

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

bool isPrintable(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return fuzz::isWellFormed(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string expected;
  bool valid = true;
  for (std::size_t i = 0; i < text.size() && valid; ++i) {
    if (text[i] == '+') {
      expected.push_back(' ');
    } else if (text[i] != '%') {
      expected.push_back(text[i]);
    } else if (i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      expected.push_back(static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2])));
      i += 2;
    } else {
      valid = false;
    }
  }

  const auto decoded = platform::url::unescapeQueryComponent(text);
  fuzz::check(decoded.value.has_value() == valid, "decoding succeeds where it should fail or back",
              decoded.error);
  if (decoded) {
    fuzz::check(*decoded.value == expected, "decoded bytes differ", *decoded.value);
  } else {
    fuzz::check(decoded.error.starts_with("invalid URL escape \"%"),
                "the failure does not name the escape", decoded.error);
    fuzz::check(isPrintable(decoded.error), "the failure text is not printable", decoded.error);
  }

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    escaped += {'%', kHex[byte >> 4], kHex[byte & 0xf]};
  }
  const auto back = platform::url::unescapeQueryComponent(escaped);
  fuzz::check(back && *back.value == text, "escaped bytes do not decode to themselves");
  return 0;
}
