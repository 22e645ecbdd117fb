#pragma once
// file:// URLs read from this machine, every other URL passed on: so that a
// rules document installed beside the service needs no web server.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/client/client.hpp"

namespace platform::client {

// A Fetcher that answers file:///absolute/path itself, on a thread of its own
// made with the first such request, and hands every other URL to `inner`. A
// regular file read whole is a Complete 200; one past `maxBytes` is
// Incomplete with its first `maxBytes`; a missing or unreadable one (or a
// folder, a pipe, a device) is NoAnswer with the system's reason.
class FileFetcher final : public platform::client::Fetcher {
 public:
  explicit FileFetcher(platform::client::Fetcher& inner,
                       std::size_t maxBytes = platform::client::Options{}.maxBodyBytes)
      : inner_(inner), maxBytes_(maxBytes) {}
  // Answers the reads still queued, then ends the thread.
  ~FileFetcher() override;
  FileFetcher(const FileFetcher&) = delete;
  FileFetcher& operator=(const FileFetcher&) = delete;

  void get(std::string url, platform::client::Callback done) override;

 private:
  void run();

  platform::client::Fetcher& inner_;
  const std::size_t maxBytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, platform::client::Callback>> queue_;
  bool stopping_ = false;
  std::thread reader_;
};

// What reading the file that `url` names gives, as FileFetcher answers it.
platform::client::Result readFileURL(std::string_view url, std::size_t maxBytes);

}  // namespace platform::client
