#include "platform/dotenv/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_set>

// Hand-written: the dotenv libraries around each settle quoting, escapes,
// comments and references a little differently, and this file format is
// defined by its own exact rules.
namespace platform::dotenv {
namespace {

// An LF is not a blank: it ends unquoted values and cannot appear in keys.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool isReferenceNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// What earlier statements of the file last set: the only source of references.
using Known = std::map<std::string, std::string, std::less<>>;

// What references may add, to one value and to the whole file: each line of
// "A=$A$A" doubles A, so thirty short lines would ask for gigabytes.
constexpr std::size_t kMaxExpansionPerValue = 64 * 1024;
constexpr std::size_t kMaxExpansionPerFile = 1024 * 1024;

// Expands "$NAME", "${NAME}" and their partial brace forms. "\$" and "$(" keep
// the reference text literally (dropping the backslash or the "$"). Adds at
// most `allowance` bytes from references, counted in `added`; nullopt past it.
std::optional<std::string> expandReferences(std::string_view text, const Known& known,
                                            std::size_t allowance, std::size_t& added) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const bool escaped = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$';
    if (text[i] != '$' && !escaped) {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t dollar = escaped ? i + 1 : i;
    std::size_t end = dollar + 1;
    const bool paren = end < text.size() && text[end] == '(';
    if (paren) ++end;
    if (end < text.size() && text[end] == '{') ++end;
    const std::size_t nameStart = end;
    while (end < text.size() && isReferenceNameChar(text[end])) ++end;
    const std::string_view name = text.substr(nameStart, end - nameStart);
    if (end < text.size() && text[end] == '}') ++end;

    if (escaped) {
      out.append(text.substr(dollar, end - dollar));
    } else if (paren) {
      out.append(text.substr(dollar + 1, end - dollar - 1));
    } else if (!name.empty()) {
      if (const auto it = known.find(name); it != known.end()) {
        if (it->second.size() > allowance - added) return std::nullopt;
        added += it->second.size();
        out.append(it->second);
      }
    } else {
      out.append(text.substr(dollar, end - dollar));
    }
    i = end;
  }
  return out;
}

// Backslash pairs of a double-quoted value, in two left-to-right passes:
// first "\n" and "\r" become LF and CR, then "\x" becomes "x" unless x is "$".
std::string resolveEscapes(std::string_view text) {
  std::string first;
  first.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      first.push_back(text[i]);
      continue;
    }
    const char next = text[++i];
    if (next == 'n') {
      first.push_back('\n');
    } else if (next == 'r') {
      first.push_back('\r');
    } else {
      first.push_back('\\');
      first.push_back(next);
    }
  }
  std::string second;
  second.reserve(first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] == '\\' && i + 1 < first.size() && first[i + 1] != '$') ++i;
    second.push_back(first[i]);
  }
  return second;
}

std::string describeByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  char text[16];
  if (byte >= 0x21 && byte < 0x7F) {
    std::snprintf(text, sizeof text, "character '%c'", c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02X", byte);
  }
  return text;
}

class Parser {
 public:
  explicit Parser(std::string text) : src_(std::move(text)) {}

  ParseResult run() {
    ParseResult result;
    while (true) {
      skipWhitespace();
      if (atEnd()) break;
      if (src_[pos_] == '#') {
        skipComment();
        continue;
      }
      if (!statement(result.settings)) {
        result.settings.clear();
        result.error = std::move(error_);
        return result;
      }
    }
    result.ok = true;
    return result;
  }

 private:
  bool atEnd() const { return pos_ >= src_.size(); }

  void skipWhitespace() {
    while (!atEnd() && (isBlank(src_[pos_]) || src_[pos_] == '\n')) ++pos_;
  }

  void skipBlanks() {
    while (!atEnd() && isBlank(src_[pos_])) ++pos_;
  }

  void skipComment() {
    const std::size_t lf = src_.find('\n', pos_);
    pos_ = lf == std::string::npos ? src_.size() : lf;
  }

  std::size_t lineAt(std::size_t at) const {
    std::size_t line = 1;
    for (std::size_t i = 0; i < at && i < src_.size(); ++i) line += src_[i] == '\n';
    return line;
  }

  bool fail(std::size_t at, const std::string& why) {
    error_ = "line " + std::to_string(lineAt(at)) + ": " + why;
    return false;
  }

  // One statement from pos_, which is neither white space nor a comment.
  // Returns false when it is malformed; a trailing key without separator
  // consumes the rest of the file and sets nothing.
  bool statement(Settings& settings) {
    bool exported = false;
    if (src_.compare(pos_, 6, "export") == 0 && pos_ + 6 < src_.size() && isBlank(src_[pos_ + 6])) {
      exported = true;
      pos_ += 6;
      skipBlanks();
    }
    const std::size_t keyStart = pos_;
    for (; !atEnd(); ++pos_) {
      const char c = src_[pos_];
      if (c == '=' || c == ':') break;
      if (isKeyChar(c) || isBlank(c)) continue;
      const std::string key(trimBlanks(std::string_view(src_).substr(keyStart, pos_ - keyStart)));
      if (pos_ == 0 && src_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        return fail(pos_, "the file begins with a UTF-8 byte order mark");
      }
      if (c == '\n') {
        return fail(pos_, "expected \"=\" or \":\" after key \"" + key + "\"");
      }
      return fail(pos_, "unexpected " + describeByte(c) + " in key \"" + key + "\"");
    }
    if (atEnd()) {
      if (exported && keyStart == src_.size()) return fail(keyStart, "no key after \"export\"");
      return true;
    }
    std::string key(trimBlanks(std::string_view(src_).substr(keyStart, pos_ - keyStart)));
    ++pos_;  // the separator
    skipBlanks();

    std::string value;
    const bool quoted = !atEnd() && (src_[pos_] == '"' || src_[pos_] == '\'');
    if (!(quoted ? quotedValue(key, value) : unquotedValue(key, value))) return false;
    known_[key] = value;
    settings.emplace_back(std::move(key), std::move(value));
    return true;
  }

  bool unquotedValue(const std::string& key, std::string& value) {
    const std::size_t start = pos_;
    const std::size_t end = std::min(src_.find_first_of("\n\r", pos_), src_.size());
    std::string_view line = std::string_view(src_).substr(pos_, end - pos_);
    pos_ = end;
    // The last "#" that follows a blank starts a comment; one at the very start is data.
    for (std::size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && isBlank(line[i - 1])) {
        line = line.substr(0, i);
        break;
      }
    }
    return expand(trimBlanks(line), start, key, value);
  }

  bool quotedValue(const std::string& key, std::string& value) {
    const std::size_t open = pos_;
    const char quote = src_[open];
    std::size_t close = open + 1;
    while (close < src_.size() && (src_[close] != quote || src_[close - 1] == '\\')) ++close;
    if (close >= src_.size()) {
      return fail(open, "the quoted value of key \"" + key + "\" is never closed");
    }
    std::string_view enclosed = std::string_view(src_).substr(open + 1, close - open - 1);
    // Like the quotes around it, quotes at either end of the text are dropped.
    while (!enclosed.empty() && enclosed.back() == quote) enclosed.remove_suffix(1);
    while (!enclosed.empty() && enclosed.front() == quote) enclosed.remove_prefix(1);
    pos_ = close + 1;
    if (quote == '"') return expand(resolveEscapes(enclosed), open, key, value);
    value = enclosed;
    return true;
  }

  // A value past either cap makes the file malformed, like any other fault in it.
  bool expand(std::string_view text, std::size_t at, const std::string& key, std::string& value) {
    const std::size_t fileLeft = kMaxExpansionPerFile - expanded_;
    const std::size_t allowance = std::min(kMaxExpansionPerValue, fileLeft);
    std::size_t added = 0;
    std::optional<std::string> expanded = expandReferences(text, known_, allowance, added);
    if (!expanded) {
      if (allowance == kMaxExpansionPerValue) {
        return fail(at, "references add more than " + std::to_string(kMaxExpansionPerValue) +
                            " bytes to the value of key \"" + key + "\"");
      }
      return fail(at, "references add more than " + std::to_string(kMaxExpansionPerFile) +
                          " bytes to the values of the file");
    }
    expanded_ += added;
    value = std::move(*expanded);
    return true;
  }

  std::string src_;
  std::size_t pos_ = 0;
  Known known_;
  std::size_t expanded_ = 0;  // bytes references added so far, for the whole file
  std::string error_;
};

std::string normaliseLineEnds(std::string_view contents) {
  std::string text;
  text.reserve(contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (contents[i] == '\r' && i + 1 < contents.size() && contents[i + 1] == '\n') continue;
    text.push_back(contents[i]);
  }
  return text;
}

}  // namespace

ParseResult parse(std::string_view contents) {
  return Parser(normaliseLineEnds(contents)).run();
}

void apply(const Settings& settings) {
  // The last setting of a key wins, so walk backwards and take each key once;
  // setenv() with overwrite 0 then leaves whatever the environment already holds.
  // A refused last setting is skipped, not replaced by an earlier one.
  std::unordered_set<std::string_view> seen;
  for (auto it = settings.rbegin(); it != settings.rend(); ++it) {
    const auto& [key, value] = *it;
    if (!seen.insert(key).second) continue;
    if (key.empty() || value.find('\0') != std::string::npos) continue;
    ::setenv(key.c_str(), value.c_str(), 0);  // a refused name is skipped as well
  }
}

LoadResult load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {LoadStatus::Missing, {}};
    return {LoadStatus::Failed, std::generic_category().message(errno)};
  }
  std::string contents;
  char chunk[8192];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return {LoadStatus::Failed, std::generic_category().message(error)};
    }
    contents.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);

  ParseResult parsed = parse(contents);
  if (!parsed.ok) return {LoadStatus::Failed, std::move(parsed.error)};
  apply(parsed.settings);
  return {LoadStatus::Applied, {}};
}

}  // namespace platform::dotenv
