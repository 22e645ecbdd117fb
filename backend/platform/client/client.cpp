#include "platform/client/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/client/address.hpp"
#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"
#include "platform/sys/cpus.hpp"

namespace platform::client {

Result Fetcher::fetch(std::string url) {
  std::promise<Result> outcome;
  auto ready = outcome.get_future();
  get(std::move(url), [&outcome](Result r) { outcome.set_value(std::move(r)); });
  return ready.get();
}

namespace {

using Clock = std::chrono::steady_clock;

// Idle transfers a lane keeps for reuse, each an easy handle with its 16 KiB
// receive buffer; past this many, a finished one is freed.
constexpr std::size_t kIdleTransfers = 256;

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

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The scheme of `url` in lower case, or the parser's complaint. The common
// forms are told by their prefix; anything else goes to libcurl's parser.
bool urlScheme(const std::string& url, std::string& scheme, std::string& error) {
  if (startsWithIgnoringCase(url, "https://")) {
    scheme = "https";
    return true;
  }
  if (startsWithIgnoringCase(url, "http://")) {
    scheme = "http";
    return true;
  }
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

}  // namespace

// One curl multi handle driven by an epoll loop on a thread of its own.
struct Lane {
  // One GET with its redirect chain, on an easy handle kept for the next one.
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
    char error[CURL_ERROR_SIZE] = {};
  };

  // A request handed over by get(), not yet started.
  struct Pending {
    std::string url;
    Callback done;
  };

  // One descriptor curl has named. A connection socket (opened through
  // onOpen) stays in the epoll set while it rests in curl's cache, so a
  // reused connection costs no epoll_ctl; one that stirs there is taken out.
  struct Socket {
    std::uint32_t wanted = 0;      // EPOLLIN / EPOLLOUT as curl last asked
    std::uint32_t registered = 0;  // what the epoll set holds for it
    bool ours = false;             // opened by onOpen, so closed through onClose
    bool known = false;
  };

  // By descriptor number: the numbers a process uses are few and dense.
  class Sockets {
   public:
    Socket* find(int fd) {
      auto i = static_cast<std::size_t>(fd);
      return i < table_.size() && table_[i].known ? &table_[i] : nullptr;
    }
    Socket& add(int fd) {
      auto i = static_cast<std::size_t>(fd);
      if (i >= table_.size()) table_.resize(std::max(i + 1, table_.size() * 2));
      table_[i].known = true;
      return table_[i];
    }
    void forget(int fd) {
      if (Socket* s = find(fd)) *s = Socket{};
    }

   private:
    std::vector<Socket> table_;
  };

  Options options;
  Settings settings;
  CURLM* multi = nullptr;
  int epoll = -1;
  int wake = -1;  // eventfd: get() and the destructor rouse the loop

  std::mutex mutex;  // guards `incoming` and `stopping`
  std::vector<Pending> incoming;
  bool stopping = false;
  std::atomic<bool> roused{false};
  std::atomic<int> underWay{0};  // requests handed to this lane and not yet answered

  // The loop's own.
  std::optional<Clock::time_point> due;  // curl's timer
  bool precise = true;                   // epoll_pwait2 is there
  Sockets sockets;
  std::list<Transfer> live, idle;
  bool closing = false;
  std::thread thread;

  explicit Lane(Options o) : options(o) {
    initCurlOnce();
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll < 0 || wake < 0) throw std::system_error(errno, std::generic_category(), "client");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Lane::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Lane::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kIdleTransfers));
    thread = std::thread([this] { run(); });
  }

  ~Lane() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    rouse();
    thread.join();
    // Handed over while the loop was ending.
    for (Pending& p : incoming) finish(std::move(p.done), noAnswer(p.url, "client shut down"));
    ::close(wake);
    ::close(epoll);
  }

  // --- handing work to the loop ---------------------------------------------

  void post(Pending p) {
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(p));
    }
    rouse();
  }

  void rouse() {
    if (roused.exchange(true)) return;  // a wake-up is on its way already
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof(one));
  }

  // Takes what get() handed over; false once the lane is to stop.
  bool takeIncoming(std::vector<Pending>& batch) {
    roused.store(false);
    std::lock_guard lock(mutex);
    batch.swap(incoming);
    return !stopping;
  }

  // --- the loop -------------------------------------------------------------

  void run() {
    for (;;) {
      try {
        loop();
        return;
      } catch (...) {  // nothing ends the lane but the destructor
        guarded("the lane", [] { throw; });
      }
    }
  }

  void loop() {
    std::vector<Pending> batch;
    epoll_event events[64];
    for (;;) {
      int n = waitForEvents(events, 64);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wake) {
          std::uint64_t count;
          [[maybe_unused]] auto r = ::read(wake, &count, sizeof(count));
        } else {
          onEvent(events[i].data.fd, events[i].events);
        }
      }
      bool going = takeIncoming(batch);
      for (Pending& p : batch) guarded("the lane", [&] { start(std::move(p)); });
      batch.clear();
      if (!going) return shutdown();
      if (due && Clock::now() >= *due) {
        due.reset();
        int running = 0;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        collectDone();
      }
    }
  }

  // Until an event or curl's timer, kept to the microsecond where the kernel
  // has epoll_pwait2 (curl reports a time-out with its elapsed milliseconds).
  // The kernel lets a wait run 0.1% long, so a long one ends that much early
  // and the rest is waited again.
  int waitForEvents(epoll_event* events, int max) {
    using namespace std::chrono_literals;
    if (!due) return epoll_wait(epoll, events, max, -1);
    auto left = std::max(Clock::duration::zero(), *due - Clock::now());
    if (left > 1ms) left -= left / 1000 + 50us;
    if (precise) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      int n = epoll_pwait2(epoll, events, max, &ts, nullptr);
      if (n >= 0 || errno != ENOSYS) return n;
      precise = false;
    }
    // Rounded up, so the loop does not wake just before the timer is due.
    return epoll_wait(epoll, events, max,
                      static_cast<int>(std::min<long long>(
                          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1000000)));
  }

  void onEvent(int fd, std::uint32_t events) {
    Socket* s = sockets.find(fd);
    if (s == nullptr) return;
    if (s->wanted == 0) {  // a cached connection stirred: its end or junk
      setEvents(fd, *s, 0);
      return;
    }
    int bits = 0;
    if (events & EPOLLIN) bits |= CURL_CSELECT_IN;
    if (events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
    if (events & (EPOLLERR | EPOLLHUP)) bits |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(multi, fd, bits, &running);
    collectDone();
  }

  void setEvents(int fd, Socket& s, std::uint32_t events) {
    if (s.registered == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (events == 0) {
      epoll_ctl(epoll, EPOLL_CTL_DEL, fd, &ev);
      s.registered = 0;
      return;
    }
    int op = s.registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(epoll, op, fd, &ev) != 0) {
      // The set knows better: the number was closed and reused, or is there already.
      op = errno == EEXIST ? EPOLL_CTL_MOD : errno == ENOENT ? EPOLL_CTL_ADD : -1;
      if (op < 0 || epoll_ctl(epoll, op, fd, &ev) != 0) {
        s.registered = 0;  // curl waits in vain; the transfer's time-out ends it
        return;
      }
    }
    s.registered = events;
  }

  // --- requests -------------------------------------------------------------

  void start(Pending p) {
    if (closing) return finish(std::move(p.done), noAnswer(p.url, "client shut down"));
    Transfer* t = acquire();
    if (t == nullptr) return finish(std::move(p.done), noAnswer(p.url, "cannot create a transfer"));
    t->done = std::move(p.done);
    t->requests = 1;
    t->deadline = Clock::now() + options.totalTimeout;
    t->startClass.reset();
    try {
      if (std::string error; !aim(t, p.url, error)) return complete(t, noAnswer(p.url, error));
      launch(t, p.url);
    } catch (...) {
      complete(t, failure(std::current_exception()));
    }
  }

  // An idle transfer, or a new one; its handle configured for a request.
  Transfer* acquire() {
    if (idle.empty()) {
      CURL* easy = curl_easy_init();
      if (easy == nullptr) return nullptr;
      idle.emplace_back().easy = easy;
    }
    auto it = std::prev(idle.end());
    live.splice(live.end(), idle, it);
    Transfer* t = &*it;
    t->lane = this;
    t->self = it;
    configure(t);
    return t;
  }

  // Back to the idle list with nothing of its request left: the handle reset,
  // the body's memory freed.
  void release(Transfer* t) {
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_reset(t->easy);
    curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);  // so its cleanup leaves SIGPIPE alone too
    std::string().swap(t->body);
    t->reason.clear();
    t->refused.clear();
    if (idle.size() < kIdleTransfers && !closing) {
      idle.splice(idle.end(), live, t->self);
    } else {
      curl_easy_cleanup(t->easy);
      live.erase(t->self);
    }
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
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Lane::onOpen);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Lane::onClose);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Lane::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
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
    t->outOfMemory = false;
    t->refused.clear();
    t->body.clear();
    t->error[0] = '\0';
    return true;
  }

  static std::size_t onBody(char* data, std::size_t, std::size_t size, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t room = t->lane->options.maxBodyBytes - t->body.size();
    try {
      if (t->body.empty()) {
        curl_off_t length = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length > 0) t->body.reserve(std::min<std::size_t>(length, room));
      }
      if (size > room) {
        t->body.append(data, room);
        t->capped = true;
        return 0;  // aborts the transfer: the cap holds whether or not a length was announced
      }
      t->body.append(data, size);
    } catch (const std::bad_alloc&) {  // must not unwind through libcurl
      t->outOfMemory = true;
      return 0;
    }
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
        try {
          if (rest.size() > 4) t->reason.assign(rest.substr(4));
        } catch (const std::bad_alloc&) {
          t->outOfMemory = true;
          return 0;
        }
      }
    } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
      t->headersDone = true;
    }
    return size;
  }

  // --- where a connection may go --------------------------------------------

  // Whether hop `t->requests` may not use a connection to `kind` at
  // `address`; if so, t->refused says why. The chain's first address is the
  // configured one: it sets the class that later hops may stay in. Called
  // from inside libcurl, like the two below, so nothing may escape.
  static bool refuse(Transfer* t, std::optional<AddressClass> kind,
                     std::string_view address) noexcept {
    if (t->requests == 1 || kind == AddressClass::Public) return false;
    if (kind && kind == t->startClass) return false;
    try {
      t->refused = kind ? "redirect to a " + std::string(describe(*kind)) + " address (" +
                              std::string(address) + ") refused"
                        : "redirect to an address of unknown kind refused";
    } catch (...) {
      t->outOfMemory = true;
    }
    return true;
  }

  static curl_socket_t onOpen(void* clientp, curlsocktype, curl_sockaddr* address) noexcept {
    auto* t = static_cast<Transfer*>(clientp);
    if (t->requests > 1) {
      sockaddr_storage peer{};
      std::memcpy(&peer, &address->addr, std::min<std::size_t>(address->addrlen, sizeof(peer)));
      char text[INET6_ADDRSTRLEN] = "?";
      if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof(text));
      else if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof(text));
      if (refuse(t, classifyAddress(reinterpret_cast<sockaddr*>(&peer), address->addrlen), text))
        return CURL_SOCKET_BAD;
    }
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
      int cause = errno;
      bool named = cause == EMFILE || cause == ENFILE
                       ? assignNoThrow(t->refused, "out of file descriptors", "")
                       : assignNoThrow(t->refused, "cannot open a socket: ", std::strerror(cause));
      t->outOfMemory = !named;
      return CURL_SOCKET_BAD;
    }
    try {
      t->lane->sockets.add(fd) = Socket{.ours = true, .known = true};  // maybe a number reused
    } catch (...) {
      ::close(fd);
      t->outOfMemory = true;
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int onPrereq(void* clientp, char* primaryIp, char*, int, int) noexcept {
    auto* t = static_cast<Transfer*>(clientp);
    std::optional<AddressClass> kind;
    try {
      kind = classifyAddress(primaryIp != nullptr ? primaryIp : "");
    } catch (...) {
      t->outOfMemory = true;
      return CURL_PREREQFUNC_ABORT;
    }
    if (t->requests == 1) t->startClass = kind;
    if (refuse(t, kind, primaryIp != nullptr ? primaryIp : "")) return CURL_PREREQFUNC_ABORT;
    t->refused.clear();  // a connection was made after all
    return CURL_PREREQFUNC_OK;
  }

  static bool assignNoThrow(std::string& to, std::string_view a, std::string_view b) noexcept {
    try {
      to.assign(a).append(b);
      return true;
    } catch (...) {
      return false;
    }
  }

  // --- outcomes -------------------------------------------------------------

  void onDone(Transfer* t, CURLcode rc) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    bool timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    if (t->headersDone && !timedOut && isRedirect(status)) {
      char* location = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        if (t->requests >= options.maxRequests)
          return complete(
              t, noAnswer(effectiveUrl(t),
                          "stopped after " + std::to_string(options.maxRequests) + " redirects"));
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
      r.error = "GET " + effectiveUrl(t) + ": " +
                (t->capped ? "body longer than " + std::to_string(options.maxBodyBytes) + " bytes"
                           : errorText(t, rc));
    } else {
      r = noAnswer(effectiveUrl(t), errorText(t, rc));
    }
    complete(t, std::move(r));
  }

  static std::string effectiveUrl(Transfer* t) {
    char* url = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
    return url != nullptr ? url : "";
  }

  // The cause in our own words where libcurl's would mislead.
  static std::string errorText(Transfer* t, CURLcode rc) {
    if (!t->refused.empty()) return t->refused;
    if (t->outOfMemory) return "out of memory";
    // libcurl reports a header line past its 100 KiB bound as running out of memory.
    if (rc == CURLE_OUT_OF_MEMORY && !t->headersDone)
      return "header too large (a line past 100 KiB)";
    return t->error[0] != '\0' ? std::string(t->error) : std::string(curl_easy_strerror(rc));
  }

  // For an exception that stopped a transfer of ours: a text without allocation.
  static Result failure(std::exception_ptr cause) {
    Result r;
    try {
      std::rethrow_exception(cause);
    } catch (const std::bad_alloc&) {
      r.error = "out of memory";
    } catch (...) {
      r.error = "internal error";
    }
    return r;
  }

  static Result noAnswer(const std::string& url, const std::string& why) {
    Result r;
    r.error = "GET " + url + ": " + why;
    return r;
  }

  // Counted down before the caller hears back, so that its next request sees the lane free.
  void finish(Callback done, Result r) {
    underWay.fetch_sub(1, std::memory_order_relaxed);
    guarded("a callback", [&] { done(std::move(r)); });
  }

  // Frees the transfer first, so the callback may start new requests freely.
  void complete(Transfer* t, Result r) {
    Callback done = std::move(t->done);
    release(t);
    finish(std::move(done), std::move(r));
  }

  void collectDone() {
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURLcode rc = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      try {
        onDone(t, rc);
      } catch (...) {  // before complete(), which throws nothing
        complete(t, failure(std::current_exception()));
      }
    }
  }

  // --- curl's sockets and timer ---------------------------------------------

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Lane*>(userp);
    Socket* known = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // Not a close: the connection may rest in the cache for reuse.
      if (known == nullptr) return 0;
      Socket& s = *known;
      s.wanted = 0;
      if (s.ours && s.registered == EPOLLIN) return 0;  // left in the set until it stirs
      self->setEvents(fd, s, 0);
      if (!s.ours) self->sockets.forget(fd);  // the resolver's, which curl closes itself
      return 0;
    }
    // May name a socket that onOpen never saw (the resolver's).
    Socket& s = known != nullptr ? *known : self->sockets.add(fd);
    s.wanted = (what & CURL_POLL_IN ? std::uint32_t{EPOLLIN} : 0u) |
               (what & CURL_POLL_OUT ? std::uint32_t{EPOLLOUT} : 0u);
    self->setEvents(fd, s, s.wanted);
    return 0;
  }

  static int onClose(void* userp, curl_socket_t fd) {
    static_cast<Lane*>(userp)->sockets.forget(fd);  // closing it leaves the epoll set too
    return ::close(fd);
  }

  // Never re-enters curl: the loop acts on the timer once it is due, even at 0.
  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<Lane*>(userp);
    if (timeoutMs < 0)
      self->due.reset();
    else
      self->due = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
  }

  // --- the end --------------------------------------------------------------

  void shutdown() {
    closing = true;
    std::vector<Callback> owed;
    while (!live.empty()) {
      Transfer* t = &live.front();
      owed.push_back(std::move(t->done));
      release(t);
    }
    curl_multi_cleanup(multi);  // closes the cached connections through onClose
    multi = nullptr;
    for (Transfer& t : idle) curl_easy_cleanup(t.easy);
    idle.clear();
    for (Callback& done : owed) {
      Result r;
      r.error = "client shut down";
      finish(std::move(done), std::move(r));
    }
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
  lane.post({std::move(url), std::move(done)});
}

}  // namespace platform::client
