#pragma once
// What the alerts' engine tests run it with: a clock that moves only when
// told, a sender that answers from a script, and the waits for the engine.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "alerts/alerts.hpp"
#include "eventually.hpp"
#include "platform/client/client.hpp"
#include "platform/sys/clock.hpp"
#include "publication/publication.hpp"

namespace dealfeed::alerts {

namespace client = platform::client;

// Wall and steady time that move only when the test says.
class MovedClock final : public platform::sys::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return kWallStart + std::chrono::milliseconds(offset_.load());
  }
  std::chrono::steady_clock::time_point steadyNow() const override {
    return kSteadyStart + std::chrono::milliseconds(offset_.load());
  }
  void advance(std::chrono::milliseconds by) { offset_ += by.count(); }

  // 2027-01-01 00:03:00 UTC: three minutes into a ten-minute window.
  static inline const std::chrono::system_clock::time_point kWallStart =
      std::chrono::system_clock::time_point(std::chrono::seconds(1798761780));

 private:
  static inline const std::chrono::steady_clock::time_point kSteadyStart =
      std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// Answers each request from a script, on a thread of its own, and keeps them.
class ScriptedSender final : public client::Fetcher {
 public:
  using Answer = std::function<client::Result(const client::Request&)>;
  explicit ScriptedSender(Answer answer = ok()) : answer_(std::move(answer)) {
    worker_ = std::thread([this] { run(); });
  }
  ~ScriptedSender() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  static Answer ok() {
    return [](const client::Request&) { return status(200); };
  }
  static client::Result status(unsigned code, std::vector<client::Header> headers = {}) {
    client::Result r;
    r.kind = client::Result::Kind::Complete;
    r.status = code;
    r.reason = code == 200 ? "OK" : "Nope";
    r.headers = std::move(headers);
    return r;
  }
  static client::Result down() {
    client::Result r;
    r.error = "Could not connect to server";
    return r;
  }
  void script(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  void get(std::string, client::Callback done) override { send({}, std::move(done)); }
  void send(client::Request request, client::Callback done) override {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(request), std::move(done));
    wake_.notify_all();
  }

  std::vector<client::Request> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [request, done] = std::move(queue_.front());
      queue_.pop_front();
      seen_.push_back(request);
      client::Result result = answer_(request);
      lock.unlock();
      done(std::move(result));
      lock.lock();
      ++answered_;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Answer answer_;
  std::vector<client::Request> seen_;
  std::size_t answered_ = 0;
  std::deque<std::pair<client::Request, client::Callback>> queue_;
  std::thread worker_;
};

// The engine's steps take milliseconds: looked at often, for at most 10 s.
inline bool eventually(const std::function<bool()>& done) {
  return testing_support::eventually(done, std::chrono::seconds(10), std::chrono::milliseconds(2));
}

// One publication through `publications`; whether the engine matched it in time.
[[nodiscard]] inline bool publishMatched(Publications& publications, Alerts& alerts,
                                         std::vector<Topic> topics) {
  const auto before = alerts.figures().publications;
  publications.publish(std::move(topics));
  return eventually([&] { return alerts.figures().publications > before; });
}

}  // namespace dealfeed::alerts
