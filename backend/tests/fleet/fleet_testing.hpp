#pragma once
// What the fleet's in-process tests share: the event a board gets on
// connecting to a replica, and a harvest as a follower reads it back.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/events.hpp"
#include "fleet/shared_store.hpp"
#include "publication/publication.hpp"

namespace dealfeed::testing_fleet {

// An event sink that keeps what it is written first: the event a subscriber
// gets on connecting (hello, or the change it resumes with).
class FirstPiece final : public dealfeed::EventSink {
 public:
  bool write(Piece piece) override {
    std::lock_guard lock(mutex_);
    if (!first_) first_ = std::move(piece);
    arrived_.notify_all();
    return true;
  }
  void end(Piece piece) override { write(std::move(piece)); }
  bool gone() const override { return false; }
  // Waits (bounded, so that a fault fails rather than hangs) for the first piece.
  std::string first() {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return first_ != nullptr; });
    return first_ ? *first_ : std::string();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  Piece first_;
};

// What a board that showed `lastId` gets on connecting to `events`.
inline std::string resumeFrom(dealfeed::EventHub& events, const std::string& lastId) {
  auto sink = std::make_shared<FirstPiece>();
  EXPECT_TRUE(events.subscribe(sink, lastId));
  return sink->first();
}

// The harvest as a follower reads it back from the store's columns.
inline dealfeed::Harvest throughStore(const dealfeed::Publication& p) {
  auto topics = dealfeed::fleet::parseTopics(p.list->bytes());
  auto rates = dealfeed::fleet::parseRates(dealfeed::fleet::formatRates(p.scorePerHour));
  EXPECT_TRUE(topics && rates);
  return dealfeed::Harvest{.id = p.id,
                           .previousId = p.previousId,
                           .sequence = p.sequence,
                           .publishedAt = p.publishedAt,
                           .topics = topics.value_or(std::vector<dealfeed::Topic>{}),
                           .scorePerHour = rates.value_or(std::vector<double>{})};
}

}  // namespace dealfeed::testing_fleet
