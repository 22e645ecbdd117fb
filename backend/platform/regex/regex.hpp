// Regular expressions in the .NET dialect, matched by PCRE2.
//
// A pattern is read as .NET reads it (no RegexOptions set; inline options such as (?i)
// work) and handed to PCRE2 as an equivalent pattern, or refused with an error text when
// it is not valid .NET or has no PCRE2 equivalent. Subjects are UTF-8 and matched as code
// points; a byte that is not part of well-formed UTF-8 counts as one U+FFFD.
//
// Thread safety: a compiled Regex is immutable. Every search allocates its own match
// data, so any number of threads may search with the same Regex (or copies of it) at once.
// A Cache may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::regex {

namespace detail {
struct Compiled;  // the PCRE2 code and the group table, private to regex.cpp
}

// Bounds on one search, so that a hostile pattern cannot hang the caller.
struct Limits {
  uint32_t matchLimit = 5'000'000;  // backtracking steps
  uint32_t depthLimit = 250'000;    // nested backtracking points (interpreter)
  uint32_t heapLimitKiB = 64 * 1024;
};

enum class Outcome { Match, NoMatch, LimitExceeded };

class Regex;

// The outcome of one search and, for a match, the text of its groups.
class SearchResult {
 public:
  Outcome outcome() const { return outcome_; }
  bool matched() const { return outcome_ == Outcome::Match; }
  // For LimitExceeded: which bound was hit.
  const std::string& detail() const { return detail_; }

  // The group's last capture, as UTF-8. Empty when the group took no part in the match
  // (or there is no match); nullopt when the pattern defines no such group. Names are
  // case-sensitive; a name of digits only is a group number, as in .NET.
  std::optional<std::string> group(std::string_view name) const;
  std::optional<std::string> group(int number) const;
  // Whether the group captured anything in the match.
  bool participated(std::string_view name) const;

 private:
  friend class Regex;
  struct Capture {
    bool set = false;
    std::string text;
  };
  // `index` into the group table, -1 for a group the pattern does not define.
  std::optional<std::string> textAt(int index) const;

  Outcome outcome_ = Outcome::NoMatch;
  std::string detail_;
  std::shared_ptr<const detail::Compiled> compiled_;  // its group table
  std::vector<Capture> captures_;                     // parallel to the .NET group numbers
};

struct CompileResult;

class Regex {
 public:
  // Reads a .NET pattern. Never throws; a refused pattern gives an error text.
  static CompileResult compile(std::string_view pattern);

  // The first match: the leftmost start position, and there the first match that
  // backtracking reaches.
  SearchResult search(std::string_view subject, const Limits& limits = {}) const;

  // Whether the pattern defines the group (same name rules as SearchResult::group).
  bool hasGroup(std::string_view name) const;

  const std::string& pattern() const;
  // The PCRE2 pattern it became, for diagnostics.
  const std::string& translation() const;
  // Whether PCRE2's JIT compiled it (otherwise the interpreter runs it).
  bool jit() const;

 private:
  explicit Regex(std::shared_ptr<const detail::Compiled> compiled)
      : compiled_(std::move(compiled)) {}
  std::shared_ptr<const detail::Compiled> compiled_;
};

struct CompileResult {
  std::optional<Regex> regex;  // set when the pattern compiled
  std::string error;           // otherwise why not
  explicit operator bool() const { return regex.has_value(); }
};

// Compiled patterns by pattern text. Compiling is deterministic, so a cached result is
// the result a fresh compile would give. Holds at most `capacity` patterns; when full it
// starts over empty.
class Cache {
 public:
  explicit Cache(size_t capacity = 256) : capacity_(capacity) {}
  CompileResult compile(std::string_view pattern);

 private:
  std::mutex mutex_;
  size_t capacity_;
  std::unordered_map<std::string, CompileResult> entries_;
};

}  // namespace platform::regex
