// The .NET regex dialect on arbitrary patterns and subjects. The input is the
// pattern, a NUL byte and the subject (no NUL: the input is both). Properties:
// - a pattern compiles or is refused with a reason, never anything else, and
//   compiling it again gives the same translation (the cache relies on that);
// - a search ends within its limits, and one that hits a limit says so: a
//   search that finished under tight limits gives the same outcome and the
//   same match under looser ones;
// - a match is a piece of the subject, read with ill-formed bytes as U+FFFD.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/regex/regex.hpp"

namespace {

using platform::regex::Limits;
using platform::regex::Outcome;
using platform::regex::Regex;
using platform::regex::SearchResult;

constexpr Limits kTight{20'000, 2'000, 1024};
constexpr Limits kLoose{500'000, 50'000, 16 * 1024};

void checkResult(const SearchResult& result, const std::string& subject) {
  if (result.outcome() == Outcome::LimitExceeded) {
    fuzz::check(!result.detail().empty(), "a limit was hit without saying which");
    return;
  }
  if (!result.matched()) return;
  fuzz::check(result.participated("0"), "a match without group 0");
  const auto whole = result.group(0);
  fuzz::check(whole.has_value() && subject.find(*whole) != std::string::npos,
              "a match that is not part of the subject", whole.value_or(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view subject = nul == std::string_view::npos ? input : input.substr(nul + 1);

  const auto compiled = Regex::compile(pattern);
  if (!compiled) {
    fuzz::check(!compiled.error.empty(), "a pattern refused without a reason");
    return 0;
  }
  const Regex& regex = *compiled.regex;
  const auto again = Regex::compile(pattern);
  fuzz::check(again && again.regex->translation() == regex.translation(), "compiling twice differs",
              regex.translation());

  const std::string readable = fuzz::replaceIllFormed(subject);
  const SearchResult tight = regex.search(subject, kTight);
  checkResult(tight, readable);
  if (tight.outcome() == Outcome::LimitExceeded) {
    checkResult(regex.search(subject, kLoose), readable);
    return 0;
  }
  const SearchResult loose = regex.search(subject, kLoose);
  checkResult(loose, readable);
  fuzz::check(loose.outcome() == tight.outcome(), "looser limits change the outcome",
              regex.translation());
  fuzz::check(loose.group(0) == tight.group(0), "looser limits change the match",
              regex.translation());
  return 0;
}
