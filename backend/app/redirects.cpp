#include <optional>
#include <set>
#include <string>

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

}  // namespace

std::vector<Redirect> App::getRedirects() {
  Result answer = Upstream->fetch(RedirectRulesURL);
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
  return rules;
}

std::vector<Topic>& App::stripRedirects(std::vector<Topic>& t) {
  // Each rule is compiled once in this cycle, on the first link it is tried on,
  // and forgotten when the cycle ends; the cache shares rules of one pattern.
  regex::Cache cache;
  std::vector<std::optional<regex::CompileResult>> compiled(Redirects.size());
  std::set<std::string> refused;  // reported once per cycle
  const auto compile = [&](std::size_t i) -> const regex::CompileResult& {
    if (!compiled[i]) {
      compiled[i] = cache.compile(Redirects[i].Pattern);
      if (!*compiled[i] && refused.insert(Redirects[i].Pattern).second) {
        Metrics.rulesRefused.add();
        log::warn("redirect rule passed over, its pattern does not compile ({}): {}",
                  log::escapeControls(compiled[i]->error),
                  log::escapeControls(Redirects[i].Pattern));
      }
    }
    return *compiled[i];
  };

  for (Topic& topic : t) {
    std::string& link = topic.Offer.Url;
    if (link.empty()) continue;
    log::debug("Offer url is : {}", log::escapeControls(link));
    for (std::size_t i = 0; i < Redirects.size(); ++i) {
      const regex::CompileResult& pattern = compile(i);
      if (!pattern) continue;
      regex::SearchResult match = pattern.regex->search(link, kLinkSearchLimits);
      Metrics.rulesTried.add();
      if (match.outcome() == regex::Outcome::LimitExceeded) {
        Metrics.rulesLimited.add();
        log::warn("redirect rule passed over for a link, its search hit a limit ({}): {}",
                  log::escapeControls(match.detail()), log::escapeControls(Redirects[i].Pattern));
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
        Metrics.rulesApplied.add();
        if (*decoded.value != link) Metrics.linksChanged.add();
        link = std::move(*decoded.value);
        log::debug("Setting offer url to: {}", log::escapeControls(link));
      }
      break;
    }
  }
  return t;
}

}  // namespace dealfeed
