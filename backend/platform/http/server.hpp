#pragma once
// The HTTP/1.1 server: one event loop per usable CPU, each on a thread of its
// own, each connection an asynchronous task of its own on one loop. Requests of one
// connection, pipelined or not, are answered strictly in order; the next one
// is read only once the answer before it has been written.

#include <chrono>
#include <cstddef>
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
  // A connection closed as it was accepted: at the cap, every one held busy.
  virtual void connectionRefused() = 0;
  // An answer went out (or failed to): called once for every answer begun,
  // when it ends, however it ends (written whole, the client gone, a write
  // that failed or timed out, a stream cut off): the request it answered
  // (empty when none could be read), its status, and the time from the whole
  // request having been read to the answer's end (for a stream, the stream's).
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
  // Time each write of an answer may take to make progress; a client that
  // reads nothing for this long is closed.
  std::chrono::milliseconds sendTimeout{std::chrono::seconds(60)};
  // After an answer that ends the connection, what the client still sends is
  // read and dropped for this long or this many bytes, so that the answer is
  // not wiped by a reset.
  std::chrono::milliseconds lingerTime{std::chrono::seconds(1)};
  std::size_t lingerLimit = 256 * 1024;
  // Time a handler's answer may take to come (longer than any upstream
  // fetch it may wait for); past it the connection is closed.
  std::chrono::milliseconds answerTimeout{std::chrono::seconds(60)};
  // How long stop() lets answers under way finish before it drops them.
  std::chrono::milliseconds stopTimeout{std::chrono::seconds(5)};
  std::uint32_t headerLimit = 16 * 1024;  // larger headers are answered 431
  std::uint64_t bodyLimit =
      1024 * 1024;  // larger bodies are answered 413; bodies are read and dropped
  // Bytes an answer that streams may have queued and not yet sent; past
  // them, its client is taken to have stopped reading, and the stream ends.
  std::size_t streamQueueLimit = 64 * 1024;
  // At the connection cap, a connection whose answer has made no progress
  // for this long (its client reads nothing) may be displaced, after those
  // without a whole request and the idle ones. Also the most a stream ended
  // by its writer's end() has to get its last piece out.
  std::chrono::milliseconds stalledAfter{std::chrono::seconds(5)};
  // Bytes of answer bodies that are their answers' own (see Response::body)
  // held, service-wide, for connections that have not sent them yet; past
  // them, the holder whose write has made no progress for longest is closed.
  std::size_t privateBodyLimit = 64 * 1024 * 1024;
  unsigned threads = 0;  // 0: one per CPU this process may run on (sys::usableCpus)
  // Past this many connections, a new one takes the place of the oldest that
  // has not sent a whole request, or else of the oldest idle one, or else of
  // the one whose answer has stalled longest (past stalledAfter); when every
  // one is busy with a request, it is closed as soon as it is accepted.
  // 0: the open file limit less a reserve for everything else the process opens.
  std::size_t maxConnections = 0;
  ServerObserver* observer = nullptr;  // outlives the server
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Stops the server and waits until serve() has returned. Answers that
  // arrive afterwards are dropped.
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
  // nothing after stop(). Called once, from one thread.
  std::optional<std::string> serve();

  // An orderly stop, safe from any thread and more than once: accepts no more
  // connections, closes those waiting for a request, lets answers under way
  // finish within stopTimeout and drops the rest, ends every stream (what is
  // queued and its end within stopTimeout); serve() returns once every
  // connection is gone.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The connection cap when none is set: RLIMIT_NOFILE less a reserve of a
// quarter of it (at most 256) for upstream transfers, files and the rest, and
// less the descriptors the loop threads' page pipes may hold.
std::size_t defaultMaxConnections();

}  // namespace platform::http
