#pragma once
// What a handler sees of a request and gives back as an answer. Kept free of
// Beast and Asio so that handlers and their tests need neither.

#include <boost/container/small_vector.hpp>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::http {

class SealedBody;

// The request header fields as the server parsed them, lent to a Request
// so that reading a field costs no copy.
class FieldSource {
 public:
  // The value of the first field called `name` (letter case ignored).
  virtual std::optional<std::string_view> find(std::string_view name) const = 0;
  // Every field, in the order received.
  virtual void copyTo(std::vector<std::pair<std::string, std::string>>& out) const = 0;

 protected:
  ~FieldSource() = default;
};

// The header fields of a request: lent by the server while the handler
// runs, owned by every copy (a copy may outlive the loan).
class RequestFields {
 public:
  RequestFields() = default;
  RequestFields(const RequestFields& other) { takeFrom(other); }
  RequestFields& operator=(const RequestFields& other);
  ~RequestFields() = default;

  std::optional<std::string_view> find(std::string_view name) const;
  void add(std::string name, std::string value);
  void lend(const FieldSource* source) { lent_ = source; }

 private:
  void takeFrom(const RequestFields& other);

  const FieldSource* lent_ = nullptr;
  std::vector<std::pair<std::string, std::string>> owned_;
};

// A request as a handler sees it. It belongs to the connection and is valid
// only while the handler runs: a handler that answers later copies what it
// needs (the whole Request, if it likes) before it returns. A copy or a
// moved-to Request owns its header fields.
struct Request {
  std::string method;     // as sent, letter case kept
  std::string target;     // as sent
  bool asterisk = false;  // the target was "*"
  std::string origin;     // "scheme://authority" of an absolute-form target, else empty
  std::string rawPath;    // the path as sent, still percent-encoded
  std::string path;       // the percent-decoded path
  std::string query;      // without the "?"
  bool hasQuery = false;
  unsigned version = 11;                                    // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> params;  // route variables
  RequestFields fields;

  // The route variable `name`, or the empty text.
  std::string_view param(std::string_view name) const;

  // The value of the first header field called `name` (letter case ignored),
  // or nullopt when the request has none.
  std::optional<std::string_view> header(std::string_view name) const { return fields.find(name); }
  // Adds a header field, as a test or a client building a request would.
  void addHeader(std::string name, std::string value) {
    fields.add(std::move(name), std::move(value));
  }
};

// Text fixed at compile time, such as a string literal: kept by reference,
// so setting a header from it costs no copy. The consteval constructor turns
// anything that is not a constant into a compile error.
struct Literal {
  template <std::size_t N>
  consteval Literal(const char (&text)[N]) : view(text, N - 1) {}
  std::string_view view;
};

// Text that lives in the same immutable object as the answer's body, and so
// for as long as the body does (a published snapshot's entity tag): kept by
// reference like a literal. Only for values that the body's owner holds.
struct Borrowed {
  std::string_view view;
};

class Header {
 public:
  Header(Literal name, Literal value) : name_(name.view), literal_(value.view) {}
  Header(Literal name, Borrowed value) : name_(name.view), literal_(value.view) {}
  Header(Literal name, std::string value)
      : name_(name.view), owned_(std::move(value)), isOwned_(true) {}

  std::string_view name() const { return name_; }
  std::string_view value() const { return isOwned_ ? std::string_view(owned_) : literal_; }

 private:
  std::string_view name_;
  std::string_view literal_;
  std::string owned_;
  bool isOwned_ = false;
};

struct Response {
  Response() = default;
  explicit Response(unsigned code, bool closeAfter = false) : status(code), close(closeAfter) {}

  unsigned status = 200;
  // Answers carry few headers (a list answer six, eight with CORS); keeping
  // them inline spares an allocation per answer.
  boost::container::small_vector<Header, 8> headers;
  // Null: no body. A body that nothing else holds when the server takes it
  // is this answer's own and counts against ServerOptions::privateBodyLimit
  // while it is sent; one that others hold too (a published entity's bytes)
  // costs nothing more per answer.
  std::shared_ptr<const std::string> body;
  // Optionally the same bytes as `body` in a sealed memory file, which the
  // server then sends without copying them.
  std::shared_ptr<const SealedBody> sealed;
  bool close = false;  // close the connection afterwards

  // Sets header `name`, replacing any earlier value (names compare ignoring case).
  void setHeader(Literal name, Literal value);
  // `value` must stay valid for as long as `body` does.
  void setHeader(Literal name, Borrowed value);
  // Only for a std::string, so that literals take the copy-free form above.
  template <class S>
  requires std::same_as<std::remove_cvref_t<S>, std::string>
  void setHeader(Literal name, S&& value) { setOwnedHeader(name, std::forward<S>(value)); }
  // The value of header `name`, or nullopt when it is not set.
  std::optional<std::string_view> header(std::string_view name) const;

 private:
  void setOwnedHeader(Literal name, std::string value);
  Header* find(std::string_view name);
};

// What became of a piece offered to a stream (Stream::offer).
enum class Offered : unsigned char { Queued, Full, Ended };

// A piece that many streams send as it is (an event for every subscriber):
// each queues the same bytes, none copies them.
using SharedPiece = std::shared_ptr<const std::string>;

// The server's side of a Stream.
class StreamChannel {
 public:
  virtual ~StreamChannel() = default;
  virtual bool write(std::string piece) = 0;
  virtual bool write(SharedPiece piece) { return write(std::string(*piece)); }
  // A channel without a bound of its own is never full.
  virtual Offered offer(std::string piece) {
    return write(std::move(piece)) ? Offered::Queued : Offered::Ended;
  }
  virtual Offered offer(SharedPiece piece) {
    return write(std::move(piece)) ? Offered::Queued : Offered::Ended;
  }
  virtual void close() = 0;
  virtual void end(std::string lastPiece) {
    write(std::move(lastPiece));
    close();
  }
  virtual void end(SharedPiece lastPiece) {
    write(std::move(lastPiece));
    close();
  }
  virtual bool closed() const = 0;
  virtual bool released() const { return closed(); }
  virtual void onClosed(std::function<void()> callback) = 0;
};

// The writer's end of an answer that streams (Responder::stream): pieces
// written over time, from any thread, each sent to the client as it comes
// (server-sent events and the like). Nothing here waits: the server keeps a
// bounded queue per stream, and a client that does not read past that bound
// has its stream closed. Dropping the last handle closes the stream.
class Stream {
 public:
  Stream() = default;  // a stream that has ended
  explicit Stream(std::shared_ptr<StreamChannel> channel) : channel_(std::move(channel)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Queues `piece` for the client; false once the stream has ended: the
  // client has gone, did not read its queue away in time, a write of it
  // timed out, the server stops, or close() was called.
  bool write(std::string piece);
  // The same piece for many streams: queued as it is, never copied; its
  // bytes count against this stream's bound like any other.
  bool write(SharedPiece piece);
  // As write(), except that a piece past the bound is refused (Full) and
  // the stream stays open, for the writer to end it with a last word.
  Offered offer(std::string piece);
  Offered offer(SharedPiece piece);
  // Ends the stream once what is queued has been sent.
  void close();
  // Ends the stream at once with `lastPiece`, sent past the bound: what is
  // queued and not yet begun is dropped (a piece partly sent is finished
  // first), then `lastPiece`, the body's end and the connection's close.
  // Nothing happens when the stream has ended already.
  void end(std::string lastPiece);
  void end(SharedPiece lastPiece);
  bool closed() const;
  // Whether the connection that carried the stream has let go of it: closed
  // its socket, or gone on to its next request. Until then an ended stream
  // still holds its connection (its last piece going out).
  bool released() const;
  // `callback` runs once when the stream is over and released, for whatever
  // reason, on a thread of the server (never inside write() or close()); at
  // once, on this thread, if it is over already. Keep it short: it runs on
  // an event loop.
  void onClosed(std::function<void()> callback);

 private:
  std::shared_ptr<StreamChannel> channel_;
};

// Where an answer goes: the server's connection, or a test's capture.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called exactly once per request, from any thread.
  virtual void deliver(Response response) = 0;
  // Instead of deliver(): an answer that streams. A sink that cannot stream
  // delivers the head as an ordinary answer and returns a stream that has ended.
  virtual Stream stream(Response head);
};

// The longest header value an answer may carry.
inline constexpr std::size_t kMaxHeaderValue = 16 * 1024;

// The one answer a handler owes its request. Move it into whatever work
// finishes the answer; send() may run later and on any thread. A responder
// dropped without an answer sends 500, so a faulty handler cannot leave the
// client waiting forever. send() checks the answer first: a status outside
// 100-999, a header name that is not a token, or a value holding CR, LF or
// NUL or longer than kMaxHeaderValue is logged and sent as a plain 500.
class Responder {
 public:
  explicit Responder(std::shared_ptr<ResponseSink> sink) : sink_(std::move(sink)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void send(Response response);
  // Answers with a stream instead (see Stream): `head`'s status and headers
  // go out at once, its body is ignored. HTTP/1.1 clients get the pieces in
  // chunked framing, HTTP/1.0 clients with `Connection: close`; a HEAD request
  // gets the head alone, and a status without a body (1xx, 204, 304) an
  // ordinary answer, the stream having ended. A bad head is sent as send()
  // would send it, the stream having ended.
  Stream stream(Response head);

 private:
  std::shared_ptr<ResponseSink> sink_;
};

// Called with the request, valid until the handler returns, and the one
// answer it owes (see Request and Responder).
using Handler = std::function<void(Request&, Responder)>;

// Convenience for the answers that carry a small text body.
Response textResponse(unsigned status, Literal contentType, std::string body);

}  // namespace platform::http
