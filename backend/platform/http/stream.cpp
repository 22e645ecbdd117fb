// Answers that stream: the queue a stream's writers fill from any thread,
// and how its connection frames and writes what they queued.

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <utility>

#include "platform/http/connection.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;

bool StreamState::write(std::string piece) {
  bool accepted = true, tell = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    if (piece.empty()) return true;
    if (queued_ + piece.size() > limit_) {
      // The client does not read what it was sent: its connection is closed.
      ended_ = overflowed_ = true;
      queue_.clear();
      queued_ = 0;
      accepted = false;
      tell = true;
    } else {
      queued_ += piece.size();
      queue_.push_back(std::move(piece));
      tell = !std::exchange(woken_, true);
    }
  }
  if (tell) wake();
  return accepted;
}

void StreamState::close() {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    if (std::exchange(woken_, true)) return;  // the connection has yet to look
  }
  wake();
}

bool StreamState::closed() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void StreamState::onClosed(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_) return callbacks_.push_back(std::move(callback));
  }
  callback();
}

StreamState::Taken StreamState::take() {
  std::lock_guard lock(mutex_);
  Taken taken;
  taken.pieces.swap(queue_);
  queued_ = 0;
  taken.ended = ended_;
  taken.overflowed = overflowed_;
  woken_ = false;
  return taken;
}

void StreamState::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

void StreamState::finish() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = ended_ = true;
    queue_.clear();
    callbacks.swap(callbacks_);
  }
  for (auto& callback : callbacks) {
    try {
      callback();
    } catch (const std::exception& e) {
      log::error("http: a stream's closing callback failed: {}", e.what());
    } catch (...) {
      log::error("http: a stream's closing callback failed");
    }
  }
}

// As Delivery::deliver: the gate keeps the event loop alive while the pump
// is queued. A stream whose connection or server is gone is over.
void StreamState::wake() {
  {
    std::lock_guard lock(gate_->mutex);
    if (gate_->open) {
      if (auto session = session_.lock()) {
        try {
          Session& target = *session;
          return target.wakeFromAfar(std::move(session));
        } catch (const std::exception& e) {
          log::error("http: stream dropped: {}", e.what());
        }
      }
    }
  }
  finish();
}

Stream Delivery::stream(Response head) {
  auto state = std::make_shared<StreamState>(session_, gate_, streamLimit_);
  if (handlingHere == this) {
    raw_->beginStream(std::move(head), state);
    return Stream(std::move(state));
  }
  {
    std::lock_guard lock(gate_->mutex);
    if (gate_->open) {
      if (auto session = session_.lock()) {
        try {
          Session& target = *session;
          target.streamFromAfar(std::move(session), std::move(head), state);
          return Stream(std::move(state));
        } catch (const std::exception& e) {
          log::error("http: stream dropped: {}", e.what());
        }
      }
    }
  }
  state->finish();
  return Stream(std::move(state));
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

void Session::beginStream(Response head, std::shared_ptr<StreamState> stream) {
  if (state_ != State::Handling) return stream->finish();  // closed meanwhile
  const unsigned status = head.status;
  if (status < 200 || status == 204 || status == 304) {
    stream->finish();
    return answer(std::move(head));
  }
  disarm();
  Exchange& x = *exchange_;
  x.status = status;
  close_ = head.close || !keepAlive_ || stopping_ || version_ == 10;
  try {
    frameStreamHead(head, version_, close_, x.response);
    x.out.assign(serializedHead(x.response));
  } catch (const std::exception& e) {
    log::error("http: stream {} could not be written: {}", status, e.what());
    stream->finish();
    return closeNow();
  }
  x.response = {};
  x.outSent = 0;
  x.stream = std::move(stream);
  x.ending = head_;  // a HEAD request gets the head alone
  if (head_) x.stream->finish();
  if (stopping_) x.stream->end();
  state_ = State::Streaming;
  watchPeer();
  pumpStream();
}

// Frames what the writers queued and writes it, one write at a time; the
// pieces that come meanwhile go out together with the next.
void Session::pumpStream() {
  if (state_ != State::Streaming) return;
  Exchange& x = *exchange_;
  if (x.writing) return;
  if (!x.ending) {
    StreamState::Taken taken = x.stream->take();
    if (taken.overflowed) return closeNow();
    for (const std::string& piece : taken.pieces) appendPiece(x.out, piece, version_ != 10);
    if (taken.ended) {
      x.ending = true;
      if (version_ != 10) x.out += kLastChunk;
    }
  }
  if (x.outSent < x.out.size()) return writeStream();
  if (x.ending) {
    x.stream->finish();
    x.stream.reset();
    x.out = std::string();
    x.ending = false;
    stopWatching();
    return answered();
  }
  // Quiet: the timer holds the connection, which only a stop bounds.
  armAt(stopping_ ? x.stopDeadline : Clock::time_point::max());
}

// Each write gets its own time to make progress, as for any answer.
void Session::writeStream() {
  Exchange& x = *exchange_;
  x.writing = true;
  arm(core_.options.sendTimeout);
  socket_.async_write_some(net::buffer(x.out.data() + x.outSent, x.out.size() - x.outSent),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->disarm();
                             Exchange& x = *self->exchange_;
                             x.writing = false;
                             if (ec || self->closed()) return self->closeNow();
                             x.outSent += n;
                             if (x.outSent == x.out.size()) {
                               x.out.clear();
                               x.outSent = 0;
                             }
                             self->pumpStream();
                           });
}

// A stop ends the stream: what is queued and its end go out within stopTimeout.
void Session::haltStream() {
  Exchange& x = *exchange_;
  x.stopDeadline = Clock::now() + core_.options.stopTimeout;
  close_ = true;
  x.stream->end();
  if (timer_.expiry() > x.stopDeadline) armAt(x.stopDeadline);
  pumpStream();
}

}  // namespace platform::http
