#pragma once
// Decoding of one URL query component: %XX escapes and '+' for a space.

#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

struct Unescaped {
  std::optional<std::string> value;  // the decoded bytes, not necessarily UTF-8
  std::string error;                 // otherwise why not
  explicit operator bool() const { return value.has_value(); }
};

// A '%' not followed by two hex digits fails the whole text with
// `invalid URL escape "<piece>"`, the piece being the first such '%' and at
// most two bytes after it, quoted with backslash escapes for '"', '\' and
// characters that are not printable.
Unescaped unescapeQueryComponent(std::string_view text);

}  // namespace platform::url
