#pragma once
// Runs the real service binary in a temporary working directory, with a
// chosen environment and .env file, and reads its standard error.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "raw_client.hpp"

namespace testing_support {

// One request ("GET /path") to 127.0.0.1:`port` on a connection of its own,
// asking to close, and its answer: status 0 when none came. The server closes
// after its answer; `quiet` bounds only the wait on one that does not.
RawResponse requestOnce(std::uint16_t port, const std::string& requestLine,
                        std::chrono::milliseconds quiet = std::chrono::seconds(30));

// Every wait here is a deadline, not a measure: generous, so that a slow
// machine (sanitizers, two CPUs, other tests beside) only makes a test slower.
class Service {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Options {
    // Variables set for the child; HTTP_PORT, NO_COLOR, TZ and the two
    // upstream addresses are removed from the inherited environment first. A
    // nullopt value leaves it unset. Upstream addresses not given point at a
    // local port where nothing listens.
    Env env;
    std::optional<std::string> dotenv;  // contents of .env, if any
    // The test build of the binary, which reads the DEALFEED_TEST_* knobs.
    bool testKnobs = false;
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
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
  pid_t pid() const { return pid_; }
  void releaseStderr() { held_ = false; }

  // Everything written to standard error so far.
  const std::string& log();
  // True when a sanitizer has reported in the log so far.
  bool sanitizerReported();

  // The exit status once the process has ended by itself within `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // A TCP port the process listens on (found through /proc), once it does;
  // not one of this process's own, which the child holds until it has exec'd.
  std::optional<std::uint16_t> listeningPort(
      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // True once the process listens on `port`; false when it did not in time.
  bool listensOn(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // How many descriptors the process holds open now.
  std::size_t descriptors() const;

 private:
  void drain(int waitMs);

  pid_t pid_ = -1;
  int stderr_ = -1;
  std::string dir_;
  std::string log_;
  std::optional<int> status_;
  bool held_ = false;
};

// What most process tests run: the service on a free port of its own
// (HTTP_PORT), logging without colours, and spoken to one request per
// connection. The options' env adds to that or overrides it.
class ServiceOnPort : public Service {
 public:
  explicit ServiceOnPort(Options options = {},
                         std::optional<unsigned long> fileLimit = std::nullopt)
      : ServiceOnPort(freePort(), std::move(options), fileLimit) {}

  std::uint16_t port() const { return port_; }
  // True once it listens on its port; false when it did not within `timeout`.
  bool listening(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return listensOn(port_, timeout);
  }

  // One request ("GET /path") on a connection of its own, asking to close,
  // and its answer: status 0 when none came.
  RawResponse request(const std::string& requestLine) { return requestOnce(port_, requestLine); }
  RawResponse get(const std::string& target) { return request("GET " + target); }

  // The server's event loops make their descriptors with their first
  // connection, and connections are dealt to them in turn: after this, each
  // loop has had one, and descriptors counted next are the baseline. True
  // when every request of it was answered 200.
  bool warmUp();

 private:
  ServiceOnPort(std::uint16_t port, Options options, std::optional<unsigned long> fileLimit);

  std::uint16_t port_;
};

// Raises this process's soft limit of open files to its hard limit: for tests
// whose clients outnumber what the service may open.
void raiseOwnFileLimit();

}  // namespace testing_support
