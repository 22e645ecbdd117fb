#pragma once
// The HTTP/1.1 server: one io_context run by a thread per usable CPU, each
// connection an asynchronous task of its own on a strand. Requests of one
// connection, pipelined or not, are answered strictly in order.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/message.hpp"

namespace platform::http {

// Told what the server does, for metrics; called on server threads, so it
// must be cheap and thread-safe.
class ServerObserver {
 public:
  virtual void connectionOpened() = 0;
  virtual void connectionClosed() = 0;
  // An answer went out (or failed to): the request it answered (empty when
  // none could be read), its status, and the time from the whole request
  // having been read to the answer having been written.
  virtual void answered(const Request& request, unsigned status,
                        std::chrono::nanoseconds elapsed) = 0;

 protected:
  ~ServerObserver() = default;
};

struct ServerOptions {
  // Time for a request header to arrive whole (and for its body after it).
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(60)};
  // Time a persistent connection may sit idle between requests.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(75)};
  std::uint32_t headerLimit = 16 * 1024;  // larger headers are answered 431
  std::uint64_t bodyLimit = 1024 * 1024;  // larger bodies are answered 413
  unsigned threads = 0;                   // 0: one per CPU this process may run on
  ServerObserver* observer = nullptr;     // outlives the server
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on TCP at "host:port"; an empty host means every local address,
  // IPv4 and IPv6. The port is a decimal number or a service name; an empty
  // port or 0 lets the system choose. Returns the error's text on failure.
  std::optional<std::string> listen(std::string_view address);

  // The port actually bound, once listening.
  std::uint16_t port() const;

  // Serves until stop() or a fatal error; returns the error's text, or
  // nothing after stop().
  std::optional<std::string> serve();

  // Safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The number of CPUs this process may run on (affinity mask), at least 1.
unsigned usableCpus();

}  // namespace platform::http
