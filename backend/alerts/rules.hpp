#pragma once
// The alert rules: what ALERTS_FILE says, checked whole before any of it is
// used, so that a typo stops start-up (or a reload) with the field it is in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alerts/channel.hpp"
#include "publication/filter.hpp"

namespace dealfeed::alerts {

struct Rule {
  std::string name;
  // The match as a query of the filters' grammar, and that filter parsed.
  std::string query;
  TopicFilter filter;
  std::string filterKey;  // filter.canonicalQuery(): rules alike share one selection
  int digestMinutes = 0;  // 0: one message per topic
  std::vector<Channel> channels;
};

struct RuleSet {
  std::vector<Rule> rules;
};

// The longest digest window: a day.
inline constexpr int kMaxDigestMinutes = 1440;

// Reads an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup processEnvironment();

// The rules of a file's text, or the first fault as "rules[2].match.min_score:
// must be a whole number". `${NAME}` in a notify URL is replaced by NAME's
// value from `env`; a missing one is a fault naming it, never a value.
std::variant<RuleSet, std::string> parseRules(std::string_view text, const ChannelBases& bases,
                                              const EnvLookup& env);

// The same, read from `path`.
std::variant<RuleSet, std::string> loadRules(const std::string& path, const ChannelBases& bases,
                                             const EnvLookup& env);

}  // namespace dealfeed::alerts
