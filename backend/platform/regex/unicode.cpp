/*
 * Converts UTF-8 to code points and back, and decides which code points count as word characters.
 * The conversions go through the shared text helpers, so decoding and sanitizing follow the same
 * rules as the code around them. The word test answers ASCII with range checks and hands other
 * code points to one PCRE2 class, compiled on first use and kept.
 */
#include "platform/regex/unicode.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "platform/text/text.hpp"

namespace platform::regex::detail {

// PCRE2 can only reject ill-formed UTF-8; the rule here is one U+FFFD a byte.
std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const text::Decoded step = text::decode(bytes + i, text.size() - i);
    out.push_back(step.codePoint);
    i += step.length;
  }
  return out;
}

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  text::appendSanitized(out, text);
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  text::appendUtf8(out, cp);
}

bool IsBoundaryWordChar(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  if (cp == 0x200C || cp == 0x200D) return true;
  // Surrogates and values past U+10FFFF have no well-formed UTF-8 encoding, and the match below
  // skips PCRE2's own check, so they must be turned away before encoding.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  // The category tables are PCRE2's; one compiled class answers for every code point.
  struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
  };
  static const std::unique_ptr<pcre2_code, CodeDeleter> word_class = [] {
    static constexpr char kPattern[] = R"([\p{L}\p{Mn}\p{Nd}\p{Pc}])";
    int error = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, CodeDeleter>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                      PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error, &offset, nullptr));
  }();
  if (!word_class) return false;
  std::string encoded;
  AppendUtf8(encoded, cp);
  // One offset pair is enough because the class captures nothing: a hit returns 1, a miss a
  // negative code.
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  if (md == nullptr) return false;
  const int rc = pcre2_match(word_class.get(), reinterpret_cast<PCRE2_SPTR>(encoded.data()),
                             encoded.size(), 0, PCRE2_NO_UTF_CHECK, md, nullptr);
  pcre2_match_data_free(md);
  return rc > 0;
}

}  // namespace platform::regex::detail
