#include "platform/client/client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/sys/cpus.hpp"

namespace platform::client {

Result Fetcher::fetch(std::string url) {
  std::promise<Result> outcome;
  auto ready = outcome.get_future();
  get(std::move(url), [&outcome](Result r) { outcome.set_value(std::move(r)); });
  return ready.get();
}

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The first non-empty value among `names`, or the empty text.
std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// Read once, when the client is made, so no request races a change of the environment.
struct Settings {
  std::string httpProxy = firstEnv({"HTTP_PROXY", "http_proxy"});
  std::string httpsProxy = firstEnv({"HTTPS_PROXY", "https_proxy"});
  std::string noProxy = firstEnv({"NO_PROXY", "no_proxy"});
  // libcurl honours these two only in the curl tool, not in the library.
  std::string caFile = firstEnv({"SSL_CERT_FILE"});
  std::string caDir = firstEnv({"SSL_CERT_DIR"});
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string standardReason(unsigned status) {
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (text == "<unknown-status>") return {};
  return std::string(text);
}

// The scheme of `url` in lower case, or the parser's complaint.
bool urlScheme(const std::string& url, std::string& scheme, std::string& error) {
  CURLU* parsed = curl_url();
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* part = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(parsed, CURLUPART_SCHEME, &part, 0);
  if (rc == CURLUE_OK)
    scheme = part;
  else
    error = curl_url_strerror(rc);
  curl_free(part);
  curl_url_cleanup(parsed);
  return rc == CURLUE_OK;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One curl multi handle driven on a thread of its own.
struct Lane {
  // One socket curl asked us to watch. Shared with the waits in flight, which
  // may complete after curl has dropped the socket.
  struct Watch {
    Watch(asio::io_context& io, curl_socket_t s) : fd(s), descriptor(io, s) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int what = 0;  // CURL_POLL_IN / OUT / INOUT
    bool alive = true;
    bool readArmed = false;
    bool writeArmed = false;
  };

  // One GET with its redirect chain, on one easy handle.
  struct Transfer {
    Lane* impl = nullptr;
    CURL* easy = nullptr;
    Callback done;
    int requests = 1;
    Clock::time_point deadline;
    unsigned status = 0;
    std::string reason;
    bool headersDone = false;  // the final header block arrived whole
    bool capped = false;
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
  };

  Options options;
  Settings settings;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::steady_timer timer{io};
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> transfers;
  bool closing = false;
  std::atomic<int> underWay{0};  // requests handed to this lane and not yet answered
  std::thread thread;

  explicit Lane(Options o) : options(o) {
    initCurlOnce();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Lane::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Lane::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    thread = std::thread([this] { io.run(); });
  }

  ~Lane() {
    asio::post(io, [this] { shutdown(); });
    thread.join();
  }

  // --- requests -------------------------------------------------------------

  void start(std::string url, Callback done) {
    if (closing) return finishNoAnswer(std::move(done), "client shut down");
    auto owned = std::make_unique<Transfer>();
    Transfer* t = owned.get();
    t->impl = this;
    t->done = std::move(done);
    t->deadline = Clock::now() + options.totalTimeout;
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return finishNoAnswer(std::move(t->done), "cannot create a transfer");
    transfers.emplace(t, std::move(owned));
    configure(t);
    if (std::string error; !aim(t, url, error)) return complete(t, noAnswer(url, error));
    launch(t, url);
  }

  void launch(Transfer* t, const std::string& url) {
    CURLMcode rc = curl_multi_add_handle(multi, t->easy);
    if (rc != CURLM_OK) complete(t, noAnswer(url, curl_multi_strerror(rc)));
  }

  void configure(Transfer* t) {
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Lane::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Lane::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Lane::onClose);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, so that each hop gets the proxy of its own scheme.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.caFile.c_str());
    if (!settings.caDir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, settings.caDir.c_str());
    if (!settings.noProxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, settings.noProxy.c_str());
  }

  // Points the transfer at the next URL of its chain.
  bool aim(Transfer* t, const std::string& url, std::string& error) {
    std::string scheme;
    if (!urlScheme(url, scheme, error)) return false;
    // An explicit "" keeps libcurl from consulting the environment on its own.
    const std::string& proxy = scheme == "https"  ? settings.httpsProxy
                               : scheme == "http" ? settings.httpProxy
                                                  : std::string();
    curl_easy_setopt(t->easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(t->easy, CURLOPT_URL, url.c_str());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - Clock::now());
    curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long>(1, left.count())));
    t->status = 0;
    t->reason.clear();
    t->headersDone = false;
    t->capped = false;
    t->body.clear();
    t->error[0] = '\0';
    return true;
  }

  static std::size_t onBody(char* data, std::size_t, std::size_t size, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t room = t->impl->options.maxBodyBytes - t->body.size();
    if (size > room) {
      t->body.append(data, room);
      t->capped = true;
      return 0;  // aborts the transfer: the cap holds whether or not a length was announced
    }
    t->body.append(data, size);
    return size;
  }

  static std::size_t onHeader(char* data, std::size_t, std::size_t size, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 200 OK\r\n"; HTTP/2 carries no phrase.
      std::size_t space = line.find(' ');
      t->status = 0;
      t->reason.clear();
      t->headersDone = false;
      if (space != std::string_view::npos) {
        std::string_view rest = line.substr(space + 1);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
        for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
          t->status = t->status * 10 + static_cast<unsigned>(rest[i] - '0');
        if (rest.size() > 4) t->reason = std::string(rest.substr(4));
      }
    } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
      t->headersDone = true;
    }
    return size;
  }

  void onDone(Transfer* t, CURLcode rc) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    std::string url = effectiveUrl(t);
    bool timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    if (t->headersDone && !timedOut && isRedirect(status)) {
      char* location = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        if (t->requests >= options.maxRequests)
          return complete(t, noAnswer(url, "stopped after " + std::to_string(options.maxRequests) +
                                               " redirects"));
        std::string next = location;
        curl_multi_remove_handle(multi, t->easy);
        ++t->requests;
        if (std::string error; !aim(t, next, error)) return complete(t, noAnswer(next, error));
        return launch(t, next);
      }
    }
    Result r;
    if (rc == CURLE_OK) {
      r.kind = Result::Kind::Complete;
      r.status = static_cast<unsigned>(status);
      r.reason = t->reason.empty() ? standardReason(r.status) : std::move(t->reason);
      r.body = std::move(t->body);
    } else if (t->headersDone && !timedOut) {
      r.kind = Result::Kind::Incomplete;
      r.status = static_cast<unsigned>(status);
      r.body = std::move(t->body);
      r.error = "GET " + url + ": " +
                (t->capped ? "body longer than " + std::to_string(options.maxBodyBytes) + " bytes"
                           : errorText(t, rc));
    } else {
      r = noAnswer(url, errorText(t, rc));
    }
    complete(t, std::move(r));
  }

  static std::string effectiveUrl(Transfer* t) {
    char* url = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
    return url != nullptr ? url : "";
  }

  static std::string errorText(Transfer* t, CURLcode rc) {
    return t->error[0] != '\0' ? std::string(t->error) : std::string(curl_easy_strerror(rc));
  }

  static Result noAnswer(const std::string& url, const std::string& why) {
    Result r;
    r.error = "GET " + url + ": " + why;
    return r;
  }

  static void finishNoAnswer(Callback done, std::string why) {
    Result r;
    r.error = std::move(why);
    done(std::move(r));
  }

  // Frees the transfer first, so the callback may start new requests freely.
  void complete(Transfer* t, Result r) {
    Callback done = std::move(t->done);
    release(t);
    done(std::move(r));
  }

  void release(Transfer* t) {
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_cleanup(t->easy);
    transfers.erase(t);
  }

  void collectDone() {
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURLcode rc = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      onDone(t, rc);
    }
  }

  // --- curl's sockets and timer on Asio -------------------------------------

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Lane*>(userp);
    if (what == CURL_POLL_REMOVE) {
      // Not a close: the connection may sit in the cache for reuse. Drop the watch only.
      self->unwatch(fd);
      return 0;
    }
    // May name a socket we never saw opened (the resolver's), so create on demand.
    auto& w = self->watches[fd];
    if (!w) w = std::make_shared<Watch>(self->io, fd);
    w->what = what;
    self->arm(w);
    return 0;
  }

  static int onClose(void* userp, curl_socket_t fd) {
    static_cast<Lane*>(userp)->unwatch(fd);
    return ::close(fd);
  }

  void unwatch(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    std::shared_ptr<Watch> w = std::move(it->second);
    watches.erase(it);
    w->alive = false;
    boost::system::error_code ignored;
    w->descriptor.cancel(ignored);
    w->descriptor.release();  // curl owns the descriptor and closes it
  }

  void arm(const std::shared_ptr<Watch>& w) {
    using Wait = asio::posix::descriptor_base::wait_type;
    armOne(w, w->readArmed, Wait::wait_read, CURL_CSELECT_IN, CURL_POLL_IN);
    armOne(w, w->writeArmed, Wait::wait_write, CURL_CSELECT_OUT, CURL_POLL_OUT);
  }

  void armOne(const std::shared_ptr<Watch>& w, bool& armed,
              asio::posix::descriptor_base::wait_type type, int event, int wanted) {
    if ((w->what & wanted) == 0 || armed) return;
    armed = true;
    // `armed` lives in *w, which the handler keeps alive.
    w->descriptor.async_wait(type, [this, w, &armed, event, wanted](boost::system::error_code ec) {
      armed = false;
      onReady(w, ec, event, wanted);
    });
  }

  void onReady(const std::shared_ptr<Watch>& w, boost::system::error_code ec, int event,
               int wanted) {
    if (ec == asio::error::operation_aborted || !w->alive || multi == nullptr) return;
    if ((w->what & wanted) == 0) return;  // curl no longer waits for this direction
    int running = 0;
    curl_multi_socket_action(multi, w->fd, ec ? CURL_CSELECT_ERR : event, &running);
    collectDone();
    // The action may have dropped this socket (or even reused its number): re-arm only if still
    // ours.
    if (w->alive) arm(w);
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<Lane*>(userp);
    if (timeoutMs < 0) {
      self->timer.cancel();
      return 0;
    }
    // Even a zero delay goes through the loop: curl must not be re-entered from its callback.
    self->timer.expires_after(std::chrono::milliseconds(timeoutMs));
    self->timer.async_wait([self](boost::system::error_code ec) {
      if (ec || self->multi == nullptr) return;
      int running = 0;
      curl_multi_socket_action(self->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      self->collectDone();
    });
    return 0;
  }

  // --- the end --------------------------------------------------------------

  void shutdown() {
    closing = true;
    std::vector<Callback> owed;
    while (!transfers.empty()) {
      Transfer* t = transfers.begin()->first;
      owed.push_back(std::move(t->done));
      release(t);
    }
    curl_multi_cleanup(multi);  // closes the cached connections through onClose
    multi = nullptr;
    timer.cancel();
    while (!watches.empty()) unwatch(watches.begin()->first);
    work.reset();
    for (Callback& done : owed) finishNoAnswer(std::move(done), "client shut down");
  }
};

// One lane per CPU the process may run on: one multi handle on one thread
// tops out near ten thousand requests a second, fewer than many concurrent
// details requests ask for. Each request goes to the lane with the fewest
// under way, the first on a tie, so requests one after another stay on one
// lane and reuse its connections.
struct Client::Impl {
  explicit Impl(Options options) {
    const unsigned cpus = sys::usableCpus();
    for (unsigned i = 0; i < cpus; ++i) lanes.push_back(std::make_unique<Lane>(options));
  }
  Lane& leastBusy() {
    Lane* best = lanes.front().get();
    for (const auto& lane : lanes) {
      if (lane->underWay.load(std::memory_order_relaxed) <
          best->underWay.load(std::memory_order_relaxed)) {
        best = lane.get();
      }
    }
    return *best;
  }

  std::vector<std::unique_ptr<Lane>> lanes;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(options)) {}
Client::~Client() = default;

void Client::get(std::string url, Callback done) {
  Lane& lane = impl_->leastBusy();
  lane.underWay.fetch_add(1, std::memory_order_relaxed);
  // Counted down before the caller hears back, so that its next request sees the lane free.
  Callback counted([&lane, done = std::move(done)](Result r) mutable {
    lane.underWay.fetch_sub(1, std::memory_order_relaxed);
    done(std::move(r));
  });
  asio::post(lane.io, [&lane, url = std::move(url), done = std::move(counted)]() mutable {
    lane.start(std::move(url), std::move(done));
  });
}

}  // namespace platform::client
