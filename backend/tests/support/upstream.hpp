#pragma once
// A fake upstream web server for tests: register an answer per path, then
// point a client at url(). Answers can be delayed or broken on purpose (reset
// mid-body, short Content-Length, chunked body cut short, endless body, no
// answer at all). Plain HTTP or HTTPS, on 127.0.0.1 (and ::1 where the
// machine has it), served on a thread of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct UpstreamRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  Headers headers;
  // The value of header `name` (case-insensitive), or "<absent>".
  std::string header(std::string_view name) const;
};

struct Reply {
  enum class Fault {
    None,
    ResetMidBody,        // half the announced body, then a TCP reset
    ShortContentLength,  // Content-Length 100 bytes more than the body, then the connection closes
    ChunkedCutShort,  // chunked: the body as one chunk, then the connection closes without the last
                      // chunk
    EndlessBody,      // chunked chunks of the body (or filler) until the client gives up
    StallMidBody,     // half the announced body, then silence until the client hangs up
    NeverAnswer,      // reads the request and stays silent
  };
  unsigned status = 200;
  std::optional<std::string> reason;  // none: the standard phrase of the status
  std::string body;
  Headers headers;  // sent besides Content-Length / Transfer-Encoding
  std::chrono::milliseconds delay{0};
  Fault fault = Fault::None;

  static Reply text(std::string body, unsigned status = 200);
  static Reply redirect(std::string location, unsigned status = 302);
  static Reply broken(Fault fault, std::string body = "");
};

// The certificate chain and key an HTTPS upstream presents, in PEM.
struct TlsIdentity {
  std::string certificatePem;
  std::string keyPem;
};

class Upstream {
 public:
  using Handler = std::function<Reply(const UpstreamRequest&)>;

  Upstream();                               // plain HTTP
  explicit Upstream(TlsIdentity identity);  // HTTPS
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Answers requests for `target`. A target with a "?" must match whole;
  // one without matches any query on that path. Unregistered targets get 404.
  void on(std::string target, Handler handler);
  void on(std::string target, Reply reply);

  std::uint16_t port() const;
  // "http[s]://host:port" followed by `target`. `host` may be "[::1]" or "localhost".
  std::string url(std::string_view target, std::string_view host = "127.0.0.1") const;
  bool hasIpv6() const;

  std::vector<UpstreamRequest> requests() const;
  std::size_t connections() const;  // accepted so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A small forward proxy: absolute-form GETs are passed on (one origin
// connection per request), CONNECT is tunnelled.
class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:port"
  // Each request line's target: an absolute URL, or "CONNECT host:port".
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
