#pragma once
// Runs the real service binary in a temporary working directory, with a
// chosen environment and .env file, and reads its standard error.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

class Service {
 public:
  struct Options {
    // Variables set for the child; HTTP_PORT, NO_COLOR, TZ and the two
    // upstream addresses are removed from the inherited environment first. A
    // nullopt value leaves it unset. Upstream addresses not given point at a
    // local port where nothing listens.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> dotenv;  // contents of .env, if any
    // Standard error is left unread until releaseStderr(): a stalled reader.
    bool holdStderr = false;
  };

  explicit Service(const Options& options) : Service(options, std::nullopt) {}
  // With the child's RLIMIT_NOFILE, soft and hard, set to `fileLimit`.
  Service(const Options& options, std::optional<unsigned long> fileLimit);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Waits until standard error holds `text`; true when it appeared in time.
  bool waitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }
  void releaseStderr() { held_ = false; }

  // Everything written to standard error so far.
  const std::string& log();

  // The exit status once the process has ended by itself within `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A TCP port the process listens on (found through /proc), once it does.
  std::optional<std::uint16_t> listeningPort(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void drain(int waitMs);

  pid_t pid_ = -1;
  int stderr_ = -1;
  std::string dir_;
  std::string log_;
  std::optional<int> status_;
  bool held_ = false;
};

}  // namespace testing_support
