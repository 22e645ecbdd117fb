// score_per_hour over sequences of publications, the clock given by the test.

#include "publication/trending.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

using dealfeed::parseTopicTime;
using dealfeed::Topic;
using dealfeed::TrendingTracker;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

// 2026-12-31T08:00:00Z
const Clock::time_point kStart = std::chrono::sys_days(std::chrono::year(2026) / 12 / 31) + 8h;

Topic topic(std::uint64_t id, std::int64_t score, std::string posted = "2026-12-31T07:30:00Z") {
  Topic t;
  t.TopicID = id;
  t.Score = score;
  t.PostTime = std::move(posted);
  return t;
}

TEST(TopicTime, ParsesTheForumsTimes) {
  EXPECT_EQ(parseTopicTime("2026-12-31T08:00:00Z"), kStart);
  EXPECT_EQ(parseTopicTime("2026-12-31t08:00:00z"), kStart);
  EXPECT_EQ(parseTopicTime("2026-12-31 08:00:00Z"), kStart);
  EXPECT_EQ(parseTopicTime("2026-12-31T09:30:00+01:30"), kStart);
  EXPECT_EQ(parseTopicTime("2026-12-31T07:00:00-01:00"), kStart);
  EXPECT_EQ(parseTopicTime("2026-12-31T08:00:00.250Z"), kStart + 250ms);
  EXPECT_EQ(parseTopicTime("2026-12-31T08:00:00.1234567891Z"),
            kStart + std::chrono::duration_cast<Clock::duration>(123456789ns));
  EXPECT_EQ(parseTopicTime("2024-02-29T00:00:00Z"),
            std::chrono::sys_days(std::chrono::year(2024) / 2 / 29));
  for (const char* bad :
       {"", "2026-12-31", "2026-12-31T08:00:00", "2026-12-31T08:00Z", "2026-13-01T00:00:00Z",
        "2025-02-29T00:00:00Z", "2026-12-31T24:00:00Z", "2026-12-31T08:60:00Z",
        "2026-12-31T08:00:00.Z", "2026-12-31T08:00:00+0100", "2026-12-31T08:00:00Z ",
        "2026/12/31T08:00:00Z", "yesterday"}) {
    EXPECT_EQ(parseTopicTime(bad), std::nullopt) << bad;
  }
}

// The clock holds nanoseconds in 64 bits: 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z. A time past either end is not a time.
TEST(TopicTime, TimesTheClockCannotHoldAreNotTimes) {
  using Ticks = Clock::duration;
  struct Case {
    const char* text;
    std::optional<Clock::time_point> at;
  };
  const Case cases[] = {
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", Clock::time_point::min()},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"1677-09-20T23:12:43.145224192-01:00", Clock::time_point::min()},
      {"1677-09-21T00:12:43.145224192+00:01", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", Clock::time_point::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2262-04-12T00:47:16.854775807+01:00", Clock::time_point::max()},
      {"2262-04-11T23:47:16.854775807-00:01", std::nullopt},
      {"2262-04-11T23:47:16Z", Clock::time_point(Ticks(9223372036000000000))},
      {"1970-01-01T00:00:00Z", Clock::time_point()},
  };
  for (const Case& c : cases) EXPECT_EQ(parseTopicTime(c.text), c.at) << c.text;
}

// A post_time centuries before the sample still gives a rate, and a sound one.
TEST(Trending, APostTimeAtTheEdgeOfTheClockGivesAFiniteRate) {
  TrendingTracker tracker;
  const std::vector<Topic> topics = {topic(1, 1000, "1677-09-21T00:12:43.145224192Z"),
                                     topic(2, 1000, "2262-04-11T23:47:16.854775807Z")};
  tracker.record(kStart, topics);
  const double old = tracker.scorePerHour(topics[0]);
  EXPECT_GT(old, 0);
  EXPECT_LT(old, 1);                                  // 1000 over some 349 years
  EXPECT_EQ(tracker.scorePerHour(topics[1]), 12000);  // "posted" later: five minutes
}

TEST(Trending, AFirstSampleIsMeasuredFromItsPostTime) {
  TrendingTracker tracker;
  const std::vector<Topic> topics = {
      topic(1, 30),                          // posted 30 minutes ago: 60 an hour
      topic(2, 10, "2026-12-31T07:59:00Z"),  // a minute ago: counted as five, 120 an hour
      topic(3, 10, "2026-12-31T09:00:00Z"),  // "posted" later than now: five minutes too
      topic(4, 10, "whenever"),              // no baseline
      topic(5, -15),                         // falling
  };
  tracker.record(kStart, topics);
  EXPECT_EQ(tracker.scoresPerHour(topics), (std::vector<double>{60, 120, 120, 0, -30}));
  EXPECT_EQ(tracker.scorePerHour(topic(99, 50)), 0);  // never recorded
}

TEST(Trending, LaterSamplesCompareWithTheOldestInTheWindow) {
  TrendingTracker tracker;
  // One topic over 90 minutes of publications every 10 minutes, its score
  // rising by 5 each time; a second that stays at 100.
  std::vector<double> rates, flat;
  for (int k = 0; k <= 9; ++k) {
    const std::vector<Topic> topics = {topic(1, 5 * k), topic(2, 100)};
    tracker.record(kStart + k * 10min, topics);
    rates.push_back(tracker.scorePerHour(topics[0]));
    flat.push_back(tracker.scorePerHour(topics[1]));
  }
  // k = 0: a score of 0 after 30 minutes; then 5 per 10 minutes from the
  // first sample; from k = 7 the first samples have left the window, whose
  // oldest is then 60 minutes back.
  EXPECT_EQ(rates, (std::vector<double>{0, 30, 30, 30, 30, 30, 30, 30, 30, 30}));
  EXPECT_EQ(flat[0], 200);  // 100 in the 30 minutes since it was posted
  for (int k = 1; k <= 9; ++k) EXPECT_EQ(flat[k], 0) << k;
  EXPECT_EQ(tracker.samplesOf(1), 7u);  // 60 minutes back, both ends included
}

TEST(Trending, TheBaselineMovesAsTheWindowMoves) {
  TrendingTracker tracker;
  tracker.record(kStart, {topic(1, 0)});
  tracker.record(kStart + 30min, {topic(1, 60)});
  tracker.record(kStart + 60min, {topic(1, 60)});
  EXPECT_EQ(tracker.scorePerHour(topic(1, 60)), 60);  // +60 in the hour
  tracker.record(kStart + 61min, {topic(1, 60)});
  EXPECT_EQ(tracker.scorePerHour(topic(1, 60)), 0);  // the 0 has left; flat since 30 minutes in
}

TEST(Trending, TopicsGoneFromTheListAreForgottenAfterTheWindow) {
  TrendingTracker tracker;
  tracker.record(kStart, {topic(1, 10), topic(2, 10)});
  tracker.record(kStart + 20min, {topic(1, 20)});  // 2 is not listed any more
  EXPECT_EQ(tracker.topicsRemembered(), 2u);
  tracker.record(kStart + 40min, {topic(1, 30), topic(2, 50)});  // back within the hour
  EXPECT_EQ(tracker.scorePerHour(topic(2, 50)), 60);             // +40 over 40 minutes
  tracker.record(kStart + 100min, {topic(1, 40)});
  EXPECT_EQ(tracker.topicsRemembered(), 2u);  // its sample of minute 40 is still in the window
  tracker.record(kStart + 101min, {topic(1, 40)});
  EXPECT_EQ(tracker.topicsRemembered(), 1u);
  EXPECT_EQ(tracker.samplesOf(2), 0u);
}

TEST(Trending, OneSampleAPublicationAndBoundedHoweverOftenTheyCome) {
  TrendingTracker tracker;
  tracker.record(kStart, {topic(1, 0)});
  tracker.record(kStart, {topic(1, 6)});  // the same instant: one sample, the later score
  EXPECT_EQ(tracker.samplesOf(1), 1u);
  EXPECT_EQ(tracker.scorePerHour(topic(1, 6)), 12);

  // Publications a second apart for two hours: samples stay bounded, and
  // the rate is still measured from the oldest one in the window.
  for (int s = 1; s <= 7200; ++s) {
    tracker.record(kStart + s * 1s, {topic(1, s)});
    ASSERT_LE(tracker.samplesOf(1), TrendingTracker::kMaxSamples + 2) << s;
  }
  EXPECT_NEAR(tracker.scorePerHour(topic(1, 7200)), 3600, 1e-6);  // one a second
}

TEST(Trending, RefreshCyclesAreNeverThinned) {
  TrendingTracker tracker;
  for (int k = 0; k <= 60; ++k) tracker.record(kStart + k * 60s, {topic(1, k)});
  EXPECT_EQ(tracker.samplesOf(1), 61u);
  EXPECT_EQ(tracker.scorePerHour(topic(1, 60)), 60);
}

TEST(Trending, AClockSetBackDropsTheSamplesAfterIt) {
  TrendingTracker tracker;
  tracker.record(kStart, {topic(1, 0)});
  tracker.record(kStart + 30min, {topic(1, 100)});
  tracker.record(kStart + 10min, {topic(1, 20)});  // set back 20 minutes
  EXPECT_EQ(tracker.samplesOf(1), 2u);
  EXPECT_EQ(tracker.scorePerHour(topic(1, 20)), 120);
}

TEST(Trending, ExtremeScoresGiveFiniteRates) {
  TrendingTracker tracker;
  const auto high = std::numeric_limits<std::int64_t>::max();
  const auto low = std::numeric_limits<std::int64_t>::min();
  tracker.record(kStart, {topic(1, low)});
  tracker.record(kStart + 1min, {topic(1, high)});
  const double rate = tracker.scorePerHour(topic(1, high));
  EXPECT_TRUE(std::isfinite(rate));
  EXPECT_GT(rate, 0);
}

}  // namespace
