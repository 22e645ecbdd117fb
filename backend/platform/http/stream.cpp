// Answers that stream: the queue a stream's writers fill from any thread,
// and how its connection frames and writes what they queued.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "platform/http/connection.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

bool StreamState::write(std::string piece) {
  return put(std::move(piece), true) == Offered::Queued;
}

Offered StreamState::offer(std::string piece) {
  return put(std::move(piece), false);
}

Offered StreamState::put(std::string piece, bool endIfFull) {
  Offered offered = Offered::Queued;
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return Offered::Ended;
    if (piece.empty()) return Offered::Queued;
    if (queued_ + piece.size() <= limit_) {
      queued_ += piece.size();
      queue_.push_back(std::move(piece));
    } else if (!endIfFull) {
      return Offered::Full;
    } else {
      // The client does not read what it was sent: its connection is closed.
      ended_ = overflowed_ = true;
      queue_.clear();
      queued_ = 0;
      offered = Offered::Ended;
    }
    // An end is told even to a connection that has yet to look: one that
    // waits for room looks only for an end.
    tell = !std::exchange(woken_, true) || ended_;
  }
  if (tell) wake();
  return offered;
}

void StreamState::close() {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = woken_ = true;
  }
  wake();
}

void StreamState::end(std::string lastPiece) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = cut_ = true;
    queue_.clear();
    queued_ = lastPiece.size();
    if (!lastPiece.empty()) queue_.push_back(std::move(lastPiece));
    woken_ = true;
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
  taken.cut = std::exchange(cut_, false);
  woken_ = false;
  return taken;
}

void StreamState::stopTaking() {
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
  x.ends.assign(1, x.out.size());
  x.endBy = Clock::time_point::max();
  x.cut = false;
  x.stream = std::move(stream);
  x.holding = false;
  x.ending = head_;  // a HEAD request gets the head alone
  if (head_) x.stream->finish();
  if (stopping_) x.stream->stopTaking();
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
  if (x.writing) {
    // What comes while it waits stays queued, so that the bound holds; an
    // end is taken at once, and the wait under way is its last chance.
    if (!x.ending && x.stream->closed() && takeStream()) x.endBy = timer_.expiry();
    return;
  }
  if (!x.ending && !takeStream()) return;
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
  x.ends.clear();
  x.outSent = 0;
  if (x.ending) return endStream();
  // Quiet: the timer holds the connection, which only a stop bounds.
  if (!x.holding) armAt(stopping_ ? x.stopDeadline : Clock::time_point::max());
  x.holding = true;
}

// Frames what the writers queued; false when the connection closed instead.
bool Session::takeStream() {
  Exchange& x = *exchange_;
  StreamState::Taken taken = x.stream->take();
  if (taken.overflowed) {
    closeNow();
    return false;
  }
  if (taken.cut) {
    // Only whole chunks go out: the part under way is finished, the rest dropped.
    auto begun = std::lower_bound(x.ends.begin(), x.ends.end(), x.outSent);
    if (begun != x.ends.end()) {
      x.out.resize(*begun);
      x.ends.erase(begun + 1, x.ends.end());
    }
    x.cut = close_ = true;
  }
  for (const std::string& piece : taken.pieces) {
    appendPiece(x.out, piece, version_ != 10);
    x.ends.push_back(x.out.size());
  }
  if (taken.ended) {
    x.ending = true;
    x.endBy = Clock::now() + core_.options.sendTimeout;
    if (version_ != 10) x.out += kLastChunk;
  }
  return true;
}

// All of it is with the kernel. A stream its writer cut off closes at once
// unless the client has sent more (a close would then reset what it has not
// read yet), rather than linger for a client that was not reading.
void Session::endStream() {
  Exchange& x = *exchange_;
  x.stream->finish();
  x.stream.reset();
  x.out = std::string();
  x.ending = false;
  stopWatching();
  beast::error_code ec;
  if (!x.cut || socket_.available(ec) > 0 || ec) return answered();
  if (core_.options.observer) {
    core_.options.observer->answered(x.request, x.status, Clock::now() - x.received);
  }
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  closeNow();
}

// Each wait for room gets its own time, as for any answer; the last of a
// stream that has ended, no more than what was left when it ended.
void Session::awaitStreamRoom() {
  Exchange& x = *exchange_;
  x.writing = true;
  x.holding = false;
  armAt(std::min({Clock::now() + core_.options.sendTimeout, x.endBy, x.stopDeadline}));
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
  x.stream->stopTaking();
  x.holding = false;
  if (timer_.expiry() > x.stopDeadline) armAt(x.stopDeadline);
  pumpStream();
}

}  // namespace platform::http
