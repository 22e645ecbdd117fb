/*
 * Compiles .NET patterns with PCRE2 and runs searches on them. Regex::compile has the pattern
 * translated, compiles the result and keeps code and group table in one shared Compiled; search
 * matches a cleaned copy of the subject and folds the PCRE2 groups into one slot per .NET group
 * number. A SearchResult holds on to the Compiled, so its groups can be looked up after the Regex
 * is gone. Cache puts a locked map in front of compile.
 */
#include "platform/regex/regex.hpp"

// Has to come before pcre2.h, which uses it to map the plain pcre2_ names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "platform/regex/translate.hpp"
#include "platform/regex/unicode.hpp"

namespace platform::regex {
namespace detail {

// Sole owner of the PCRE2 code, hence no copying: two owners would free it twice. Freeing a null
// code, as after a failed compile, does nothing.
struct Compiled {
  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() { pcre2_code_free(code); }

  // Position of a .NET group number in translation.numbers, or -1.
  int IndexOf(int number) const {
    const auto& n = translation.numbers;
    // Needs numbers in ascending order. With 0, 1, 5 the number 5 gives index 2 and 3 gives -1;
    // the same index selects the slot in captures_.
    const auto it = std::lower_bound(n.begin(), n.end(), number);
    return it != n.end() && *it == number ? static_cast<int>(it - n.begin()) : -1;
  }

  // A name of digits only is looked up by value, so "007" finds group 7. The empty name is
  // excluded first because all_of holds for an empty range.
  int IndexOf(std::string_view name) const {
    if (!name.empty() &&
        std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      int64_t number = 0;
      for (char c : name) {
        number = number * 10 + (c - '0');
        // Leaving inside the loop keeps a long run of digits from overflowing the int64_t.
        if (number > INT32_MAX) return -1;
      }
      return IndexOf(static_cast<int>(number));
    }
    const auto it = translation.names.find(name);
    return it == translation.names.end() ? -1 : IndexOf(it->second);
  }

  std::string pattern;
  Translation translation;
  pcre2_code* code = nullptr;
  bool jit = false;
};

}  // namespace detail

namespace {

std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  // A negative result means an unknown code or a message too long for the buffer; then the bare
  // number is reported.
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) {
    return "PCRE2 error " + std::to_string(code);
  }
  return reinterpret_cast<const char*>(buffer);
}

std::string CompileErrorText(int code) {
  switch (code) {
    case PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH:
    case PCRE2_ERROR_LOOKBEHIND_TOO_COMPLICATED:
    case PCRE2_ERROR_LOOKBEHIND_TOO_LONG:
      return "Invalid pattern: each alternative of a lookbehind must match a fixed number of "
             "characters here (a limit of the PCRE2 engine; .NET allows any lookbehind).";
    default:
      return "Invalid pattern: the PCRE2 engine cannot compile it: " + ErrorText(code) + ".";
  }
}

}  // namespace

CompileResult Regex::compile(std::string_view pattern) {
  detail::TranslateResult t = detail::Translate(pattern);
  if (!t.ok) return {std::nullopt, std::move(t.error)};

  // Created before compiling so that every later return releases the code through ~Compiled.
  auto compiled = std::make_shared<detail::Compiled>();
  compiled->pattern = std::string(pattern);
  compiled->translation = std::move(t.translation);
  const std::string& text = compiled->translation.pcre2_pattern;

  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) return {std::nullopt, "Out of memory compiling the pattern."};
  // Fixes \n as the only line break, whatever default the PCRE2 library was built with.
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  pcre2_set_parens_nest_limit(context, 1000);  // the translation nests deeper than the source
  int error = 0;
  PCRE2_SIZE offset = 0;
  // UTF makes the engine match code points and UCP gives \w, \d and the like their Unicode
  // meaning; \C is barred because it could split a character into bytes.
  compiled->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C, &error, &offset, context);
  pcre2_compile_context_free(context);
  if (compiled->code == nullptr) return {std::nullopt, CompileErrorText(error)};
  // A JIT failure is not an error: pcre2_match then uses the interpreter.
  compiled->jit = pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE) == 0;
  return {Regex(std::move(compiled)), {}};
}

SearchResult Regex::search(std::string_view subject, const Limits& limits) const {
  SearchResult result;
  // Set before anything can fail, so that even a result without a match can tell an undefined
  // group from an unset one.
  result.compiled_ = compiled_;
  // Match offsets refer to this copy, not to subject, so the captures have to be cut from it.
  const std::string text = detail::SanitizeUtf8(subject);
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(text.data());

  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  if (data == nullptr || context == nullptr) {
    // Either one may have been created; both free functions accept null.
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    result.outcome_ = Outcome::LimitExceeded;
    result.detail_ = "out of memory";
    return result;
  }
  pcre2_set_match_limit(context, limits.matchLimit);
  pcre2_set_depth_limit(context, limits.depthLimit);
  pcre2_set_heap_limit(context, limits.heapLimitKiB);

  // The subject is well-formed now. The JIT honours the match limit but not the depth and
  // heap limits; its own stack is its bound, and when that runs out the interpreter, which
  // honours all three, tries again.
  int rc = pcre2_match(compiled_->code, bytes, text.size(), 0, PCRE2_NO_UTF_CHECK, data, context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(compiled_->code, bytes, text.size(), 0, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT,
                     data, context);
  }

  if (rc == PCRE2_ERROR_NOMATCH) {
    result.outcome_ = Outcome::NoMatch;
  } else if (rc <= 0) {
    // Every error other than no match ends up here, with PCRE2's own text as the detail.
    result.outcome_ = Outcome::LimitExceeded;
    result.detail_ = ErrorText(rc);
  } else {
    result.outcome_ = Outcome::Match;
    const detail::Translation& t = compiled_->translation;
    result.captures_.resize(t.numbers.size());
    // Several PCRE2 groups stand for one .NET group when a name or number is used more
    // than once; .NET keeps the capture made last, taken here as the one ending last.
    std::vector<PCRE2_SIZE> ends(t.numbers.size(), 0);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    // rc is one more than the highest group that was set; slots beyond it keep their unset state.
    for (int group = 0; group < rc; ++group) {
      const PCRE2_SIZE start = ovector[2 * group];
      const PCRE2_SIZE end = ovector[2 * group + 1];
      if (start == PCRE2_UNSET || start > end) continue;
      // Relies on each value in dotnet_number_of also being listed in numbers, as the index is
      // used without a test for -1.
      const int index = compiled_->IndexOf(t.dotnet_number_of[static_cast<size_t>(group)]);
      auto& capture = result.captures_[static_cast<size_t>(index)];
      // If two PCRE2 groups share a slot and end at 3 and 7, the one ending at 7 stays whichever
      // comes first. On equal ends the later group replaces the earlier.
      if (capture.set && end < ends[static_cast<size_t>(index)]) continue;
      capture.set = true;
      capture.text = text.substr(start, end - start);
      ends[static_cast<size_t>(index)] = end;
    }
  }
  pcre2_match_data_free(data);
  pcre2_match_context_free(context);
  return result;
}

bool Regex::hasGroup(std::string_view name) const {
  return compiled_->IndexOf(name) >= 0;
}
const std::string& Regex::pattern() const {
  return compiled_->pattern;
}
const std::string& Regex::translation() const {
  return compiled_->translation.pcre2_pattern;
}
bool Regex::jit() const {
  return compiled_->jit;
}

std::optional<std::string> SearchResult::textAt(int index) const {
  if (index < 0) return std::nullopt;
  const auto i = static_cast<size_t>(index);
  // captures_ is empty unless there was a match, so the size test also covers the other outcomes;
  // a defined group then gives an empty string.
  if (i < captures_.size() && captures_[i].set) return captures_[i].text;
  return std::string();
}

std::optional<std::string> SearchResult::group(std::string_view name) const {
  // A default-constructed result has no compiled_ and knows no groups.
  return compiled_ ? textAt(compiled_->IndexOf(name)) : std::nullopt;
}

std::optional<std::string> SearchResult::group(int number) const {
  return compiled_ ? textAt(compiled_->IndexOf(number)) : std::nullopt;
}

bool SearchResult::participated(std::string_view name) const {
  const int index = compiled_ ? compiled_->IndexOf(name) : -1;
  return index >= 0 && static_cast<size_t>(index) < captures_.size() &&
         captures_[static_cast<size_t>(index)].set;
}

CompileResult Cache::compile(std::string_view pattern) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(std::string(pattern)); it != entries_.end()) return it->second;
  }
  // Runs without the lock so that a slow compile does not hold up other threads. Two threads may
  // compile the same pattern at once; emplace keeps the first entry and both results are
  // equivalent.
  CompileResult result = Regex::compile(pattern);
  std::lock_guard lock(mutex_);
  // Refused patterns are stored and counted too. Clearing does not disturb a Regex already handed
  // out, since it shares ownership of its Compiled.
  if (entries_.size() >= capacity_) entries_.clear();
  entries_.emplace(std::string(pattern), result);
  return result;
}

}  // namespace platform::regex
