#pragma once
// Debian's nginx in front of three replicas on loopback, configured by the
// files of deploy/nginx with only the addresses and paths changed, in a
// folder of its own, in the foreground.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace testing_support {

class FrontProxy {
 public:
  static constexpr const char* kNginx = "/usr/sbin/nginx";
  static bool installed();

  struct Options {
    std::filesystem::path deployDir;          // the checkout's deploy/nginx
    std::array<std::uint16_t, 3> replicas{};  // their loopback ports
    int workers = 1;
    int connections = 256;
  };
  // Starts nginx and waits (30 s at most) until it listens; std::runtime_error
  // with its log when it does not.
  explicit FrontProxy(const Options& options);
  // Stops it and removes its folder.
  ~FrontProxy();
  FrontProxy(const FrontProxy&) = delete;
  FrontProxy& operator=(const FrontProxy&) = delete;

  std::uint16_t port() const { return port_; }
  bool running();
  std::string log() const;

 private:
  void stop();

  std::filesystem::path prefix_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_support
