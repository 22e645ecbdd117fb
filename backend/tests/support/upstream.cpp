/*
 * Serves scripted HTTP answers, and forwards requests as a proxy, each on an io_context run by one
 * background thread. In Upstream an accept loop starts one coroutine per connection, which reads a
 * request, records it, finds its handler and writes the reply or acts out its fault. ForwardProxy
 * relays in a similar way, but records targets and dials the origin itself. Test threads share the
 * handlers and request lists with the loop thread under a mutex, and the connection count as an
 * atomic. Accept loops are spawned before the thread starts, and the thread is joined before the
 * members go.
 */
#include "upstream.hpp"

#include <strings.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace testing_support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

std::string UpstreamRequest::header(std::string_view name) const {
  // Sizes are compared first because strncasecmp looks at no more than name.size() characters:
  // without that, "Content" would match "Content-Type". Of repeated headers the first one wins.
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  return "<absent>";
}

Reply Reply::text(std::string body, unsigned status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "text/plain"}};
  return r;
}

Reply Reply::redirect(std::string location, unsigned status) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

Reply Reply::broken(Fault fault, std::string body) {
  Reply r;
  r.fault = fault;
  r.body = std::move(body);
  return r;
}

namespace {

// Runs an io_context on one thread; stops and joins first thing when destroyed.
struct Loop {
  asio::io_context io;
  std::thread thread;
  void start() {
    thread = std::thread([this] { io.run(); });
  }
  // Has to run before the owner's members are destroyed, since coroutines on the thread use them;
  // both Impl destructors call it. The joinable check covers a loop that was never started.
  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

// Takes the end of every spawned coroutine. Reads and writes report a hang-up by throwing, so a
// client that leaves ends its own session here and the loop goes on serving others.
void ignoreFailure(std::exception_ptr) {}

template <class Request>
UpstreamRequest describe(const Request& req) {
  UpstreamRequest seen;
  seen.method = std::string(req.method_string());
  seen.target = std::string(req.target());
  for (const auto& field : req) seen.headers.emplace_back(field.name_string(), field.value());
  return seen;
}

// Linger and close act on the TCP socket, which under TLS lies one layer down; the overloads let
// answer() treat both streams alike.
tcp::socket& lowest(tcp::socket& s) {
  return s;
}
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& s) {
  return s.next_layer();
}

// The framing line must bring its own line end, such as "Content-Length: 2\r\n"; the empty line
// added after it closes the head.
std::string head(const Reply& reply, std::string_view framing) {
  std::string reason =
      reply.reason ? *reply.reason
                   : std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status)));
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += framing;
  out += "\r\n";
  return out;
}

// The size goes out in hexadecimal, as chunked coding wants it: 26 bytes are announced as "1a".
// Empty data would yield a chunk of size 0, which ends a chunked body.
std::string chunk(std::string_view data) {
  char size[20];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

}  // namespace

struct Upstream::Impl {
  mutable std::mutex mutex;
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<UpstreamRequest> seen;
  std::atomic<std::size_t> accepted{0};
  std::optional<asio::ssl::context> tls;
  Loop loop;  // after everything its coroutines use, so it goes first
  tcp::acceptor v4{loop.io};
  tcp::acceptor v6{loop.io};
  bool ipv6 = false;

  explicit Impl(std::optional<TlsIdentity> identity) {
    if (identity) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(identity->certificatePem));
      tls->use_private_key(asio::buffer(identity->keyPem), asio::ssl::context::pem);
    }
    tcp::endpoint any4(asio::ip::address_v4::loopback(), 0);
    v4.open(any4.protocol());
    v4.set_option(tcp::acceptor::reuse_address(true));
    v4.bind(any4);
    v4.listen();
    boost::system::error_code ec;
    // The IPv6 listener takes the port the system picked for IPv4, so that one port fits both
    // hosts. Its errors land in ec and each step runs only if the one before succeeded; a machine
    // without ::1 leaves ipv6 false instead of failing the constructor.
    tcp::endpoint any6(asio::ip::address_v6::loopback(), v4.local_endpoint().port());
    v6.open(any6.protocol(), ec);
    if (!ec) v6.bind(any6, ec);
    if (!ec) v6.listen(asio::socket_base::max_listen_connections, ec);
    ipv6 = !ec;
    // Spawned before the thread starts, because io.run() returns at once when it has no work.
    asio::co_spawn(loop.io, acceptLoop(v4), ignoreFailure);
    if (ipv6) asio::co_spawn(loop.io, acceptLoop(v6), ignoreFailure);
    loop.start();
  }
  ~Impl() { loop.stop(); }

  awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
      // As web servers do: otherwise a body written after its head waits for
      // the client's delayed ACK on a kept connection.
      socket.set_option(tcp::no_delay(true));
      // Counted before the TLS handshake, so a connection whose handshake fails is counted too.
      ++accepted;
      asio::co_spawn(loop.io, serve(std::move(socket)), ignoreFailure);
    }
  }

  awaitable<void> serve(tcp::socket socket) {
    if (!tls) co_return co_await session(socket);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
    co_await session(stream);
  }

  Reply lookup(const UpstreamRequest& request) {
    std::string_view target = request.target;
    // For "/feed?page=2" the path is "/feed"; without a "?" find gives npos and the path is the
    // whole target.
    std::string_view path = target.substr(0, target.find('?'));
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // Recorded before any answer, so requests that get a 404, a delay or silence are listed as
      // well.
      seen.push_back(request);
      auto it = handlers.find(target);
      if (it == handlers.end()) it = handlers.find(path);
      // The handler is copied here and called after the lock is released, so it may itself call
      // on() or requests(), which take the same mutex.
      if (it != handlers.end()) handler = it->second;
    }
    return handler ? handler(request) : Reply::text("no handler for " + request.target, 404);
  }

  template <class Stream>
  awaitable<void> session(Stream& stream) {
    // Kept across requests, since one read may already bring in the start of the next request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      co_await bhttp::async_read(stream, buffer, req, use_awaitable);
      Reply reply = lookup(describe(req));
      if (reply.delay.count() > 0) co_await pause(reply.delay);
      if (!co_await answer(stream, buffer, reply)) co_return;
      if (!req.keep_alive()) co_return;
    }
  }

  awaitable<void> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(loop.io, delay);
    co_await timer.async_wait(use_awaitable);
  }

  // Writes `reply` or its fault; false when the connection is to end.
  template <class Stream>
  awaitable<bool> answer(Stream& stream, boost::beast::flat_buffer& buffer, const Reply& reply) {
    using Fault = Reply::Fault;
    const std::string& body = reply.body;
    switch (reply.fault) {
      case Fault::None:
        // Head and body apart: a body of a hundred megabytes is not copied again.
        co_await send(stream,
                      head(reply, "Content-Length: " + std::to_string(body.size()) + "\r\n"));
        co_await asio::async_write(stream, asio::buffer(body), use_awaitable);
        co_return true;
      case Fault::ResetMidBody: {
        co_await send(stream,
                      head(reply, "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                          body.substr(0, body.size() / 2));
        // Give the client the time to take in what was sent: a reset discards unread data.
        co_await pause(std::chrono::milliseconds(200));
        // With linger on and a timeout of 0, close() drops the connection with a reset instead of
        // the usual orderly end.
        lowest(stream).set_option(asio::socket_base::linger(true, 0));
        lowest(stream).close();
        co_return false;
      }
      case Fault::ShortContentLength:
        // A 5-byte body is announced as 105; the false ends the session, so the client sees the
        // connection close 100 bytes early.
        co_await send(
            stream,
            head(reply, "Content-Length: " + std::to_string(body.size() + 100) + "\r\n") + body);
        co_return false;
      case Fault::ChunkedCutShort:
        co_await send(stream, head(reply, "Transfer-Encoding: chunked\r\n") + chunk(body));
        co_return false;
      case Fault::EndlessBody: {
        // An empty body gets 64 KiB of filler, because an empty chunk would end the answer.
        std::string piece = chunk(body.empty() ? std::string(64 * 1024, 'x') : body);
        co_await send(stream, head(reply, "Transfer-Encoding: chunked\r\n"));
        // Left only by the exception of a write that fails, as it does once the client is gone.
        for (;;) co_await send(stream, piece);
      }
      case Fault::StallMidBody:
        co_await send(stream,
                      head(reply, "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                          body.substr(0, body.size() / 2));
        co_await silence(stream, buffer);
        co_return false;
      case Fault::NeverAnswer:
        co_await silence(stream, buffer);
        co_return false;
    }
    co_return false;
  }

  // The bytes read are never committed to the buffer, so its space is used again and what the
  // client sends is thrown away. The loop ends when a read throws.
  template <class Stream>
  static awaitable<void> silence(Stream& stream, boost::beast::flat_buffer& buffer) {
    for (;;)
      co_await stream.async_read_some(buffer.prepare(4096),
                                      use_awaitable);  // until the client hangs up
  }

  // Owns the bytes for as long as the write takes: asio::buffer only points at them, and callers
  // pass temporaries.
  template <class Stream>
  static awaitable<void> send(Stream& stream, std::string bytes) {
    co_await asio::async_write(stream, asio::buffer(bytes), use_awaitable);
  }
};

Upstream::Upstream() : impl_(std::make_unique<Impl>(std::nullopt)) {}
Upstream::Upstream(TlsIdentity identity) : impl_(std::make_unique<Impl>(std::move(identity))) {}
Upstream::~Upstream() = default;

void Upstream::on(std::string target, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Registering a target again replaces its handler; a request that already copied the old one
  // still finishes with it.
  impl_->handlers[std::move(target)] = std::move(handler);
}

void Upstream::on(std::string target, Reply reply) {
  on(std::move(target), [reply = std::move(reply)](const UpstreamRequest&) { return reply; });
}

std::uint16_t Upstream::port() const {
  return impl_->v4.local_endpoint().port();
}

std::string Upstream::url(std::string_view target, std::string_view host) const {
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port()) + std::string(target);
}

bool Upstream::hasIpv6() const {
  return impl_->ipv6;
}

std::vector<UpstreamRequest> Upstream::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::size_t Upstream::connections() const {
  return impl_->accepted;
}

// --- the forward proxy --------------------------------------------------------

struct ForwardProxy::Impl {
  mutable std::mutex mutex;
  std::vector<std::string> seen;
  Loop loop;
  tcp::acceptor acceptor{loop.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

  Impl() {
    asio::co_spawn(loop.io, acceptLoop(), ignoreFailure);
    loop.start();
  }
  ~Impl() { loop.stop(); }

  awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
      asio::co_spawn(loop.io, session(std::move(socket)), ignoreFailure);
    }
  }

  awaitable<tcp::socket> dial(std::string host, std::string port) {
    tcp::resolver resolver(loop.io);
    auto endpoints = co_await resolver.async_resolve(host, port, use_awaitable);
    tcp::socket origin(loop.io);
    co_await asio::async_connect(origin, endpoints, use_awaitable);
    co_return origin;
  }

  awaitable<void> session(tcp::socket client) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      co_await bhttp::async_read(client, buffer, req, use_awaitable);
      // A copy, because the parsed url below only views this text while the request's own target
      // gets overwritten.
      std::string target(req.target());
      if (req.method() == bhttp::verb::connect) {
        record("CONNECT " + target);
        std::size_t colon = target.rfind(':');
        std::string host = target.substr(0, colon);
        // "[::1]:443" splits at its last colon into "[::1]" and "443"; the resolver wants the
        // address without brackets.
        if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
        // Dialled before the 200 is sent: if the origin cannot be reached, the exception closes
        // the client's connection and no tunnel is announced.
        tcp::socket origin = co_await dial(host, target.substr(colon + 1));
        co_await asio::async_write(
            client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
            use_awaitable);
        using namespace asio::experimental::awaitable_operators;
        // pipe() never returns normally, so the first side to close makes its direction throw; &&
        // then cancels the other direction and the tunnel ends as a whole.
        co_await (pipe(client, origin) && pipe(origin, client));
        co_return;
      }
      record(target);
      auto url = boost::urls::parse_absolute_uri(target);
      if (!url) co_return;
      std::string port = url->has_port() ? std::string(url->port()) : "80";
      tcp::socket origin = co_await dial(std::string(url->host_address()), port);
      req.target(url->encoded_target());
      req.erase("Proxy-Connection");
      co_await bhttp::async_write(origin, req, use_awaitable);
      boost::beast::flat_buffer originBuffer;
      bhttp::response_parser<bhttp::string_body> parser;
      // Beast limits the size of response bodies by default; large answers must get through.
      parser.body_limit(boost::none);
      co_await bhttp::async_read(origin, originBuffer, parser, use_awaitable);
      auto res = parser.release();
      co_await bhttp::async_write(client, res, use_awaitable);
      if (!req.keep_alive()) co_return;
    }
  }

  static awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    char data[16 * 1024];
    for (;;) {
      std::size_t n = co_await from.async_read_some(asio::buffer(data), use_awaitable);
      co_await asio::async_write(to, asio::buffer(data, n), use_awaitable);
    }
  }

  void record(std::string line) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(line));
  }
};

ForwardProxy::ForwardProxy() : impl_(std::make_unique<Impl>()) {}
ForwardProxy::~ForwardProxy() = default;

std::string ForwardProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::vector<std::string> ForwardProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace testing_support
