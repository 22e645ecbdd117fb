#include "platform/store/parameters.hpp"

#include <algorithm>
#include <cstddef>

namespace platform::store::detail {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool startsName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool inName(char c) {
  return startsName(c) || isDigit(c) || c == '$';
}

// Where the quoted text that opens at `open` ends (one past its closing
// quote, or the end). Doubled quotes stand for one; `backslashes` for E'...'.
std::size_t skipQuoted(std::string_view sql, std::size_t open, bool backslashes) {
  const char quote = sql[open];
  std::size_t i = open + 1;
  while (i < sql.size()) {
    if (backslashes && sql[i] == '\\') {
      i += 2;
    } else if (sql[i] == quote) {
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return sql.size();
}

// One past a block comment that opens at `open`; PostgreSQL's nest.
std::size_t skipBlockComment(std::string_view sql, std::size_t open) {
  int depth = 0;
  std::size_t i = open;
  while (i + 1 < sql.size()) {
    if (sql[i] == '/' && sql[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (sql[i] == '*' && sql[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return sql.size();
}

// One past a dollar-quoted string ($$...$$ or $tag$...$tag$) that opens at
// `open`, or `open` itself when no tag opens there.
std::size_t skipDollarQuoted(std::string_view sql, std::size_t open) {
  std::size_t i = open + 1;
  if (i < sql.size() && sql[i] != '$') {
    if (!startsName(sql[i])) return open;
    while (i < sql.size() && inName(sql[i]) && sql[i] != '$') ++i;
    if (i == sql.size() || sql[i] != '$') return open;
  }
  const std::string_view tag = sql.substr(open, i + 1 - open);
  const std::size_t close = sql.find(tag, i + 1);
  return close == std::string_view::npos ? sql.size() : close + tag.size();
}

}  // namespace

DollarParameters toDollarParameters(std::string_view sql) {
  DollarParameters out;
  out.sql.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    const bool afterName = i > 0 && inName(sql[i - 1]);
    std::size_t end = i + 1;
    if (c == '\'') {
      // E'...' takes backslash escapes; plain literals do not
      // (standard_conforming_strings, on since PostgreSQL 9.1).
      const bool escapes =
          i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !inName(sql[i - 2]));
      end = skipQuoted(sql, i, escapes);
    } else if (c == '"') {
      end = skipQuoted(sql, i, false);
    } else if (c == '-' && next == '-') {
      end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
    } else if (c == '/' && next == '*') {
      end = skipBlockComment(sql, i);
    } else if (c == '$' && !afterName && !isDigit(next)) {
      end = std::max(i + 1, skipDollarQuoted(sql, i));
    } else if (c == '?' && isDigit(next)) {
      std::size_t digits = i + 1;
      int number = 0;
      while (digits < sql.size() && isDigit(sql[digits])) {
        if (number < 100000) number = number * 10 + (sql[digits] - '0');
        ++digits;
      }
      if (number > out.count) out.count = number;
      out.sql += '$';
      out.sql.append(sql.substr(i + 1, digits - i - 1));
      i = digits;
      continue;
    }
    out.sql.append(sql.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace platform::store::detail
