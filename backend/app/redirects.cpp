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

// Every search of a rule against a link is bounded, so a rule that
// backtracks without end costs its own time, not the cycle's.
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
  // Compiled patterns live for this cycle only; a refused one is reported once in it.
  regex::Cache compiled;
  std::set<std::string> refused;
  for (Topic& topic : t) {
    std::string& link = topic.Offer.Url;
    if (link.empty()) continue;
    log::debug("Offer url is : {}", log::escapeControls(link));
    for (const Redirect& rule : Redirects) {
      regex::CompileResult pattern = compiled.compile(rule.Pattern);
      if (!pattern) {
        if (refused.insert(rule.Pattern).second) {
          log::warn("redirect rule passed over, its pattern does not compile ({}): {}",
                    log::escapeControls(pattern.error), log::escapeControls(rule.Pattern));
        }
        continue;
      }
      regex::SearchResult match = pattern.regex->search(link, kLinkSearchLimits);
      if (match.outcome() == regex::Outcome::LimitExceeded) {
        log::warn("redirect rule passed over for a link, its search hit a limit ({}): {}",
                  log::escapeControls(match.detail()), log::escapeControls(rule.Pattern));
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
        link = std::move(*decoded.value);
        log::debug("Setting offer url to: {}", log::escapeControls(link));
      }
      break;
    }
  }
  return t;
}

}  // namespace dealfeed
