#pragma once
// What a connection holds only while it has a request: taken when the first
// bytes of one arrive, given back once it is answered, so that an idle
// connection holds little more than its socket and one timer.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/body_senders.hpp"
#include "platform/http/framing.hpp"
#include "platform/http/message.hpp"
#include "platform/http/reading.hpp"

namespace platform::http {

using Clock = std::chrono::steady_clock;

class StreamState;
struct Exchange;

// The request as it is read.
struct RequestReading {
  std::optional<RequestParser> parser;
  boost::beast::flat_buffer buffer;  // what was read beyond the parsed part
  TransferEncodingCheck transferEncoding;
  ParsedFields fields;  // lent to the Request
};

// An answer that does not stream, as it is written (a stream frames its head
// in `response` too).
struct AnswerWriting {
  WireResponse response;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::span_body<const char>>>
      serializer;
  std::shared_ptr<const std::string> body;  // keeps response's body alive while writing
  SealedSender sealed;                      // an answer whose body goes from its file
  std::string rest;                         // what a send framed by hand left, waiting for room
};

// An answer that streams: its pieces framed and being written. What is
// framed is a run of parts: bytes of `framing` (the head, chunk sizes and
// ends, pieces of the stream's own) and the writers' shared pieces, sent
// from where they are, gathered into one send.
struct StreamOutput {
  struct Part {
    SharedPiece shared;  // null: framing's bytes [begin, end)
    std::size_t begin = 0, end = 0;
    std::size_t upTo = 0;  // where it ends, counted over all the parts
  };
  std::shared_ptr<StreamState> queue;  // what its writers give
  std::string framing;
  std::vector<Part> parts;
  std::size_t next = 0;           // the first part not sent whole
  std::size_t sent = 0;           // bytes of the parts
  std::vector<std::size_t> ends;  // where each framed piece ends, the head first
  Clock::time_point endBy = Clock::time_point::max();  // once it has ended: its last write
  bool awaitingRoom = false;
  bool ending = false;   // the last of it is framed
  bool holding = false;  // the timer waits, for a stop's deadline at most
  bool cut = false;      // ended by its writer's last word: the connection closes after

  std::size_t framed() const { return parts.empty() ? 0 : parts.back().upTo; }
  void appendOwn(std::string_view bytes);
  void appendShared(SharedPiece piece);
  // Keeps only what is framed up to `at`, an end of a piece.
  void cutAt(std::size_t at);
  void clear();
  // clear(), and the room given back too: a quiet stream may stay for days.
  void release();
};

// What a connection holds while it streams an answer, in place of its
// Exchange, which goes back once the handler is done with the request: the
// stream's output and what the answer's end reports of its request.
struct StreamingAnswer {
  StreamOutput output;
  Request request;  // without its header fields: they were the parser's
  Clock::time_point received;
  unsigned status = 0;  // 0 until taken over (the Exchange counts it until then)
  Clock::time_point stopDeadline = Clock::time_point::max();  // once the server stops

  // Takes over what `x` holds of the answer; `x` then holds nothing of it.
  void takeOver(Exchange& x);
};

struct Exchange {
  RequestReading reading;
  Request request;
  Clock::time_point received;  // when its request had been read
  unsigned status = 0;         // of the answer being written
  AnswerWriting answer;
  Clock::time_point stopDeadline = Clock::time_point::max();  // once the server stops
  std::size_t lingered = 0;  // bytes read and dropped before the close
};

// From the spares this loop thread keeps, so that taking one costs no
// allocation and its buffer keeps its room.
std::unique_ptr<Exchange> takeExchange();
void giveBackExchange(std::unique_ptr<Exchange> exchange);

}  // namespace platform::http
