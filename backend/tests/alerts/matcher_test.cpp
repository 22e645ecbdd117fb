/*
 * Checks which topics the matcher finds for a set of rules, and what it remembers between
 * publications, without an engine, store or sender. Two helpers build the rules and the
 * publication from short lists. The first test compares the matcher with selectTopics, run over
 * the same topics for each filter. The second takes one topic through match, alerted, a change of
 * rules and forget, in that order, since each step relies on the memory left by the one before.
 */
#include "alerts/matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace dealfeed::alerts {
namespace {

// The filter at position i becomes rule "r<i>", so a rule's index is also its index in matches.
// The first test relies on this to name the filter that failed.
std::shared_ptr<const RuleSet> rulesOf(const std::vector<std::string>& matches) {
  std::string text = R"({"rules": [)";
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) text += ",";
    text += R"({"name": "r)" + std::to_string(i) + R"(", "match": )" + matches[i] +
            R"(, "notify": ["json://hooks.example.com/x"]})";
  }
  auto parsed = parseRules(text + "]}", {}, [](std::string_view) { return std::nullopt; });
  // Throws because GoogleTest's fatal assertions can be used only in functions returning void; the
  // exception still fails the test.
  if (auto* problem = std::get_if<std::string>(&parsed)) throw std::runtime_error(*problem);
  return std::make_shared<const RuleSet>(std::get<RuleSet>(std::move(parsed)));
}

Publication publicationOf(std::vector<std::pair<std::string, std::int64_t>> titles) {
  Publication p;
  std::uint64_t id = 100;
  for (auto& [title, score] : titles) {
    Topic t;
    // Ids start at 101, and odd ones get Northwind Outlet. The broken chair is 102 and the
    // standing desk 104, so those two are what the Harbor Supply filter should find.
    t.TopicID = ++id;
    t.Title = title;
    t.Score = score;
    t.PostTime = "2027-01-01T00:00:00Z";
    t.Offer.DealerName = id % 2 ? "Northwind Outlet" : "Harbor Supply";
    p.topics.push_back(std::move(t));
  }
  p.scorePerHour.assign(p.topics.size(), 1.0);
  p.publishedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1798761600));
  p.publishedSince = std::chrono::steady_clock::now();
  return p;
}

// The matcher looks only at topics holding a filter's first word: what it
// finds must be what the filter itself selects, for every shape of filter.
TEST(Matcher, FindsExactlyWhatEachFilterSelects) {
  const std::vector<std::string> matches = {
      R"({})",
      R"({"q": "chair"})",
      R"({"q": "chair -broken"})",
      R"({"q": "-broken"})",
      R"({"q": "desk|lamp"})",
      R"({"q": "desk|lamp chair"})",
      R"({"q": "CHAIR office"})",
      R"({"q": "air"})",
      R"({"q": "chair", "dealer": "Harbor Supply"})",
      R"({"q": "lamp", "min_score": 50})",
      R"({"q": "chair", "max_price": 100})",
      R"({"q": "nothing-like-it"})",
  };
  const auto rules = rulesOf(matches);
  const Publication publication = publicationOf({{"Office Chair $80", 10},
                                                 {"Broken chair, as is", 90},
                                                 {"Desk lamp $25", 60},
                                                 {"Standing desk with chair $300", 5},
                                                 {"Hair dryer", 70},
                                                 {"Lamp shade", 20}});
  Matcher matcher("https://forum.example.com");
  matcher.setRules(rules);
  std::vector<std::size_t> ruleOf;
  // ruleOf runs parallel to found: entry i is the index of the rule that found[i] matched.
  const auto found = matcher.match(publication, &ruleOf);

  auto topics = std::make_shared<const std::vector<Topic>>(publication.topics);
  const TopicIndex index = indexTopics(topics, publication.scorePerHour, publication.publishedAt);
  for (std::size_t r = 0; r < rules->rules.size(); ++r) {
    std::set<std::string> expected, got;
    for (const auto p : selectTopics(index, rules->rules[r].filter)) {
      expected.insert(std::to_string((*topics)[p].TopicID));
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (ruleOf[i] == r) got.insert(found[i].topic.id);
    }
    EXPECT_EQ(got, expected) << matches[r];
  }
}

TEST(Matcher, RemembersByRuleNameAndForgetsTopicsLongUnlisted) {
  const auto rules = rulesOf({R"({"q": "chair"})"});
  Matcher matcher("https://forum.example.com");
  matcher.setRules(rules);
  Publication p = publicationOf({{"Office chair $80", 10}});
  auto first = matcher.match(p);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].topic.forumUrl, "");  // no web path, no page to link
  EXPECT_EQ(first[0].topic.price, "80 USD");
  matcher.alerted(first);
  EXPECT_TRUE(matcher.match(p).empty());

  // The same name with another match keeps its memory.
  matcher.setRules(rulesOf({R"({"q": "office"})"}));
  // "Office chair" satisfies the new filter too, so the empty result comes from the memory kept
  // under the name r0 and not from the filter.
  EXPECT_TRUE(matcher.match(p).empty());

  // Gone from the list past the bound, the topic is forgotten; not before.
  matcher.forget(p.publishedSince + std::chrono::hours(1), std::chrono::hours(2));
  EXPECT_TRUE(matcher.match(p).empty());
  // Three hours since the topic was last listed exceed the two-hour bound; the one hour tried
  // before did not.
  matcher.forget(p.publishedSince + std::chrono::hours(3), std::chrono::hours(2));
  EXPECT_EQ(matcher.match(p).size(), 1u);
}

}  // namespace
}  // namespace dealfeed::alerts
