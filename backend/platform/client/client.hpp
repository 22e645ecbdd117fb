#pragma once
// The process's HTTP client: plain GET requests, many at once, driven on I/O
// threads of the client's own, one per usable CPU. Callers see neither curl
// nor Asio.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace platform::client {

// What one GET came to.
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
  // Waits for the outcome of get(). Not for use on the fetcher's own thread.
  Result fetch(std::string url);
};

struct Options {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds totalTimeout{std::chrono::seconds(30)};  // the whole transfer
  std::size_t maxBodyBytes = 16 * 1024 * 1024;  // decoded bytes; past it: Incomplete
  int maxRequests = 10;  // in one redirect chain; a redirect as the last answer: NoAnswer
};

// libcurl's multi interface, one multi handle per lane on an epoll loop of
// its own. Redirects followed, but a later hop never connects to a loopback,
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::client
