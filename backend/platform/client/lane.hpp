// Internal to platform_client: a lane, one curl multi handle driven by an
// Asio io_context on a thread of its own, and the transfers it runs. Its
// members are defined by concern: lane.cpp (the queue, the loop, the pool of
// transfers), connections.cpp (the sockets a transfer opens, held to the
// redirect rule), results.cpp (outcomes handed back); socket_bridge.hpp puts
// curl's sockets and timer on the io_context.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/client/address.hpp"
#include "platform/client/client.hpp"
#include "platform/client/socket_bridge.hpp"
#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"

namespace platform::client::detail {

using Clock = std::chrono::steady_clock;

// The first non-empty value among `names`, or the empty text.
std::string firstEnv(std::initializer_list<const char*> names);

// Read once, when the client is made, so no request races a change of the environment.
struct Settings {
  std::string httpProxy = firstEnv({"HTTP_PROXY", "http_proxy"});
  std::string httpsProxy = firstEnv({"HTTPS_PROXY", "https_proxy"});
  std::string noProxy = firstEnv({"NO_PROXY", "no_proxy"});
  // libcurl honours these two only in the curl tool, not in the library.
  std::string caFile = firstEnv({"SSL_CERT_FILE"});
  std::string caDir = firstEnv({"SSL_CERT_DIR"});
};

// An exception stops at the lane: it is logged, and whatever a callback
// owned (a Responder, say, which then answers 500) is released.
template <class F>
void guarded(const char* who, F&& f) noexcept {
  auto report = [who](const char* what) noexcept {
    try {
      log::warn("client: {} threw: {}", who, log::escapeControls(what));
    } catch (...) {  // no memory even for the line
    }
  };
  try {
    f();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
}

struct Lane;

// One GET with its redirect chain, or one request of send(), on an easy
// handle kept for the next one.
struct Transfer {
  Lane* lane = nullptr;
  CURL* easy = nullptr;
  std::list<Transfer>::iterator self;
  Callback done;
  int requests = 1;
  Clock::time_point deadline;
  unsigned status = 0;
  std::string reason;
  bool headersDone = false;  // the final header block arrived whole
  bool capped = false;
  bool outOfMemory = false;                // a callback of ours could not take the bytes
  std::optional<AddressClass> startClass;  // of the chain's first address
  std::string refused;                     // why a connection was not opened or not used
  std::string body;
  std::vector<Header> headers;  // of the last answer (http only)
  // send() alone: no redirects followed; the method named in error texts.
  bool sending = false;
  bool mail = false;
  std::string method = "GET";
  std::string upload;  // the request's body, posted or uploaded as the message
  std::size_t uploaded = 0;
  curl_slist* headerList = nullptr;
  curl_slist* recipients = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

// A request handed over by get() or send(), not yet started.
struct Pending {
  std::string url;
  Callback done;
  std::optional<Request> request;  // send()'s; none for a plain GET
};

struct Lane {
  explicit Lane(Options o);
  ~Lane();

  // --- handing work to the loop (lane.cpp) ----------------------------------

  // One drain posted for however many requests arrive before it runs.
  void post(Pending p);
  void drain();
  void run();

  // --- requests (lane.cpp) --------------------------------------------------

  void start(Pending p);
  // An idle transfer, or a new one; its handle configured for a request.
  Transfer* acquire();
  // Back to the idle list with nothing of its request left: the handle reset,
  // the body's memory freed.
  void release(Transfer* t);
  void launch(Transfer* t, const std::string& url);
  void configure(Transfer* t);
  // Points the transfer at the next URL of its chain.
  bool aim(Transfer* t, const std::string& url, std::string& error);
  // send()'s method, headers, body or mail envelope on top of configure().
  bool prepareSend(Transfer* t, Request& request, std::string& error);
  static std::size_t onUpload(char* buffer, std::size_t size, std::size_t count, void* userp);
  static std::size_t onBody(char* data, std::size_t, std::size_t size, void* userp);
  static std::size_t onHeader(char* data, std::size_t, std::size_t size, void* userp);
  void shutdown();

  // --- where a connection may go (connections.cpp) --------------------------

  // Whether hop `t->requests` may not use a connection to `kind` at
  // `address`; if so, t->refused says why. Called from inside libcurl, like
  // the two below, so nothing may escape.
  static bool refuse(Transfer* t, std::optional<AddressClass> kind,
                     std::string_view address) noexcept;
  static curl_socket_t onOpen(void* clientp, curlsocktype, curl_sockaddr* address) noexcept;
  static int onPrereq(void* clientp, char* primaryIp, char*, int, int) noexcept;

  // --- outcomes (results.cpp) -----------------------------------------------

  // A redirect followed, or the transfer's Result handed back.
  void onDone(Transfer* t, CURLcode rc);
  // Counted down before the caller hears back, so that its next request sees the lane free.
  void finish(Callback done, Result r);
  // Frees the transfer first, so the callback may start new requests freely.
  void complete(Transfer* t, Result r);
  void collectDone();

  Options options;
  Settings settings;
  // Only the lane's thread touches its descriptors and timer: no locks for them.
  boost::asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  CURLM* multi = nullptr;

  std::mutex mutex;  // guards `incoming`
  std::vector<Pending> incoming;
  std::atomic<bool> roused{false};  // a drain of `incoming` is posted already
  std::atomic<int> underWay{0};     // requests handed to this lane and not yet answered

  // The loop's own.
  SocketBridge bridge{io, [this] { collectDone(); }};
  std::vector<Pending> batch;
  std::list<Transfer> live, idle;
  bool closing = false;
  std::thread thread;
};

}  // namespace platform::client::detail
