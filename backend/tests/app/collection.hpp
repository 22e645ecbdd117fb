/*
 * Turns short descriptions of topics and rules into the JSON bodies an upstream would send, and
 * runs an App against them. A test starts from deal(), chains the setters, serializes the result
 * with pageJSON() or pageOfIds() and sets it as the answer for pageURL(n). It then calls the App
 * and compares the ids with idsOf() and the log with `logs`. emptyPages() comes before a test's
 * own answers, because a later answer for the same address replaces the earlier one.
 */
#pragma once
// What the harvest, link-cleaning and refresh tests share: an App wired to a
// fake upstream, captured log lines, and builders for listing pages.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "fake_fetcher.hpp"
#include "log_capture.hpp"
#include "platform/http/entity.hpp"
#include "test_clock.hpp"

namespace collection_test {

using dealfeed::App;
using dealfeed::Redirect;
using dealfeed::Topic;
using testing_support::FakeFetcher;
using testing_support::LogCapture;
using testing_support::LogLine;
using testing_support::TestClock;

inline const std::string kForum = "http://forum.test";
inline const std::string kRules = "http://rules.test/lists/redirects.json";

// The fake upstream is keyed by the whole address, so this text must match what the App requests
// byte for byte. Forum 9 is fixed here, which is why the tests pass 9 to getDeals().
inline std::string pageURL(int page) {
  return kForum + "/api/topics?forum_id=9&per_page=40&page=" + std::to_string(page);
}

// One upstream topic as the listing writes it.
struct TopicSpec {
  std::uint64_t id = 0;
  std::string title = "A deal";
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::string url;

  // The setters return a changed copy and leave the original alone, so one spec can be the base of
  // several: deal(1).titled("x").votes(3, 0).
  TopicSpec titled(std::string t) const {
    TopicSpec s = *this;
    s.title = std::move(t);
    return s;
  }
  TopicSpec votes(std::int64_t u, std::int64_t d) const {
    TopicSpec s = *this;
    s.up = u;
    s.down = d;
    return s;
  }
  TopicSpec linking(std::string link) const {
    TopicSpec s = *this;
    s.url = std::move(link);
    return s;
  }
};

inline TopicSpec deal(std::uint64_t id) {
  TopicSpec t;
  t.id = id;
  return t;
}

// The members that TopicSpec lacks are constants that tests expect back after decoding, such as
// 100 views, 4 replies and the score 99. Change one and those expectations change with it.
inline boost::json::object topicObject(const TopicSpec& t) {
  return {{"topic_id", t.id},
          {"forum_id", 9},
          {"title", t.title},
          {"total_views", 100},
          {"total_replies", 4},
          {"web_path", "/t/" + std::to_string(t.id)},
          {"post_time", "2026-12-30T10:00:00Z"},
          {"last_post_time", "2026-12-30T11:00:00Z"},
          {"votes", {{"total_up", t.up}, {"total_down", t.down}}},
          {"offer", {{"dealer_name", "Shop"}, {"url", t.url}}},
          {"score", 99}};
}

// No topics gives {"topics":[]}, which is a valid empty page and not the same body as "{}".
inline std::string pageJSON(const std::vector<TopicSpec>& topics) {
  boost::json::array list;
  for (const TopicSpec& t : topics) list.push_back(topicObject(t));
  return boost::json::serialize(boost::json::object{{"topics", std::move(list)}});
}

// Pages of ids, titled after their id.
inline std::string pageOfIds(const std::vector<std::uint64_t>& ids) {
  std::vector<TopicSpec> topics;
  for (std::uint64_t id : ids) topics.push_back(deal(id).titled("Deal " + std::to_string(id)));
  return pageJSON(topics);
}

// All rules share one name, which the link-cleaning tests search the log for. The serializer
// escapes the backslashes, so patterns are passed in as plain regex text.
inline std::string rulesJSON(const std::vector<std::string>& patterns) {
  boost::json::array list;
  for (const std::string& p : patterns) {
    list.push_back(boost::json::object{{"name", "internal-label"}, {"pattern", p}});
  }
  return boost::json::serialize(list);
}

// Keeps order and duplicates, so comparing the result also checks the order in which topics were
// returned.
inline std::vector<std::uint64_t> idsOf(const std::vector<Topic>& topics) {
  std::vector<std::uint64_t> ids;
  for (const Topic& t : topics) ids.push_back(t.TopicID);
  return ids;
}

class Collection : public ::testing::Test {
 protected:
  // An App of the forum and rules above, fetching from `fetcher`.
  App::Inputs inputsFetchingFrom(platform::client::Fetcher& fetcher) {
    return App::Inputs{
        .forumAPIURL = kForum, .redirectRulesURL = kRules, .upstream = &fetcher, .clock = &clock};
  }

  // Every listing page answers an empty object (no topics, no warning) unless set.
  void emptyPages() {
    for (int page = 1; page <= 5; ++page)
      upstream.answer(pageURL(page), FakeFetcher::complete("{}"));
  }

  // `app` stores the addresses of `upstream` and `clock`, so both are declared before it: they are
  // built first and destroyed last.
  FakeFetcher upstream;
  TestClock clock;
  App app{inputsFetchingFrom(upstream)};
  LogCapture logs;
};

}  // namespace collection_test
