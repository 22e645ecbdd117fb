#pragma once
// Unicode simple case folding (the one-to-one mappings of CaseFolding.txt,
// statuses C and S), for comparing texts without regard to letter case in
// any script: "Straße" and "STRASSE" stay apart (that is full folding), but
// "ΣΊΣΥΦΟΣ" and "σίσυφος", or "K" (Kelvin sign) and "k", fold alike.

#include <string>
#include <string_view>

namespace platform::text {

// The code point that `c` folds to; `c` itself when it has no folding.
char32_t foldCodePoint(char32_t c) noexcept;

// Appends `text` folded, each byte that does not begin a well-formed UTF-8
// sequence replaced by its own U+FFFD, so that the result is always UTF-8.
void appendFolded(std::string& out, std::string_view text);

inline std::string foldCase(std::string_view text) {
  std::string out;
  appendFolded(out, text);
  return out;
}

}  // namespace platform::text
