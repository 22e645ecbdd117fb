// Answers that stream: the queue a stream's writers fill from any thread,
// and how its connection frames and writes what they queued.

#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "platform/http/connection.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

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
  x.holding = false;
  x.ending = head_;  // a HEAD request gets the head alone
  if (head_) x.stream->finish();
  if (stopping_) x.stream->end();
  state_ = State::Streaming;
  watchPeer();
  pumpStream();
}

// Frames what the writers queued and sends it at once; only what the socket
// does not take waits for room, and the pieces that come meanwhile go out
// with it. A stream that keeps up thus costs one send per piece.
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
  while (x.outSent < x.out.size()) {
    ssize_t n = ::send(socket_.native_handle(), x.out.data() + x.outSent, x.out.size() - x.outSent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      x.outSent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      return awaitStreamRoom();
    } else if (n < 0 && errno != EINTR) {
      return closeNow();  // the client has gone
    }
  }
  x.out.clear();
  x.outSent = 0;
  if (x.ending) {
    x.stream->finish();
    x.stream.reset();
    x.out = std::string();
    x.ending = false;
    stopWatching();
    return answered();
  }
  // Quiet: the timer holds the connection, which only a stop bounds.
  if (!x.holding) armAt(stopping_ ? x.stopDeadline : Clock::time_point::max());
  x.holding = true;
}

// Each wait for room gets its own time, as for any answer.
void Session::awaitStreamRoom() {
  Exchange& x = *exchange_;
  x.writing = true;
  x.holding = false;
  arm(core_.options.sendTimeout);
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    self->disarm();
    self->exchange_->writing = false;
    if (ec || self->closed()) return self->closeNow();
    self->pumpStream();
  });
}

// A stop ends the stream: what is queued and its end go out within stopTimeout.
void Session::haltStream() {
  Exchange& x = *exchange_;
  x.stopDeadline = Clock::now() + core_.options.stopTimeout;
  close_ = true;
  x.stream->end();
  x.holding = false;
  if (timer_.expiry() > x.stopDeadline) armAt(x.stopDeadline);
  pumpStream();
}

}  // namespace platform::http
