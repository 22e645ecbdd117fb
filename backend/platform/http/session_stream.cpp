// The session's steps that write an answer that streams: the head, then what
// its writers queue, framed, until its end.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "platform/http/framing.hpp"
#include "platform/http/session.hpp"
#include "platform/http/stream_state.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

void Session::beginStream(Response head, std::shared_ptr<StreamState> stream) {
  if (state_ != State::Handling) return stream->finish();  // closed meanwhile
  const unsigned status = head.status;
  if (status < 200 || status == 204 || status == 304) {
    stream->finish();
    return answer(std::move(head));
  }
  disarm();
  exchange_->status = status;
  WireResponse& wire = exchange_->answer.response;
  StreamOutput& s = exchange_->stream;
  close_ = head.close || !keepAlive_ || stopping_ || version_ == 10;
  try {
    frameStreamHead(head, version_, close_, wire);
    s.framed.assign(serializedHead(wire));
  } catch (const std::exception& e) {
    log::error("http: stream {} could not be written: {}", status, e.what());
    stream->finish();
    return closeNow();
  }
  wire = {};
  s.sent = 0;
  s.ends.assign(1, s.framed.size());
  s.endBy = Clock::time_point::max();
  s.cut = false;
  s.queue = std::move(stream);
  s.holding = false;
  s.ending = head_;  // a HEAD request gets the head alone
  if (head_) s.queue->finish();
  if (stopping_) s.queue->stopTaking();
  state_ = State::Streaming;
  watchPeer();
  pumpStream();
}

// Frames what the writers queued and sends it at once; only what the socket
// does not take waits for room, and the pieces that come meanwhile go out
// with it. A stream that keeps up thus costs one send per piece.
void Session::pumpStream() {
  if (state_ != State::Streaming) return;
  StreamOutput& s = exchange_->stream;
  if (s.awaitingRoom) {
    // What comes while it waits stays queued, so that the bound holds; an
    // end is taken at once, and the wait under way is its last chance.
    if (!s.ending && s.queue->closed() && takeStream()) s.endBy = timer_.expiry();
    return;
  }
  if (!s.ending && !takeStream()) return;
  while (s.sent < s.framed.size()) {
    ssize_t n = ::send(socket_.native_handle(), s.framed.data() + s.sent, s.framed.size() - s.sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      s.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      return awaitStreamRoom();
    } else if (n < 0 && errno != EINTR) {
      return closeNow();  // the client has gone
    }
  }
  s.framed.clear();
  s.ends.clear();
  s.sent = 0;
  if (s.ending) return endStream();
  // Quiet: the timer holds the connection, which only a stop bounds.
  if (!s.holding) armAt(stopping_ ? exchange_->stopDeadline : Clock::time_point::max());
  s.holding = true;
}

// Frames what the writers queued; false when the connection closed instead.
bool Session::takeStream() {
  StreamOutput& s = exchange_->stream;
  StreamState::Taken taken = s.queue->take();
  if (taken.overflowed) {
    closeNow();
    return false;
  }
  if (taken.cut) {
    // Only whole chunks go out: the part under way is finished, the rest dropped.
    auto begun = std::lower_bound(s.ends.begin(), s.ends.end(), s.sent);
    if (begun != s.ends.end()) {
      s.framed.resize(*begun);
      s.ends.erase(begun + 1, s.ends.end());
    }
    s.cut = close_ = true;
  }
  for (const std::string& piece : taken.pieces) {
    appendPiece(s.framed, piece, version_ != 10);
    s.ends.push_back(s.framed.size());
  }
  if (taken.ended) {
    s.ending = true;
    s.endBy = Clock::now() + shared_.options.sendTimeout;
    if (version_ != 10) s.framed += kLastChunk;
  }
  return true;
}

// All of it is with the kernel. A stream its writer cut off closes at once
// unless the client has sent more (a close would then reset what it has not
// read yet), rather than linger for a client that was not reading.
void Session::endStream() {
  Exchange& x = *exchange_;
  StreamOutput& s = x.stream;
  s.queue->finish();
  s.queue.reset();
  s.framed = std::string();
  s.ending = false;
  stopWatching();
  beast::error_code ec;
  if (!s.cut || socket_.available(ec) > 0 || ec) return answered();
  if (shared_.options.observer) {
    shared_.options.observer->answered(x.request, x.status, Clock::now() - x.received);
  }
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  closeNow();
}

// Each wait for room gets its own time, as for any answer; the last of a
// stream that has ended, no more than what was left when it ended.
void Session::awaitStreamRoom() {
  StreamOutput& s = exchange_->stream;
  s.awaitingRoom = true;
  s.holding = false;
  armAt(std::min({Clock::now() + shared_.options.sendTimeout, s.endBy, exchange_->stopDeadline}));
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    self->disarm();
    self->exchange_->stream.awaitingRoom = false;
    if (ec || self->closed()) return self->closeNow();
    self->pumpStream();
  });
}

// A stop ends the stream: what is queued and its end go out within stopTimeout.
void Session::haltStream() {
  Exchange& x = *exchange_;
  x.stopDeadline = Clock::now() + shared_.options.stopTimeout;
  close_ = true;
  x.stream.queue->stopTaking();
  x.stream.holding = false;
  if (timer_.expiry() > x.stopDeadline) armAt(x.stopDeadline);
  pumpStream();
}

}  // namespace platform::http
