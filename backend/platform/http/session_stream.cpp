// The session's steps that write an answer that streams: the head, then what
// its writers queue, framed, until its end.

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/container/static_vector.hpp>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "platform/http/framing.hpp"
#include "platform/http/session.hpp"
#include "platform/http/stream_state.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

namespace {

// The parts one send gathers at most (the kernel takes 1,024, Asio 64).
constexpr std::size_t kGathered = 64;

// Frames one piece: a chunk of its own on HTTP/1.1, as it is on HTTP/1.0.
// Its own bytes are copied in; a shared piece is sent from where it is.
void frame(StreamOutput& s, StreamPiece& piece, bool chunked) {
  if (chunked) {
    std::string size;
    appendChunkSize(size, piece.size());
    s.appendOwn(size);
  }
  if (piece.shared) {
    s.appendShared(std::move(piece.shared));
  } else {
    s.appendOwn(piece.own);
  }
  if (chunked) s.appendOwn("\r\n");
}

}  // namespace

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
  streaming_ = std::make_unique<StreamingAnswer>();
  StreamOutput& s = streaming_->output;
  close_ = head.close || !keepAlive_ || stopping_ || version_ == 10;
  try {
    frameStreamHead(head, version_, close_, wire);
    s.appendOwn(serializedHead(wire));
  } catch (const std::exception& e) {
    log::error("http: stream {} could not be written: {}", status, e.what());
    stream->finish();
    return closeNow();
  }
  wire = {};
  s.ends.assign(1, s.framed());
  s.queue = std::move(stream);
  s.ending = head_;  // a HEAD request gets the head alone
  if (head_) s.queue->finish();
  if (stopping_) s.queue->stopTaking();
  // Its sends gather many parts and must not wait for room.
  beast::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return closeNow();  // which finishes the stream
  state_ = State::Streaming;
  watchOn_ = true;
  watchPeer();
  // A handler that streams at once still reads its Request after this.
  if (handling_) {
    net::post(executor(), [self = shared_from_this()] { self->letGoOfExchange(); });
  } else {
    letGoOfExchange();
  }
  pumpStream();
}

// The handler is done with the request: the stream keeps the little it
// needs, and the exchange goes back with the parser, its buffer and the
// answer's serializer, unless bytes of a next request wait in that buffer.
void Session::letGoOfExchange() {
  if (state_ != State::Streaming || !exchange_ || !streaming_) return;
  streaming_->takeOver(*exchange_);
  if (exchange_->reading.buffer.size() == 0) giveBackExchange();
}

void Session::streamWoken() {
  pumpStream();
}

// Frames what the writers queued and sends it at once; only what the socket
// does not take waits for room, and the pieces that come meanwhile go out
// with it. A stream that keeps up thus costs one send per piece.
void Session::pumpStream() {
  if (state_ != State::Streaming) return;
  StreamOutput& s = streaming_->output;
  if (s.awaitingRoom) {
    // What comes while it waits stays queued, so that the bound holds; an
    // end is taken at once, and the wait under way is its last chance.
    if (!s.ending && s.queue->closed() && takeStream()) {
      s.endBy = std::min(s.endBy, timer_.expiry());
      if (s.endBy < timer_.expiry()) armAt(s.endBy);
    }
    return;
  }
  if (!s.ending && !takeStream()) return;
  while (s.sent < s.framed()) {
    boost::container::static_vector<net::const_buffer, kGathered> gathered;
    for (std::size_t i = s.next; i < s.parts.size() && gathered.size() < kGathered; ++i) {
      const StreamOutput::Part& part = s.parts[i];
      const char* bytes = part.shared ? part.shared->data() : s.framing.data();
      std::size_t begin = part.begin;
      if (i == s.next) begin += s.sent - (part.upTo - (part.end - part.begin));
      gathered.emplace_back(bytes + begin, part.end - begin);
    }
    beast::error_code ec;
    const std::size_t n = socket_.send(gathered, 0, ec);  // non-blocking, see beginStream
    if (ec == net::error::would_block || ec == net::error::try_again) return awaitStreamRoom();
    if (ec == net::error::interrupted) continue;
    if (ec) return closeNow();  // the client has gone
    s.sent += n;
    while (s.next < s.parts.size() && s.parts[s.next].upTo <= s.sent) ++s.next;
  }
  s.release();
  if (s.ending) return endStream();
  // Quiet: only a stop bounds it (the peer watch holds the connection).
  if (!s.holding && stopping_) armAt(streaming_->stopDeadline);
  s.holding = true;
}

// Frames what the writers queued; false when the connection closed instead.
bool Session::takeStream() {
  StreamOutput& s = streaming_->output;
  StreamState::Taken taken = s.queue->take();
  if (taken.overflowed) {
    closeNow();
    return false;
  }
  if (taken.cut) {
    // Only whole chunks go out: the part under way is finished, the rest dropped.
    auto begun = std::lower_bound(s.ends.begin(), s.ends.end(), s.sent);
    if (begun != s.ends.end()) {
      s.cutAt(*begun);
      s.ends.erase(begun + 1, s.ends.end());
    }
    s.cut = close_ = true;
  }
  // A piece is mostly three parts: its chunk's size, itself, the chunk's end.
  s.parts.reserve(s.parts.size() + 3 * taken.pieces.size() + 1);
  s.ends.reserve(s.ends.size() + taken.pieces.size());
  for (StreamPiece& piece : taken.pieces) {
    frame(s, piece, version_ != 10);
    s.ends.push_back(s.framed());
  }
  if (taken.ended) {
    s.ending = true;
    // A client that reads nothing would hold an ended stream's connection
    // for the whole send time; a last word has a short while.
    s.endBy =
        Clock::now() + (s.cut ? std::min(shared_.options.stalledAfter, shared_.options.sendTimeout)
                              : shared_.options.sendTimeout);
    if (version_ != 10) s.appendOwn(kLastChunk);
  }
  return true;
}

// All of it is with the kernel. A stream its writer cut off closes at once
// unless the client has sent more (a close would then reset what it has not
// read yet), rather than linger for a client that was not reading. The
// stream is released once the connection lets go: at its close, or as it
// goes on to the next request.
void Session::endStream() {
  StreamOutput& s = streaming_->output;
  s.release();
  s.ending = false;
  watchOn_ = false;
  stopWatching();
  beast::error_code ec;
  if (s.cut && socket_.available(ec) == 0 && !ec) {
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    return closeNow();
  }
  // What comes next (a request, or the lingering close) reads into an exchange.
  if (!exchange_) {
    exchange_ = takeExchange();
    exchange_->stopDeadline = streaming_->stopDeadline;
  }
  if (!close_) {
    s.queue->finish();
    countAnswer();
    streaming_.reset();
  }
  answered();
}

// Each wait for room gets its own time, as for any answer; the last of a
// stream that has ended, no more than what was left when it ended.
void Session::awaitStreamRoom() {
  StreamOutput& s = streaming_->output;
  s.awaitingRoom = true;
  s.holding = false;
  madeProgress();
  becomeDisplaceable(Displaceable::Writing);
  armAt(std::min({Clock::now() + shared_.options.sendTimeout, s.endBy, streaming_->stopDeadline}));
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    self->disarm();
    if (ec || self->closed() || !self->streaming_) return self->closeNow();
    self->streaming_->output.awaitingRoom = false;
    self->becomeDisplaceable(Displaceable::None);
    self->pumpStream();
  });
}

// A stop ends the stream: what is queued and its end go out within stopTimeout.
void Session::haltStream() {
  StreamingAnswer& a = *streaming_;
  a.stopDeadline = Clock::now() + shared_.options.stopTimeout;
  if (exchange_) exchange_->stopDeadline = a.stopDeadline;
  close_ = true;
  a.output.queue->stopTaking();
  a.output.holding = false;
  if (timer_.expiry() > a.stopDeadline) armAt(a.stopDeadline);
  pumpStream();
}

}  // namespace platform::http
