#pragma once
// Local receivers for the client's requests beyond GET: an HTTP server that
// keeps every request whole (method, target, headers, body) and gives the
// answer it is told to, and an SMTP server (Debian's python3-aiosmtpd, run
// by smtp_receiver.py) that keeps every message it accepts.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  // The value of header `name` (case-insensitive), or "<absent>".
  std::string header(std::string_view name) const;
  // How many headers are named `name`.
  std::size_t count(std::string_view name) const;
};

struct CannedAnswer {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
};

// Plain HTTP on 127.0.0.1, one request per connection, on a thread of its own.
class HttpReceiver {
 public:
  HttpReceiver();
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  // The answer to every request from now on (200 and no body at first).
  void answer(CannedAnswer answer);
  std::uint16_t port() const;
  std::string url(std::string_view target) const;  // "http://127.0.0.1:port" + target
  std::vector<ReceivedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ReceivedMail {
  std::string from;
  std::vector<std::string> to;
  std::string data;     // the message as it arrived (headers, blank line, body)
  std::string login;    // the user that logged in, if any
  bool secure = false;  // whether the session was under TLS when the message came
};

// An SMTP server on 127.0.0.1. Plain: no STARTTLS offered. StartTls:
// STARTTLS offered and required before MAIL. ImplicitTls: TLS from the
// first byte. The TLS modes present `certificatePem`/`keyPem` and take any
// login. A recipient beginning "refuse" is answered 550, "later" 451.
class SmtpReceiver {
 public:
  enum class Mode { Plain, StartTls, ImplicitTls };
  // Whether the receiver can run here (python3 with aiosmtpd).
  static bool available();
  SmtpReceiver(Mode mode, std::string certificatePem = "", std::string keyPem = "");
  ~SmtpReceiver();
  SmtpReceiver(const SmtpReceiver&) = delete;
  SmtpReceiver& operator=(const SmtpReceiver&) = delete;

  bool running() const;
  std::uint16_t port() const;
  // Every message accepted so far.
  std::vector<ReceivedMail> messages() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
