// Internal to platform_regex: code point helpers shared by the translator and the matcher.
#pragma once

#include <string>
#include <string_view>

namespace platform::regex::detail {

// Decodes UTF-8 to code points; each byte that is not part of a well-formed sequence
// becomes one U+FFFD.
std::u32string DecodeUtf8(std::string_view text);

// The same replacement, re-encoded: the result is always well-formed UTF-8.
std::string SanitizeUtf8(std::string_view text);

void AppendUtf8(std::string& out, char32_t cp);

// .NET's word character for group names, escapes and \b: categories L, Mn, Nd, Pc,
// plus U+200C and U+200D.
bool IsBoundaryWordChar(char32_t cp);

}  // namespace platform::regex::detail
