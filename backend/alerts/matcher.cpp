/*
 * Finds the (rule, topic) pairs of a publication that are not yet marked as alerted. setRules()
 * gathers rules with equal filter keys into groups; match() runs each group's filter once and then
 * writes a NewMatch for every rule of the group that does not know the topic. match() marks
 * nothing itself: until alerted() is called for a pair, the next match() finds it again. listed_
 * dates each topic's last appearance, and forget() goes by it to drop old topics from every rule's
 * set.
 */
#include "alerts/matcher.hpp"

#include <algorithm>
#include <cstring>

#include "publication/filter.hpp"

namespace dealfeed::alerts {
namespace {

std::int64_t ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Matcher::setRules(std::shared_ptr<const RuleSet> rules) {
  rules_ = std::move(rules);
  // The groups point at filters inside rules_ and ruleAlerted_ goes by rule position, so both are
  // rebuilt with every new rule set. alerted_ is kept, so a rule under an old name still knows its
  // topics.
  groups_.clear();
  ruleAlerted_.clear();
  std::unordered_map<std::string_view, std::size_t> byKey;
  for (std::size_t i = 0; i < rules_->rules.size(); ++i) {
    const Rule& rule = rules_->rules[i];
    // Filter keys a, b, a give two groups: positions {0, 2} and {1}.
    auto [at, made] = byKey.try_emplace(rule.filterKey, groups_.size());
    if (made) groups_.push_back({&rule.filter, {}});
    groups_[at->second].rules.push_back(i);
    // A map's elements stay where they are as it grows.
    ruleAlerted_.push_back(&alerted_[rule.name]);
  }
}

std::vector<NewMatch> Matcher::match(const Publication& publication,
                                     std::vector<std::size_t>* ruleOf) {
  auto topics = std::make_shared<const std::vector<Topic>>(publication.topics);
  std::vector<double> rates = publication.scorePerHour;
  // Topics beyond the end of the given rates get 0, so that there is one rate per topic.
  rates.resize(topics->size(), 0);
  const TopicIndex index = indexTopics(topics, std::move(rates), publication.publishedAt);
  for (const Topic& t : *topics) listed_[t.TopicID] = publication.publishedSince;

  const std::int64_t now = ms(publication.publishedAt);
  std::vector<NewMatch> found;
  // Each word's titles found once per publication: a filter then tests only
  // the topics holding its first word (or one of its first alternatives),
  // so that thousands of filters cost little more than their words.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> holding;
  // The keys view words owned by rules_, and a map's values stay in place as it grows, so `tried`
  // may point at one while other words are added.
  const auto titlesWith = [&](const std::string& word) -> const std::vector<std::uint32_t>& {
    auto [at, made] = holding.try_emplace(word);
    if (made) {
      for (std::uint32_t p = 0; p < index.foldedTitles.size(); ++p) {
        const std::string& title = index.foldedTitles[p];
        if (memmem(title.data(), title.size(), word.data(), word.size()) != nullptr) {
          at->second.push_back(p);
        }
      }
    }
    return at->second;
  };
  std::vector<std::uint32_t> all(topics->size());
  for (std::uint32_t p = 0; p < all.size(); ++p) all[p] = p;
  std::vector<std::uint32_t> candidates, positions;
  for (const Group& group : groups_) {
    const TopicFilter& filter = *group.filter;
    const std::vector<std::uint32_t>* tried = &all;
    if (!filter.words.empty()) {
      tried = &titlesWith(filter.words.front());
    } else if (!filter.alternatives.empty()) {
      candidates.clear();
      for (const std::string& word : filter.alternatives.front()) {
        const auto& with = titlesWith(word);
        candidates.insert(candidates.end(), with.begin(), with.end());
      }
      std::sort(candidates.begin(), candidates.end());
      // A title holding two of the alternatives is in both lists and would match twice: {1, 4} and
      // {2, 4} become {1, 2, 4}.
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      tried = &candidates;
    }
    positions.clear();
    for (const std::uint32_t p : *tried) {
      // The word lists only narrow the choice; the whole filter is still tested here.
      if (topicMatches(index, p, filter)) positions.push_back(p);
    }
    if (positions.empty()) continue;
    for (const std::size_t r : group.rules) {
      const Rule& rule = rules_->rules[r];
      const std::unordered_set<std::uint64_t>& known = *ruleAlerted_[r];
      for (const std::uint32_t p : positions) {
        const Topic& topic = (*topics)[p];
        if (known.contains(topic.TopicID)) continue;
        NewMatch m;
        m.rule = rule.name;
        AlertTopic& a = m.topic;
        a.id = std::to_string(topic.TopicID);
        a.title = topic.Title;
        a.score = topic.Score;
        a.scorePerHour = index.scorePerHour[p];
        a.dealer = topic.Offer.DealerName;
        a.offerUrl = topic.Offer.Url;
        if (!topic.WebPath.empty()) a.forumUrl = forumWebURL_ + topic.WebPath;
        if (p < index.prices.size() && index.prices[p]) {
          const Price& price = *index.prices[p];
          a.price = price.currency.empty() ? price.amount : price.amount + " " + price.currency;
        }
        for (const Channel& c : rule.channels) m.channels.push_back(c.redacted());
        if (rule.digestMinutes > 0) {
          // Windows are fixed on the clock, so that replicas agree on them.
          const std::int64_t window = std::int64_t{rule.digestMinutes} * 60'000;
          // The first boundary after now: with 60 minutes and now = 5,400,000 the division gives 1
          // and the window ends at 7,200,000. A time exactly on a boundary gets the next one.
          m.windowEnd = (now / window + 1) * window;
        }
        found.push_back(std::move(m));
        // Matches come out by group, not in rule order, so this list grows in step with `found`.
        if (ruleOf != nullptr) ruleOf->push_back(r);
      }
    }
  }
  return found;
}

void Matcher::alerted(const std::vector<NewMatch>& matches) {
  for (const NewMatch& m : matches) alerted(m.rule, std::stoull(m.topic.id));
}

void Matcher::alerted(const std::string& rule, std::uint64_t topic) {
  alerted_[rule].insert(topic);
  // min() stands for a topic match() has not listed yet; a time already there is kept.
  listed_.try_emplace(topic, std::chrono::steady_clock::time_point::min());
}

void Matcher::forget(std::chrono::steady_clock::time_point now, std::chrono::milliseconds after) {
  std::unordered_set<std::uint64_t> gone;
  for (auto it = listed_.begin(); it != listed_.end();) {
    // min() is tested first: such topics are kept, and subtracting it would overflow.
    if (it->second != std::chrono::steady_clock::time_point::min() && now - it->second > after) {
      gone.insert(it->first);
      it = listed_.erase(it);
    } else {
      ++it;
    }
  }
  if (gone.empty()) return;
  for (auto& [rule, topics] : alerted_) {
    // Only ids are removed. A rule's set stays even when empty, because ruleAlerted_ points at it.
    std::erase_if(topics, [&](std::uint64_t id) { return gone.contains(id); });
  }
}

}  // namespace dealfeed::alerts
