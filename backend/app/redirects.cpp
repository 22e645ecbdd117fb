#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/app.hpp"
#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"
#include "platform/regex/regex.hpp"
#include "platform/url/query.hpp"

namespace dealfeed {

namespace log = platform::log;
namespace regex = platform::regex;
using platform::client::Result;

namespace {

// Every search of a rule against a link is bounded: a rule that would
// backtrack without end costs the cycle a moment, not the rest of its life.
constexpr regex::Limits kLinkSearchLimits{};

// A real rules document holds a few dozen rules; past this many the rest are
// passed over, so that the compiled rules of a cycle stay some MiB.
constexpr std::size_t kMaxRules = 2000;

// The processor time cleaning may cost a cycle, compiling included: far above
// what real rules need on a full listing (milliseconds; under a sanitizer,
// 2,000 rules on two links take a second), small beside the pause between
// cycles. Processor time rather than the clock's, so that a busy machine does
// not cut a sound cycle short. The clock is read every few rules (a read is
// a system call); a search costs 10 ms at most, so the budget is overrun by
// less than a tenth of a second.
constexpr std::chrono::seconds kCleaningBudget{5};
constexpr unsigned kRulesPerClockRead = 8;

std::chrono::nanoseconds threadTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Warn lines of one kind a cycle: past them, the rules are only counted.
constexpr std::size_t kWarnLinesPerKind = 20;

// A rule's pattern compiled once in a cycle, shared by every rule with the
// same pattern text, and whether its search hit a limit in this cycle.
struct CompiledRule {
  std::optional<regex::CompileResult> compiled;
  bool limited = false;
};

// Counts the rules passed over for one reason; writes a line for each of the
// first few and, at the end of the cycle, one for the rest.
class PassedOver {
 public:
  explicit PassedOver(std::string_view reason) : reason_(reason) {}
  ~PassedOver() {
    if (count_ > kWarnLinesPerKind) {
      log::warn("{} more redirect rules passed over{}", count_ - kWarnLinesPerKind, reason_);
    }
  }
  PassedOver(const PassedOver&) = delete;
  PassedOver& operator=(const PassedOver&) = delete;

  // Whether this one gets a line of its own.
  bool counted() { return ++count_ <= kWarnLinesPerKind; }

 private:
  std::string_view reason_;
  std::size_t count_ = 0;
};

}  // namespace

std::vector<Redirect> App::getRedirects() {
  Result answer = inputs_.upstream->fetch(inputs_.redirectRulesURL);
  if (answer.kind == Result::Kind::NoAnswer) {
    log::warn("error fetching redirects: {}\n", log::escapeControls(answer.error));
    return {};
  }
  if (answer.kind == Result::Kind::Incomplete) {
    log::warn("could not read response body: {}\n", log::escapeControls(answer.error));
  }
  std::vector<Redirect> rules;
  if (auto error = decodeJSON(answer.body, rules)) {
    log::warn("could not unmarshal response body: {}", log::escapeControls(*error));
  }
  if (rules.size() > kMaxRules) {
    log::warn("redirect rules past the first {} passed over: the document holds {}", kMaxRules,
              rules.size());
    rules.resize(kMaxRules);
    rules.shrink_to_fit();  // kept until the next cycle
  }
  return rules;
}

std::vector<Topic>& App::stripRedirects(std::vector<Topic>& t) {
  // Each pattern is compiled once in this cycle, on the first link it is
  // tried on, and forgotten when the cycle ends.
  std::unordered_map<std::string_view, CompiledRule> rules;
  PassedOver refused(", their patterns do not compile");
  PassedOver limited(" for this cycle, their searches hit a limit");
  const auto deadline = threadTime() + kCleaningBudget;
  unsigned sinceClockRead = 0;
  const auto overBudget = [&] {
    if (++sinceClockRead < kRulesPerClockRead) return false;
    sinceClockRead = 0;
    return threadTime() > deadline;
  };

  const auto compiledFor = [&](const Redirect& rule) -> CompiledRule& {
    CompiledRule& entry = rules[rule.Pattern];
    if (entry.compiled) return entry;
    entry.compiled = regex::Regex::compile(rule.Pattern);
    if (!*entry.compiled) {
      count(RefreshObserver::Rule::Refused);
      if (refused.counted()) {
        log::warn("redirect rule passed over, its pattern does not compile ({}): {}",
                  log::escapeExcerpt(entry.compiled->error), log::escapeExcerpt(rule.Pattern));
      }
    }
    return entry;
  };

  for (auto topic = t.begin(); topic != t.end(); ++topic) {
    std::string& link = topic->Offer.Url;
    if (link.empty()) continue;
    log::debug("Offer url is : {}", log::escapeControls(link));
    for (const Redirect& rule : Redirects) {
      if (overBudget()) {
        const auto left =
            std::count_if(topic, t.end(), [](const Topic& l) { return !l.Offer.Url.empty(); });
        log::warn(
            "link cleaning stopped at its budget of {} s of processor time: {} links keep their "
            "links as harvested"
            "harvested",
            kCleaningBudget.count(), left);
        return t;
      }
      CompiledRule& compiled = compiledFor(rule);
      if (compiled.limited || !compiled.compiled->regex) continue;
      regex::SearchResult match = compiled.compiled->regex->search(link, kLinkSearchLimits);
      count(RefreshObserver::Rule::Tried);
      if (match.outcome() == regex::Outcome::LimitExceeded) {
        // Passed over for every link after this one too: one such search costs milliseconds.
        compiled.limited = true;
        count(RefreshObserver::Rule::Limited);
        if (limited.counted()) {
          log::warn("redirect rule passed over for this cycle, its search hit a limit ({}): {}",
                    log::escapeExcerpt(match.detail()), log::escapeExcerpt(rule.Pattern));
        }
        continue;
      }
      if (!match.matched()) continue;
      std::optional<std::string> target = match.group("baseUrl");
      if (!target) continue;
      // The first rule that matches with the group decides, whether or not its target decodes.
      platform::url::Unescaped decoded = platform::url::unescapeQueryComponent(*target);
      if (!decoded) {
        log::error("{}", log::escapeControls(decoded.error));
      } else {
        count(RefreshObserver::Rule::Applied);
        if (*decoded.value != link) count(RefreshObserver::Rule::LinkChanged);
        link = std::move(*decoded.value);
        log::debug("Setting offer url to: {}", log::escapeControls(link));
      }
      break;
    }
  }
  return t;
}

}  // namespace dealfeed
