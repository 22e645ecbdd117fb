#pragma once
// What a handler sees of a request and gives back as an answer. Kept free of
// Beast and Asio so that handlers and their tests need neither.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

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

  // The route variable `name`, or the empty text.
  std::string_view param(std::string_view name) const;
};

struct Response {
  Response() = default;
  explicit Response(unsigned code, bool closeAfter = false) : status(code), close(closeAfter) {}

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body;  // null: no body
  bool close = false;                       // close the connection afterwards

  // Sets header `name`, replacing any earlier value (names compare ignoring case).
  void setHeader(std::string_view name, std::string value);
  // The value of header `name`, or null when it is not set.
  const std::string* header(std::string_view name) const;
};

// Where an answer goes: the server's connection, or a test's capture.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called exactly once per request, from any thread.
  virtual void deliver(Response response) = 0;
};

// The one answer a handler owes its request. Move it into whatever work
// finishes the answer; send() may run later and on any thread. A responder
// dropped without an answer sends 500, so a faulty handler cannot leave the
// client waiting forever.
class Responder {
 public:
  explicit Responder(std::shared_ptr<ResponseSink> sink) : sink_(std::move(sink)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void send(Response response);

 private:
  std::shared_ptr<ResponseSink> sink_;
};

using Handler = std::function<void(Request&, Responder)>;

// Convenience for the answers that carry a small text body.
Response textResponse(unsigned status, std::string_view contentType, std::string body);

}  // namespace platform::http
