// How what a handler gives back reaches its connection from any thread: an
// answer, the head of a stream, a stream's new pieces.

#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "platform/http/connection.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace net = boost::asio;

namespace {

// Calls `post` with the connection, for it to queue work on its loop.
// Holding the gate keeps the server, and so the event loop, alive while the
// connection is looked up and the work queued; the queue then owns it. False
// when the connection or the server has gone, and nothing was queued.
template <class Post>
bool reach(const std::shared_ptr<Gate>& gate, const std::weak_ptr<Session>& connection, Post post) {
  std::lock_guard lock(gate->mutex);
  if (!gate->open) return false;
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

}  // namespace

thread_local const Delivery* Delivery::handlingHere = nullptr;

void Delivery::deliver(Response response) {
  if (handlingHere == this) {
    // Inside the handler, on the strand: the connection is alive and the server runs.
    return raw_->answer(std::move(response));
  }
  reach(gate_, session_, [&](Session& target, std::shared_ptr<Session> self) {
    target.answerFromAfar(std::move(self), std::move(response));
  });
}

Stream Delivery::stream(Response head) {
  auto state = std::make_shared<StreamState>(session_, gate_, streamLimit_);
  if (handlingHere == this) {
    raw_->beginStream(std::move(head), state);
  } else if (!reach(gate_, session_, [&](Session& target, std::shared_ptr<Session> self) {
               target.streamFromAfar(std::move(self), std::move(head), state);
             })) {
    state->finish();  // outside the gate: its callbacks may write to other streams
  }
  return Stream(std::move(state));
}

// A stream whose connection or server has gone is over.
void StreamState::wake() {
  if (!reach(gate_, session_, [](Session& target, std::shared_ptr<Session> self) {
        target.wakeFromAfar(std::move(self));
      })) {
    finish();
  }
}

void Session::answerFromAfar(std::shared_ptr<Session> self, Response response) {
  net::post(strand(), [self = std::move(self), response = std::move(response)]() mutable {
    self->answer(std::move(response));
  });
}

void Session::streamFromAfar(std::shared_ptr<Session> self, Response head,
                             std::shared_ptr<StreamState> stream) {
  net::post(strand(),
            [self = std::move(self), head = std::move(head), stream = std::move(stream)]() mutable {
              self->beginStream(std::move(head), std::move(stream));
            });
}

void Session::wakeFromAfar(std::shared_ptr<Session> self) {
  net::post(strand(), [self = std::move(self)] { self->pumpStream(); });
}

}  // namespace platform::http
