#include "platform/http/server.hpp"

#include <netdb.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <ctime>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/target.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

namespace {

// RFC 9110 wants a Date on every answer; it changes once a second, so each
// thread formats it only then.
std::string_view httpDate() {
  thread_local std::time_t last = 0;
  thread_local char text[40] = {};
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {text, length};
}

}  // namespace

bool parseTarget(std::string_view target, Request& request) {
  request.target = std::string(target);
  if (target == "*") {
    request.asterisk = true;
    return true;
  }
  auto parsed = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                        : boost::urls::parse_absolute_uri(target);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (url.has_authority()) {
    request.origin = std::string(url.scheme()) + "://" + std::string(url.encoded_authority());
  }
  request.rawPath = std::string(url.encoded_path());
  request.path = url.path();
  request.hasQuery = url.has_query();
  request.query = std::string(url.encoded_query());
  return true;
}

namespace {

std::optional<std::uint16_t> resolvePort(std::string_view text, std::string& error) {
  if (text.empty()) return 0;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
      error = "invalid port";
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  }
  std::string name(text);
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof(buffer), &found) != 0 ||
      found == nullptr) {
    error = "unknown port";
    return std::nullopt;
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

class Session : public ResponseSink, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, const Handler& handler, const ServerOptions& options)
      : stream_(std::move(socket)), handler_(handler), options_(options) {}

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  void deliver(Response response) override {
    // Handlers may answer from any thread; the connection is touched only on its strand.
    net::dispatch(stream_.get_executor(),
                  [self = shared_from_this(), response = std::move(response)]() mutable {
                    self->write(std::move(response));
                  });
  }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(options_.headerLimit);
    parser_->body_limit(options_.bodyLimit);
    stream_.expires_after(options_.headerTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec) return reject(ec);
    if (parser_->is_done()) return onRequest({}, 0);
    stream_.expires_after(options_.headerTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&Session::onRequest, shared_from_this()));
  }

  void onRequest(beast::error_code ec, std::size_t) {
    if (ec) return reject(ec);
    stream_.expires_never();  // the handler and the answer take as long as they take

    const auto& message = parser_->get();
    request_ = Request{};
    request_.method = std::string(message.method_string());
    request_.version = message.version();
    keepAlive_ = message.keep_alive();
    head_ = message.method() == bhttp::verb::head;
    if (!parseTarget(message.target(), request_)) {
      return write(Response(400, true));
    }

    try {
      handler_(request_, Responder(shared_from_this()));
    } catch (const std::exception& e) {
      // The responder has answered 500 while unwinding; the connection lives on.
      log::error("http: handler failed for {} {}: {}", request_.method, request_.target, e.what());
    }
  }

  // A request that could not be read: answer what the client can act on, then close.
  void reject(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return write(Response(431, true));
    if (ec == bhttp::error::body_limit) return write(Response(413, true));
    bool gone = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
    if (!gone && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return write(Response(400, true));  // malformed request
    }
    close();  // the client went away or took too long
  }

  void write(Response response) {
    response_ = {};
    response_.result(response.status);
    response_.version(request_.version == 10 ? 10 : 11);
    response_.set(bhttp::field::date, httpDate());
    for (const Header& header : response.headers) response_.set(header.name(), header.value());

    body_ = std::move(response.body);
    std::size_t length = body_ ? body_->size() : 0;
    // 1xx, 204 and 304 answers carry neither a body nor a length.
    unsigned status = response.status;
    if (status >= 200 && status != 204 && status != 304) {
      if (!head_ && length > 0) response_.body() = {body_->data(), length};
      response_.content_length(length);
    }

    close_ = response.close || !keepAlive_;
    response_.keep_alive(!close_);
    bhttp::async_write(stream_, response_,
                       beast::bind_front_handler(&Session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    body_.reset();
    if (ec || close_) return close();
    if (buffer_.size() > 0) return readHeader();  // a pipelined request is waiting
    stream_.expires_after(options_.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            beast::bind_front_handler(&Session::onIdleRead, shared_from_this()));
  }

  void onIdleRead(beast::error_code ec, std::size_t bytes) {
    if (ec) return close();
    buffer_.commit(bytes);
    readHeader();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const Handler& handler_;
  const ServerOptions& options_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request request_;
  bool keepAlive_ = true;
  bool head_ = false;
  bool close_ = false;
  bhttp::response<bhttp::span_body<const char>> response_;
  std::shared_ptr<const std::string> body_;  // keeps response_'s body alive while writing
};

}  // namespace

struct Server::Impl {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(o),
        threads(o.threads != 0 ? o.threads : usableCpus()),
        ioc(static_cast<int>(threads)),
        acceptor(net::make_strand(ioc)),
        retry(acceptor.get_executor()) {}

  void accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors and the like pass; try again shortly rather than give up.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session>(std::move(socket), handler, options)->start();
      accept();
    });
  }

  Handler handler;
  ServerOptions options;
  unsigned threads;
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::atomic<bool> stopped{false};
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() = default;

std::optional<std::string> Server::listen(std::string_view address) {
  std::size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? "" : address.substr(0, colon);
  std::string_view portText = colon == std::string_view::npos ? address : address.substr(colon + 1);
  auto fail = [&](std::string_view what) {
    return "listen tcp " + std::string(address) + ": " + std::string(what);
  };

  std::string error;
  auto port = resolvePort(portText, error);
  if (!port) return fail(error);

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(net::ip::address_v6::any(), *port);
  } else {
    auto ip = net::ip::make_address(std::string(host), ec);
    if (ec) return fail("unknown host " + std::string(host));
    endpoint = tcp::endpoint(ip, *port);
  }

  auto& acceptor = impl_->acceptor;
  auto bind = [&](const tcp::endpoint& at) -> std::optional<std::string> {
    beast::error_code e;
    if (acceptor.is_open()) acceptor.close(e);
    acceptor.open(at.protocol(), e);
    if (e) return "socket: " + e.message();
    if (at.protocol() == tcp::v6()) acceptor.set_option(net::ip::v6_only(false), e);
    acceptor.set_option(net::socket_base::reuse_address(true), e);
    acceptor.bind(at, e);
    if (e) return "bind: " + e.message();
    return std::nullopt;
  };
  auto bound = bind(endpoint);
  if (bound && host.empty()) {
    // A kernel without IPv6, or with it switched off, refuses [::]; IPv4 alone must do.
    beast::error_code probe;
    tcp::socket v6(impl_->ioc);
    v6.open(tcp::v6(), probe);
    if (!probe) v6.bind(tcp::endpoint(net::ip::address_v6::loopback(), 0), probe);
    if (probe) bound = bind(tcp::endpoint(net::ip::address_v4::any(), *port));
  }
  if (bound) return fail(*bound);
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  return std::nullopt;
}

std::uint16_t Server::port() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

std::optional<std::string> Server::serve() {
  if (!impl_->acceptor.is_open()) return "serve: not listening";
  net::post(impl_->acceptor.get_executor(), [this] { impl_->accept(); });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < impl_->threads; ++i) workers.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& worker : workers) worker.join();

  if (impl_->stopped) return std::nullopt;
  return "serve: the event loop ended";
}

void Server::stop() {
  impl_->stopped = true;
  impl_->ioc.stop();
}

}  // namespace platform::http
