#pragma once
// The synthetic harvest that the benchmarks serve: 200 topics, five full
// listing pages, with titles that need the HTML-safe escapes.

#include <cstdint>
#include <string>
#include <vector>

#include "model/model.hpp"

namespace bench {

inline constexpr std::uint64_t kFirstTopicID = 2'700'001;

// The topics as published, offer links already clean.
inline std::vector<dealfeed::Topic> syntheticTopics(std::size_t count = 200) {
  std::vector<dealfeed::Topic> topics;
  topics.reserve(count);
  for (std::uint64_t i = 1; i <= count; ++i) {
    dealfeed::Topic t;
    t.TopicID = kFirstTopicID - 1 + i;
    t.ForumID = 9;
    t.Title = "Example Store: Widget Pro " + std::to_string(i) + " - 35% off <today> & more";
    t.Views = static_cast<std::int64_t>(i * 131);
    t.Replies = static_cast<std::int64_t>(i % 40);
    t.WebPath = "/topics/widget-pro-" + std::to_string(i);
    t.PostTime = "2026-12-30T10:15:00Z";
    t.LastPostTime = "2026-12-31T08:00:00Z";
    t.Votes = {static_cast<std::int64_t>(i % 17), static_cast<std::int64_t>(i % 5)};
    t.Offer = {"Example Store", "https://shop.example.com/item/" + std::to_string(i)};
    t.Score = t.Votes.Up - t.Votes.Down;
    topics.push_back(std::move(t));
  }
  return topics;
}

}  // namespace bench
