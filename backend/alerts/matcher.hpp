#pragma once
// Which topics of a publication match a rule for the first time. Rules
// whose matches select alike are one selection, so that many rules cost
// about as much as their distinct matches.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "alerts/outbox.hpp"
#include "alerts/rules.hpp"
#include "publication/publication.hpp"

namespace dealfeed::alerts {

class Matcher {
 public:
  explicit Matcher(std::string forumWebURL) : forumWebURL_(std::move(forumWebURL)) {}

  // The rules in force. What each rule alerted stays by its name, whatever
  // its match becomes.
  void setRules(std::shared_ptr<const RuleSet> rules);

  // The matches of `publication` whose (rule, topic) has not alerted yet;
  // `ruleOf` gets each one's position in the rules.
  std::vector<NewMatch> match(const Publication& publication,
                              std::vector<std::size_t>* ruleOf = nullptr);
  // Marks them alerted (once the outbox holds them).
  void alerted(const std::vector<NewMatch>& matches);
  void alerted(const std::string& rule, std::uint64_t topic);

  // Forgets topics that have not been listed for `after`: what keeps memory bounded.
  void forget(std::chrono::steady_clock::time_point now, std::chrono::milliseconds after);

 private:
  struct Group {
    const TopicFilter* filter;
    std::vector<std::size_t> rules;  // positions in rules_->rules
  };

  std::string forumWebURL_;
  std::shared_ptr<const RuleSet> rules_ = std::make_shared<RuleSet>();
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::unordered_set<std::uint64_t>> alerted_;
  std::vector<std::unordered_set<std::uint64_t>*> ruleAlerted_;  // of each rule, by position
  // When each topic was last listed, in the times match() was given.
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> listed_;
};

}  // namespace dealfeed::alerts
