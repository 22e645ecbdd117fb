#pragma once
// What the fuzz targets share: a failed property aborts with its reason, so
// libFuzzer keeps the input; and the one reading of ill-formed UTF-8 that the
// writer and the regex subject both promise.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %s\n", what);
  if (!detail.empty())
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
// Written from the table of well-formed byte sequences in the Unicode
// standard, independently of the code under test, to serve as its oracle.
inline std::size_t wellFormedLength(std::string_view s) {
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100u; };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (in(b0, 0xE0, 0xEF)) return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (in(b0, 0xF0, 0xF4)) {
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Each byte that does not begin a well-formed sequence becomes one U+FFFD.
inline std::string replaceIllFormed(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t n = wellFormedLength(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

inline bool isWellFormed(std::string_view s) {
  for (std::size_t n; !s.empty(); s.remove_prefix(n)) {
    n = wellFormedLength(s);
    if (n == 0) return false;
  }
  return true;
}

// `json` with every \u escape of a surrogate that has no pair written as
// \ufffd, which is how the reader takes it; Boost.JSON refuses such escapes.
// Outside strings JSON has no quote or backslash, so tracking strings is
// exact up to the first syntax error, and nothing after one can mend it.
inline std::string withLoneSurrogatesReplaced(std::string_view json) {
  // Whether a \u escape of a code unit in [lo, hi] starts at `i`.
  auto escape = [&](std::size_t i, unsigned lo, unsigned hi) {
    if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return false;
    unsigned unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = json[k];
      const bool digit = c >= '0' && c <= '9';
      const char lower = static_cast<char>(c | 0x20);
      if (!digit && !(lower >= 'a' && lower <= 'f')) return false;
      unit = unit * 16 + static_cast<unsigned>(digit ? c - '0' : lower - 'a' + 10);
    }
    return unit >= lo && unit <= hi;
  };
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!inString) {
      inString = c == '"';
      out.push_back(c);
    } else if (c == '"') {
      inString = false;
      out.push_back(c);
    } else if (c != '\\') {
      out.push_back(c);
    } else if (escape(i, 0xD800, 0xDBFF) && escape(i + 6, 0xDC00, 0xDFFF)) {
      out.append(json.substr(i, 12));
      i += 11;
    } else if (escape(i, 0xD800, 0xDFFF)) {
      out += "\\ufffd";
      i += 5;
    } else {
      out.append(json.substr(i, 2));
      ++i;
    }
  }
  return out;
}

}  // namespace fuzz
