#pragma once
// An event sink that keeps what it is written first: the event a subscriber
// gets on connecting (hello, or the change it resumes with).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "events/events.hpp"

namespace dealfeed::testing_fleet {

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

}  // namespace dealfeed::testing_fleet
