#pragma once
// A response sink that keeps the answer, for driving handlers without sockets.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/http/message.hpp"

namespace testing_support {

struct Capture : platform::http::ResponseSink {
  std::optional<platform::http::Response> response;
  int deliveries = 0;
  void deliver(platform::http::Response r) override {
    response = std::move(r);
    ++deliveries;
  }
};

// Keeps the answer, which may come later from another thread (a fetcher's).
class AwaitedAnswer : public platform::http::ResponseSink {
 public:
  void deliver(platform::http::Response r) override {
    std::lock_guard lock(mutex_);
    response_ = std::move(r);
    came_.notify_all();
  }
  // The answer; status 0 when none came (a hang guard, not a timing check).
  platform::http::Response wait() {
    std::unique_lock lock(mutex_);
    came_.wait_for(lock, std::chrono::seconds(60), [this] { return response_.has_value(); });
    return response_.value_or(platform::http::Response(0));
  }

 private:
  std::mutex mutex_;
  std::condition_variable came_;
  std::optional<platform::http::Response> response_;
};

}  // namespace testing_support
