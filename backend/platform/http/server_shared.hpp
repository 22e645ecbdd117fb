#pragma once
// What the server and its sessions share: the handler and options, whether
// the server is still alive, and the list of live connections that a stop
// and the connection cap reach.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/http/message.hpp"
#include "platform/http/server.hpp"

namespace platform::http {

// Whether the server is still alive and takes answers. Every connection's
// delivery shares it, so an answer that comes after the server is gone finds
// it dead and touches nothing of the server.
// Shared by the many threads that answer at once (every lane of the client),
// taken alone only by the server's end.
struct ServerLiveness {
  std::shared_mutex mutex;
  bool alive = true;
};

// A connection's executor: the event loop it was given, which one thread
// runs, so it orders the connection's work as a strand would, at no cost.
using LoopExecutor = boost::asio::io_context::executor_type;
// A connection's socket, bound to its loop.
using Socket = boost::asio::ip::tcp::socket::rebind_executor<LoopExecutor>::other;

class Session;

// The live connections, oldest first.
class Connections {
 public:
  // The plain pointer is read under the mutex only, which a session takes
  // to be removed before it goes.
  struct Entry {
    std::weak_ptr<Session> session;
    Session* raw;
  };
  using Position = std::list<Entry>::iterator;

  // Nothing once stopping.
  std::optional<Position> add(const std::shared_ptr<Session>& session);
  void remove(Position where);
  // Takes no more connections and stops every one listed (Session's halt).
  void stopAll();
  // At the cap: closes the oldest connection that has not sent a whole
  // request yet, or else the oldest idle one, or else the one whose answer
  // has made no progress for longest, if that is `stalledAfter` or more;
  // false when every one is busy.
  bool displaceOne(std::chrono::steady_clock::duration stalledAfter);
  // Past the bound on private bodies (`held` of `limit`): closes the holders
  // whose writes have made no progress for longest, `except` the caller,
  // until `held` is within it or no other holds any.
  void closeSlowestHolders(const Session* except, std::atomic<std::size_t>& held,
                           std::size_t limit);

 private:
  std::mutex mutex_;
  bool stopping_ = false;
  std::list<Entry> entries_;
};

// It outlives every session.
struct ServerShared {
  ServerShared(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {}

  Handler handler;
  ServerOptions options;
  std::shared_ptr<ServerLiveness> liveness = std::make_shared<ServerLiveness>();
  Connections connections;
  std::atomic<std::size_t> sessions{0};  // in existence, each holding its socket
  // Bytes of the private bodies of answers under way (privateBodyLimit).
  std::atomic<std::size_t> privateBodies{0};
};

}  // namespace platform::http
