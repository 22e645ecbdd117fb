#include "platform/http/server.hpp"

#include <netdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/body_senders.hpp"
#include "platform/http/server_shared.hpp"
#include "platform/http/session.hpp"
#include "platform/log/log.hpp"
#include "platform/sys/cpus.hpp"

namespace platform::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

std::size_t defaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const std::size_t files = limit.rlim_cur;
  // Beside the reserve, the loop threads' page pipes, which stay open: on a
  // machine of many CPUs they alone may take more than the reserve.
  const std::size_t reserve =
      std::min<std::size_t>(files / 4, 256) + kPagePipeDescriptors * sys::usableCpus();
  return files > reserve ? files - reserve : 1;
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

}  // namespace

// One event loop per thread, each run by its thread alone: a connection stays
// on the loop it was given, so threads share no scheduler, no queue and no
// lock while serving. The first loop also accepts, and deals connections out
// in turn.
struct Server::Impl {
  Impl(Handler h, ServerOptions o)
      : shared(std::move(h), o),
        maxConnections(o.maxConnections != 0 ? o.maxConnections : defaultMaxConnections()),
        loops(makeLoops(o)),
        acceptor(ioc()),
        retry(ioc()) {
    shared.options.maxConnections = maxConnections;  // what the sessions see of the cap
    // A loop without connections must not run out of work before the stop.
    for (std::size_t i = 1; i < loops.size(); ++i) keep.push_back(net::make_work_guard(*loops[i]));
  }

  static std::vector<std::unique_ptr<net::io_context>> makeLoops(const ServerOptions& o) {
    std::vector<std::unique_ptr<net::io_context>> loops;
    unsigned threads = o.threads != 0 ? o.threads : sys::usableCpus();
    for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<net::io_context>(1));
    return loops;
  }

  net::io_context& ioc() { return *loops.front(); }

  void accept() {
    if (stopped) return;
    LoopExecutor loop = loops[nextLoop++ % loops.size()]->get_executor();
    acceptor.async_accept(loop, [this](error_code ec, Socket socket) {
      if (ec == net::error::operation_aborted || stopped) return;
      if (ec) {
        // Out of descriptors and the like pass; try again shortly rather than give up.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](error_code e) {
          if (!e) accept();
        });
        return;
      }
      // Full, and every connection busy with a request (or with an answer
      // that has not stalled for long): closed at once, so
      // the descriptor comes straight back and the client learns it now
      // rather than after a time-out.
      if (shared.sessions.load() >= maxConnections &&
          !shared.connections.displaceOne(shared.options.stalledAfter)) {
        refused();
        socket.close(ec);
        return accept();
      }
      socket.set_option(tcp::no_delay(true), ec);
      startSession(std::move(socket), shared);
      accept();
    });
  }

  // Each refusal is counted, and said at most once a minute while they go on.
  void refused() {
    if (shared.options.observer) shared.options.observer->connectionRefused();
    const auto now = std::chrono::steady_clock::now();
    if (lastRefusalLine && now - *lastRefusalLine < std::chrono::minutes(1)) return;
    lastRefusalLine = now;
    log::warn("connection limit reached ({}): new connections are being closed", maxConnections);
  }

  // A failure inside a handler of the event loop must not end the worker thread.
  void run(net::io_context& loop) {
    const PipeSignalBlocked quiet;
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        log::error("http: {}", e.what());
      } catch (...) {
        log::error("http: unknown failure in the event loop");
      }
    }
  }

  // Declared first, destroyed last: the connections that the event loop
  // still holds refer to it until the loop is gone.
  ServerShared shared;
  std::size_t maxConnections;
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
  std::size_t nextLoop = 0;  // used on the first loop only
  std::optional<std::chrono::steady_clock::time_point> lastRefusalLine;  // the same
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::atomic<bool> stopped{false};

  std::mutex serveMutex;
  std::condition_variable served;
  bool serving = false;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() {
  stop();
  {
    std::unique_lock lock(impl_->serveMutex);
    impl_->served.wait(lock, [this] { return !impl_->serving; });
  }
  std::lock_guard lock(impl_->shared.liveness->mutex);
  impl_->shared.liveness->alive = false;
  // Then the event loop goes, and with it every connection it still holds.
}

std::optional<std::string> Server::listen(std::string_view address) {
  std::size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? "" : address.substr(0, colon);
  std::string_view portText = colon == std::string_view::npos ? address : address.substr(colon + 1);
  auto fail = [&](std::string_view what) {
    return "listen tcp " + std::string(address) + ": " + std::string(what);
  };

  // Otherwise a port text that completes an IPv6 address would be taken for
  // host and port: ":" + "::8080" would listen on [::]:8080.
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");

  std::string error;
  auto port = resolvePort(portText, error);
  if (!port) return fail(error);

  error_code ec;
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
    error_code e;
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
    error_code probe;
    tcp::socket v6(impl_->ioc());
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
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

std::optional<std::string> Server::serve() {
  if (!impl_->acceptor.is_open()) return "serve: not listening";
  {
    std::lock_guard lock(impl_->serveMutex);
    impl_->serving = true;
  }
  net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->accept(); });

  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    workers.emplace_back([this, i] { impl_->run(*impl_->loops[i]); });
  }
  impl_->run(impl_->ioc());
  for (auto& worker : workers) worker.join();

  std::optional<std::string> result;
  if (!impl_->stopped) result = "serve: the event loop ended";
  std::lock_guard lock(impl_->serveMutex);
  impl_->serving = false;
  impl_->served.notify_all();
  return result;
}

void Server::stop() {
  Impl& impl = *impl_;
  impl.stopped = true;
  net::post(impl.acceptor.get_executor(), [&impl] {
    error_code ignored;
    impl.acceptor.close(ignored);
    impl.retry.cancel();
    // The other loops end once their connections have.
    impl.keep.clear();
  });
  impl.shared.connections.stopAll();
}

}  // namespace platform::http
