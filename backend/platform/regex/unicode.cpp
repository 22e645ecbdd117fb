#include "platform/regex/unicode.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace platform::regex::detail {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsCont(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Length of the well-formed sequence starting at text[i], or 0 when text[i] does not
// start one (Unicode's table of well-formed byte sequences).
size_t WellFormedLength(std::string_view text, size_t i, char32_t& cp) {
  const auto at = [&](size_t k) -> unsigned char {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!IsCont(at(1))) return 0;
    cp = (char32_t(b0 & 0x1F) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char b1 = at(1);
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !IsCont(at(2))) return 0;
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (at(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char b1 = at(1);
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !IsCont(at(2)) || !IsCont(at(3))) return 0;
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(at(2) & 0x3F) << 6) |
         (at(3) & 0x3F);
    return 4;
  }
  return 0;
}

// Hand-written: PCRE2 can only reject ill-formed UTF-8, and the rule here is one U+FFFD a byte.
template <typename Sink>
void Decode(std::string_view text, Sink&& sink) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = WellFormedLength(text, i, cp);
    if (n == 0) {
      sink(kReplacement, std::string_view{});
      ++i;
    } else {
      sink(cp, text.substr(i, n));
      i += n;
    }
  }
}

}  // namespace

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  Decode(text, [&](char32_t cp, std::string_view) { out.push_back(cp); });
  return out;
}

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Decode(text, [&](char32_t cp, std::string_view bytes) {
    if (bytes.empty()) {
      AppendUtf8(out, cp);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsBoundaryWordChar(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  if (cp == 0x200C || cp == 0x200D) return true;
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
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  if (md == nullptr) return false;
  const int rc = pcre2_match(word_class.get(), reinterpret_cast<PCRE2_SPTR>(encoded.data()),
                             encoded.size(), 0, PCRE2_NO_UTF_CHECK, md, nullptr);
  pcre2_match_data_free(md);
  return rc > 0;
}

}  // namespace platform::regex::detail
