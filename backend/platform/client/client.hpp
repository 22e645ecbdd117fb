#pragma once
// The process's HTTP client: GET requests, many at once, and the other
// requests a sender makes (POST with headers and a body, mail over SMTP),
// driven on I/O threads of the client's own, one per usable CPU. Callers see
// neither curl nor Asio.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::client {

// One header, name and value, as given or received.
using Header = std::pair<std::string, std::string>;

// What one GET (or one request of send()) came to.
struct Result {
  enum class Kind {
    NoAnswer,    // nothing usable came back: refused, not resolved, TLS, time-out, redirects
    Incomplete,  // an answer whose body could not be read to its end
    Complete,    // a whole answer
  };
  Kind kind = Kind::NoAnswer;
  std::string error;    // NoAnswer, Incomplete: why, as text
  unsigned status = 0;  // Incomplete, Complete: the status code of the last answer
  std::string reason;   // Complete: its reason phrase, or the standard one for the code
  std::string body;     // Incomplete: the bytes read so far; Complete: the whole body (decoded)
  // Incomplete, Complete: the headers of the last answer, in the order received.
  std::vector<Header> headers;

  // The first header named `name` (ASCII case ignored), or null.
  const std::string* header(std::string_view name) const;
};

// A request beyond a plain GET. For http(s): `method`, `headers` and `body`
// as given, redirects not followed. For smtp(s) (a URL "smtp://host:port" or
// "smtps://host:port"): `mail` names the envelope and `body` is the whole
// message (its headers, a blank line, its text); STARTTLS is required on
// smtp://, implicit TLS on smtps://; a Complete result's status is the
// server's last reply code (250 when accepted).
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  struct Mail {
    std::string from;
    std::vector<std::string> to;
    std::string user, password;  // empty: no login
  };
  std::optional<Mail> mail;
  // Zero: the client's own time-out.
  std::chrono::milliseconds totalTimeout{0};
};

// A move-only callable taking a Result, so a callback may own a Responder.
// (std::move_only_function arrives only with C++23.)
class Callback {
 public:
  Callback() = default;
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, Callback>) && std::invocable<F&, Result> Callback(
                                                                   F f)
      : impl_(std::make_unique<Model<F>>(std::move(f))) {}

  void operator()(Result result) { impl_->call(std::move(result)); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call(Result result) = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F fn) : f(std::move(fn)) {}
    void call(Result result) override { f(std::move(result)); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

// Anything that can GET a URL: the real client, or a test's fake.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Starts a GET of `url`. `done` runs exactly once, on the fetcher's own
  // thread, never inside get() itself.
  virtual void get(std::string url, Callback done) = 0;
  // Starts `request`; `done` as for get(). A fetcher that only reads
  // (a file, most fakes) answers anything but a GET with NoAnswer.
  virtual void send(Request request, Callback done);
  // Waits for the outcome of get(). Not for use on the fetcher's own thread.
  Result fetch(std::string url);
};

struct Options {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds totalTimeout{std::chrono::seconds(30)};  // the whole transfer
  std::size_t maxBodyBytes = 16 * 1024 * 1024;  // decoded bytes; past it: Incomplete
  int maxRequests = 10;  // in one redirect chain; a redirect as the last answer: NoAnswer
};

// libcurl's multi-socket interface, one multi handle per lane on an Asio
// io_context of its own. A GET's redirects followed, but a later hop never connects to a loopback,
// link-local, private, unspecified or multicast address unless the chain's
// first address is of that kind too (NoAnswer "redirect to a private address
// (10.0.0.1) refused"). Proxies from the environment; certificates verified
// against the system's roots (or SSL_CERT_FILE / SSL_CERT_DIR); connections
// and easy handles kept and reused. The environment is read once, when the
// client is made. An exception from a callback is logged at warn level and
// stops there; what the callback owned is released.
class Client final : public Fetcher {
 public:
  explicit Client(Options options = {});
  // Cancels what is under way: every outstanding callback runs once, as NoAnswer.
  // Not from one of its own callbacks.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void get(std::string url, Callback done) override;
  // On the same lanes as get(). A header, method or mail address that would
  // break its line, or a URL of another scheme, is NoAnswer and never sent.
  void send(Request request, Callback done) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::client
