#pragma once
// How what a handler gives back reaches its connection from any thread: an
// answer, the head of a stream, a stream's new pieces.

#include <cstddef>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "platform/http/message.hpp"
#include "platform/http/server_shared.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

class Session;

// The sink of every Responder of one connection. It holds the connection
// weakly: an answer for a connection that has gone, or from after the server
// has gone, is dropped.
class Delivery final : public ResponseSink {
 public:
  Delivery(std::weak_ptr<Session> session, Session* raw, LoopExecutor loop,
           std::shared_ptr<ServerLiveness> liveness, std::size_t streamLimit)
      : session_(std::move(session)),
        raw_(raw),
        loop_(loop),
        liveness_(std::move(liveness)),
        streamLimit_(streamLimit) {}
  void deliver(Response response) override;
  Stream stream(Response head) override;

  // The delivery whose handler runs on this thread, if any: an answer given
  // inside the handler is on the connection's loop already. A delivery, not
  // a connection, because a Responder keeps its delivery alive while a
  // closed connection's address may be taken by a new one.
  static thread_local const Delivery* handlingHere;

 private:
  std::weak_ptr<Session> session_;
  Session* raw_;  // used only while its handler runs on this thread, when it is alive
  LoopExecutor loop_;
  std::shared_ptr<ServerLiveness> liveness_;
  std::size_t streamLimit_;
};

// Calls `post` with the connection, for it to queue work on its loop.
// Holding the liveness lock keeps the server, and so the event loop, alive
// while the connection is looked up and the work queued; the queue then owns
// it. False when the connection or the server has gone, and nothing was queued.
template <class Post>
bool reachSession(const std::shared_ptr<ServerLiveness>& liveness,
                  const std::weak_ptr<Session>& connection, Post post) {
  std::shared_lock lock(liveness->mutex);
  if (!liveness->alive) return false;
  auto session = connection.lock();
  if (!session) return false;
  try {
    Session& target = *session;
    post(target, std::move(session));
    return true;
  } catch (const std::exception& e) {
    log::error("http: answer dropped: {}", e.what());
    return false;
  }
}

}  // namespace platform::http
