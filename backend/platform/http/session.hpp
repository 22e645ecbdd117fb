#pragma once
// What the server and its connections share, and how a connection is
// started: the session itself is private to session.cpp.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "platform/http/message.hpp"
#include "platform/http/server.hpp"

namespace platform::http {

// Whether the server still takes answers. Every connection's delivery shares
// it, so an answer that comes after the server is gone finds it shut and
// touches nothing of the server.
struct Gate {
  std::mutex mutex;
  bool open = true;
};

// A connection's executor: the event loop it was given, which one thread
// runs, so it orders the connection's work as a strand would, at no cost.
using Strand = boost::asio::io_context::executor_type;
// A connection's socket, bound to its loop.
using Socket = boost::asio::ip::tcp::socket::rebind_executor<Strand>::other;

class Session;

// What the connections share with the server; it outlives all of them.
struct Core {
  Core(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {}

  using Roll = std::list<std::weak_ptr<Session>>;
  // Adds a new connection to the roll that stopAll() reads; false once stopping.
  bool enlist(const std::shared_ptr<Session>& session, Roll::iterator& where);
  void discharge(Roll::iterator where);
  // Takes no more connections and stops every one on the roll (Session's halt).
  void stopAll();

  Handler handler;
  ServerOptions options;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::mutex mutex;
  bool stopping = false;
  Roll sessions;
  std::atomic<std::size_t> live{0};  // sessions in existence, each holding its socket
};

// Serves `socket` on its loop until the connection ends.
void startSession(Socket&& socket, Core& core);

}  // namespace platform::http
