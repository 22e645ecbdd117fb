#pragma once
// One URL query component, decoded (%XX escapes and '+' for a space) and
// encoded.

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

// Appends `value` to `out` as a query component: the unreserved characters
// (letters, digits, "-._~") as they are, every other byte as %XX.
void appendQueryComponent(std::string& out, std::string_view value);

}  // namespace platform::url
