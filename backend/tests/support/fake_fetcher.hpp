#pragma once
// A Fetcher that answers from a table, on a thread of its own, and records
// what was asked: app logic tested without sockets.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/client/client.hpp"

namespace testing_support {

class FakeFetcher : public platform::client::Fetcher {
 public:
  using Result = platform::client::Result;

  FakeFetcher() : worker_([this] { run(); }) {}
  ~FakeFetcher() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  // The answer for `url`; a URL with no answer set gets NoAnswer "not in the table".
  void answer(const std::string& url, Result result) {
    std::lock_guard lock(mutex_);
    table_[url] = std::move(result);
  }
  static Result complete(std::string body, unsigned status = 200, std::string reason = "OK") {
    Result r;
    r.kind = Result::Kind::Complete;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    return r;
  }
  static Result noAnswer(std::string error) {
    Result r;
    r.error = std::move(error);
    return r;
  }
  static Result incomplete(std::string partialBody, std::string error, unsigned status = 200) {
    Result r;
    r.kind = Result::Kind::Incomplete;
    r.status = status;
    r.body = std::move(partialBody);
    r.error = std::move(error);
    return r;
  }

  // Every URL asked for, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void get(std::string url, platform::client::Callback done) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(url);
    queue_.emplace_back(std::move(url), std::move(done));
    wake_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [url, done] = std::move(queue_.front());
      queue_.pop_front();
      auto it = table_.find(url);
      Result result = it != table_.end() ? it->second : noAnswer("not in the table");
      lock.unlock();
      done(std::move(result));
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Result> table_;
  std::vector<std::string> requests_;
  std::deque<std::pair<std::string, platform::client::Callback>> queue_;
  std::thread worker_;
};

}  // namespace testing_support
