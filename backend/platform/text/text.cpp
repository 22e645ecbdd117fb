/*
 * Walks name byte by byte while k advances through text by one, two or three bytes, so matching
 * lengths may differ.
 */
#include "platform/text/text.hpp"

namespace platform::text {

bool equalsFoldingCase(std::string_view name, std::string_view text) noexcept {
  std::size_t k = 0;
  for (const char n : name) {
    if (k == text.size()) return false;
    const auto c = static_cast<unsigned char>(text[k]);
    const char wanted = toLowerAscii(n);
    if (c < 0x80) {
      if (toLowerAscii(static_cast<char>(c)) != wanted) return false;
      ++k;
    } else if (wanted == 'k' && text.substr(k, 3) == "\u212A") {
      k += 3;
    } else if (wanted == 's' && text.substr(k, 2) == "\u017F") {
      k += 2;
    } else {
      return false;
    }
  }
  // Text left over is a mismatch: "id" against "ids" ends with k at 2.
  return k == text.size();
}

}  // namespace platform::text
