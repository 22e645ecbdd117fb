#include "platform/http/server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/sealed_body.hpp"
#include "platform/http/target.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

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

std::size_t defaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const std::size_t files = limit.rlim_cur;
  return std::max<std::size_t>(1, files - std::min<std::size_t>(files / 4, 256));
}

namespace {

// SIGPIPE blocked on the calling thread for the object's life; see sendBodyQuietly.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked() { pthread_sigmask(SIG_BLOCK, &pipeSignal(), &old_); }
  ~PipeSignalBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

  static const sigset_t& pipeSignal() {
    static const sigset_t set = [] {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGPIPE);
      return s;
    }();
    return set;
  }

 private:
  sigset_t old_;
};

// Takes back a SIGPIPE pending on this thread, which must have it blocked.
void takeBackPipeSignal() {
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    timespec now{};
    sigtimedwait(&PipeSignalBlocked::pipeSignal(), nullptr, &now);
  }
}

// The pages of the large sealed bodies one loop thread sends, held in pipes
// of its own. sendfile looks every 4 KiB page of a memory file up again on
// each answer, the dearest step of a large answer; tee(2) hands the pages
// already in a pipe on by reference, so that a body is one tee and one
// splice. Each thread holds its own copy of the pages, whose reference
// counts other threads' answers then leave alone, and needs no lock.
//
// The pipes are made together, on the thread's first such answer, and then
// refilled, never replaced: a fixed set of descriptors per thread.
class PagePipes {
 public:
  // Smaller bodies are a page or few, as cheap to look up as to tee.
  static constexpr std::size_t kSmallest = 16 * 1024;

  static PagePipes& ofThisThread() {
    thread_local PagePipes pipes;
    return pipes;
  }

  PagePipes() = default;
  PagePipes(const PagePipes&) = delete;
  PagePipes& operator=(const PagePipes&) = delete;
  ~PagePipes() { closeAll(); }

  // Puts the whole of `body` into the outgoing pipe: false when it cannot
  // (small, too large for a pipe, out of descriptors), and nothing is then staged.
  bool stage(const std::shared_ptr<const SealedBody>& body) {
    if (body->size() < kSmallest || body->size() >= tooLarge_ || !ready()) return false;
    Held* held = find(body);
    if (held == nullptr) held = hold(body);
    if (held == nullptr) return false;
    if (!outgoing_.fits(body->size())) {
      tooLarge_ = body->size();
      return false;
    }
    ssize_t copied = ::tee(held->pipe.out, outgoing_.in, body->size(), SPLICE_F_NONBLOCK);
    if (copied > 0) staged_ = static_cast<std::size_t>(copied);
    if (copied == static_cast<ssize_t>(body->size())) return true;
    discard();
    return false;
  }

  // Sends staged bytes to `socket`; what a splice returns.
  ssize_t send(int socket) {
    ssize_t sent = ::splice(outgoing_.out, nullptr, socket, nullptr, staged_, SPLICE_F_NONBLOCK);
    if (sent > 0) staged_ -= static_cast<std::size_t>(sent);
    return sent;
  }

  // Drops what is still staged, so that the next answer starts empty.
  void discard() {
    if (!empty(outgoing_, staged_)) closeAll();  // cannot happen; made afresh next time
    staged_ = 0;
  }

 private:
  struct Pipe {
    int out = -1, in = -1;  // read and write ends
    std::size_t capacity = 0;

    bool open() {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      out = ends[0];
      in = ends[1];
      capacity = static_cast<std::size_t>(std::max(0, ::fcntl(in, F_GETPIPE_SZ)));
      return true;
    }
    // Room for `size` bytes: a pipe holds a page per slot, however few bytes it holds.
    bool fits(std::size_t size) {
      if (capacity >= size) return true;
      if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
      int got = ::fcntl(in, F_SETPIPE_SZ, static_cast<int>(size));
      if (got < 0) return false;
      capacity = static_cast<std::size_t>(got);
      return capacity >= size;
    }
    void close() {
      if (out >= 0) ::close(out);
      if (in >= 0) ::close(in);
      out = in = -1;
      capacity = 0;
    }
  };

  struct Held {
    std::weak_ptr<const SealedBody> body;
    std::size_t size = 0;  // bytes in the pipe
    unsigned lastUse = 0;
    Pipe pipe;
  };

  bool ready() {
    if (outgoing_.out >= 0) return true;
    // Out of descriptors, say: sendfile serves meanwhile, and a second later
    // the pipes are tried again.
    std::time_t now = std::time(nullptr);
    if (now == lastTry_) return false;
    lastTry_ = now;
    bool made = sink() >= 0 && outgoing_.open();
    for (Held& held : held_) made = made && held.pipe.open();
    if (!made) closeAll();
    return made;
  }

  void closeAll() {
    for (Held& held : held_) {
      held.pipe.close();
      held.body.reset();
      held.size = 0;
    }
    outgoing_.close();
  }

  // Compared by owner, which costs no atomic operation: a body's control
  // block lives while a weak pointer to it does, so no other body can have it.
  Held* find(const std::shared_ptr<const SealedBody>& body) {
    for (Held& held : held_) {
      if (!held.body.owner_before(body) && !body.owner_before(held.body)) {
        held.lastUse = ++clock_;
        return &held;
      }
    }
    return nullptr;
  }

  // Refills the pipe of a body gone, or else of the one used longest ago.
  Held* hold(const std::shared_ptr<const SealedBody>& body) {
    Held* slot = &held_[0];
    for (Held& held : held_) {
      if (held.body.expired()) {
        slot = &held;
        break;
      }
      if (held.lastUse < slot->lastUse) slot = &held;
    }
    slot->body.reset();
    if (!empty(slot->pipe, slot->size)) {
      closeAll();
      return nullptr;
    }
    slot->size = 0;
    if (!slot->pipe.fits(body->size())) {
      tooLarge_ = body->size();  // past the system's pipe size limit: not tried again
      return nullptr;
    }
    // Copied in, not spliced from the file, so that the pages are this thread's own.
    char chunk[16 * 1024];
    for (std::size_t offset = 0; offset < body->size();) {
      ssize_t n = ::pread(body->fd(), chunk, std::min(sizeof(chunk), body->size() - offset),
                          static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(slot->pipe.in, chunk, static_cast<std::size_t>(n))) {
        empty(slot->pipe, offset + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        return nullptr;
      }
      offset += static_cast<std::size_t>(n);
      slot->size = offset;
    }
    slot->body = body;
    slot->lastUse = ++clock_;
    return slot;
  }

  static bool writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd, bytes, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Drops the `size` bytes in `pipe` into /dev/null, which costs no copy.
  static bool empty(Pipe& pipe, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::splice(pipe.out, nullptr, sink(), nullptr, size, SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // One for the process, never closed.
  static int sink() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
  }

  // A list's answer comes in up to three codings.
  std::array<Held, 3> held_;
  Pipe outgoing_;
  std::size_t staged_ = 0;
  unsigned clock_ = 0;
  std::time_t lastTry_ = 0;
  std::size_t tooLarge_ =
      std::numeric_limits<std::size_t>::max();  // bodies this large go by sendfile
};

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

bool framedSoundly(bool transferEncoding, bool chunked, std::size_t hosts, unsigned version) {
  if (transferEncoding && !chunked) return false;
  return hosts == 1 || (hosts == 0 && version < 11);
}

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

// Beast has no body that drops what it reads. No handler reads a body, so
// this one keeps nothing: a declared length reserves no memory, and the
// parser still counts every byte against the body limit.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return beast::buffer_bytes(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// The parsed fields of the request under way, lent to its Request.
class ParsedFields final : public FieldSource {
 public:
  void use(const bhttp::fields& fields) { fields_ = &fields; }
  std::optional<std::string_view> find(std::string_view name) const override {
    auto it = fields_->find(name);
    if (it == fields_->end()) return std::nullopt;
    return it->value();
  }
  void copyTo(std::vector<std::pair<std::string, std::string>>& out) const override {
    for (const auto& field : *fields_) out.emplace_back(field.name_string(), field.value());
  }

 private:
  const bhttp::fields* fields_ = nullptr;
};

// Whether the server still takes answers. Every connection's delivery shares
// it, so an answer that comes after the server is gone finds it shut and
// touches nothing of the server.
struct Gate {
  std::mutex mutex;
  bool open = true;
};

class Session;
// A connection's executor: the event loop it was given, which one thread
// runs, so it orders the connection's work as a strand would, at no cost.
using Strand = net::io_context::executor_type;

// What the connections share with the server; it outlives all of them.
struct Core {
  Core(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {}

  using Roll = std::list<std::weak_ptr<Session>>;
  // Adds a new connection to the roll that stop() reads; false once stopping.
  bool enlist(const std::shared_ptr<Session>& session, Roll::iterator& where) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    where = sessions.insert(sessions.end(), session);
    return true;
  }
  void discharge(Roll::iterator where) {
    std::lock_guard lock(mutex);
    sessions.erase(where);
  }

  Handler handler;
  ServerOptions options;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::mutex mutex;
  bool stopping = false;
  Roll sessions;
  std::atomic<std::size_t> live{0};  // sessions in existence, each holding its socket
};

// The sink of every Responder of one connection. It holds the connection
// weakly: an answer for a connection that has gone, or from after the server
// has gone, is dropped.
class Delivery final : public ResponseSink {
 public:
  Delivery(std::weak_ptr<Session> session, Session* raw, std::shared_ptr<Gate> gate)
      : session_(std::move(session)), raw_(raw), gate_(std::move(gate)) {}
  void deliver(Response response) override;

  // The delivery whose handler runs on this thread, if any: an answer given
  // inside the handler is on the connection's strand already. A delivery, not
  // a connection, because a Responder keeps its delivery alive while a
  // closed connection's address may be taken by a new one.
  static thread_local const Delivery* handlingHere;

 private:
  std::weak_ptr<Session> session_;
  Session* raw_;  // used only while its handler runs on this thread, when it is alive
  std::shared_ptr<Gate> gate_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Strand strand, Core& core)
      : core_(core),
        strand_(strand),
        stream_(std::move(socket)),
        wait_(strand),
        socketTimer_(strand) {
    ++core_.live;
    if (core_.options.observer) core_.options.observer->connectionOpened();
  }
  ~Session() {
    --core_.live;
    if (enlisted_) core_.discharge(where_);
    if (core_.options.observer) core_.options.observer->connectionClosed();
  }

  void start() {
    net::dispatch(strand_, [self = shared_from_this()] {
      self->enlisted_ = self->core_.enlist(self, self->where_);
      if (!self->enlisted_) return self->closeNow();
      self->delivery_ = std::make_shared<Delivery>(self, self.get(), self->core_.gate);
      self->readHeader();
    });
  }

  void stop() {
    net::post(strand_, [self = shared_from_this()] { self->halt(); });
  }

  // From any thread, through the delivery.
  void answerFromAfar(std::shared_ptr<Session> self, Response response) {
    net::post(strand_, [self = std::move(self), response = std::move(response)]() mutable {
      self->answer(std::move(response));
    });
  }

  // On the strand.
  void answer(Response response) {
    if (state_ != State::Handling) return;  // closed meanwhile
    if (!stopping_) wait_.cancel();         // while stopping it bounds the write too
    write(std::move(response));
  }

 private:
  enum class State { Reading, Handling, Writing, Closing, Closed };

  void readHeader() {
    newParser();
    readRestOfHeader();
  }

  // Reads until the parser's header is whole, parsing what the buffer holds first.
  void readRestOfHeader() {
    stream_.expires_after(core_.options.headerTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void newParser() {
    state_ = State::Reading;
    version_ = 11;
    keepAlive_ = false;
    head_ = false;
    parser_.emplace();
    parser_->header_limit(core_.options.headerLimit);
    parser_->body_limit(core_.options.bodyLimit);
  }

  // The first bytes of a request, read into the session's own 256 bytes.
  // Usually they hold the whole header, which is parsed from there: only
  // bytes beyond it (pipelined requests) or a header not yet whole go into
  // the read buffer, which then often needs no memory at all. The request is
  // handled in a step of its own on the loop, as after Beast's read: handled
  // inline, with 128 busy connections on one loop, a few of them waited up to
  // 200 ms for their answers.
  void onFirstBytes(std::size_t n) {
    newParser();
    beast::error_code ec;
    std::size_t used = parser_->put(net::buffer(firstBytes_.data(), n), ec);
    buffer_.commit(net::buffer_copy(buffer_.prepare(n - used),
                                    net::buffer(firstBytes_.data() + used, n - used)));
    if (ec == bhttp::error::need_more) return readRestOfHeader();
    net::post(strand_, [self = shared_from_this(), ec, used] { self->onHeader(ec, used); });
  }

  // A completion queued before a stop closed the connection may still run.
  bool closed() const { return state_ == State::Closed; }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec || closed()) return reject(ec);
    const auto& message = parser_->get();
    version_ = message.version();
    keepAlive_ = message.keep_alive();
    head_ = message.method() == bhttp::verb::head;
    if (!framedSoundly(message)) return refuse(400);
    if (parser_->is_done()) return onRequest({}, 0);
    stream_.expires_after(core_.options.headerTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&Session::onRequest, shared_from_this()));
  }

  bool framedSoundly(const bhttp::request<DiscardBody>& message) const {
    return platform::http::framedSoundly(message.count(bhttp::field::transfer_encoding) > 0,
                                         parser_->chunked(), message.count(bhttp::field::host),
                                         message.version());
  }

  void onRequest(beast::error_code ec, std::size_t) {
    if (ec || closed()) return reject(ec);
    const auto& message = parser_->get();
    request_ = Request{};
    request_.method = std::string(message.method_string());
    request_.version = version_;
    if (!parseTarget(message.target(), request_)) return refuse(400);
    fields_.use(message);
    request_.fields.lend(&fields_);

    state_ = State::Handling;
    stream_.expires_never();
    received_ = std::chrono::steady_clock::now();
    const Delivery* outer = std::exchange(Delivery::handlingHere, delivery_.get());
    try {
      core_.handler(request_, Responder(delivery_));
    } catch (const std::exception& e) {
      // The responder has answered 500 while unwinding; the connection lives on.
      log::error("http: handler failed for {} {}: {}", message.method_string(), message.target(),
                 e.what());
    } catch (...) {
      log::error("http: handler failed for {} {}", message.method_string(), message.target());
    }
    Delivery::handlingHere = outer;

    // A handler that answers later leaves the connection to this timer,
    // which only a stop ends. (Nothing else can run on the strand before it is set.)
    if (state_ == State::Handling) {
      wait_.expires_at(net::steady_timer::time_point::max());
      wait_.async_wait(beast::bind_front_handler(&Session::onWaitEnd, shared_from_this()));
    }
  }

  // Only a stop ends the wait: the answer under way took too long.
  void onWaitEnd(beast::error_code ec) {
    if (ec == net::error::operation_aborted) return;
    closeNow();
  }

  // A request that could not be read: answer what the client can act on, then close.
  void reject(beast::error_code ec) {
    if (closed()) return;
    if (ec == bhttp::error::header_limit) return refuse(431);
    if (ec == bhttp::error::body_limit) return refuse(413);
    bool gone = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
    if (!gone && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return refuse(400);  // malformed request
    }
    closeNow();  // the client went away or took too long
  }

  void refuse(unsigned status) {
    request_ = Request{};  // none was read
    received_ = std::chrono::steady_clock::now();
    write(Response(status, true));
  }

  void write(Response response) {
    state_ = State::Writing;
    if (frameDirectly(response)) return sendSealed();
    try {
      response_ = {};
      response_.result(response.status);
      response_.version(version_ == 10 ? 10 : 11);
      response_.set(bhttp::field::date, httpDate());
      for (const Header& header : response.headers) response_.set(header.name(), header.value());

      body_ = std::move(response.body);
      std::size_t length = body_ ? body_->size() : 0;
      // 1xx, 204 and 304 answers carry neither a body nor a length.
      unsigned status = response.status;
      if (status >= 200 && status != 204 && status != 304) {
        if (!head_ && length > 0) {
          if (response.sealed && response.sealed->size() == length) {
            sealed_ = std::move(response.sealed);
          } else {
            response_.body() = {body_->data(), length};
          }
        }
        response_.content_length(length);
      }

      status_ = status;
      close_ = response.close || !keepAlive_ || stopping_;
      response_.keep_alive(!close_);
      serializer_.emplace(response_);
      if (sealed_) takeHead();
    } catch (const std::exception& e) {
      log::error("http: answer {} could not be written: {}", response.status, e.what());
      return closeNow();
    }
    if (sealed_) return sendSealed();
    writeSome();
  }

  // An answer of the kind a published list gives (200, a body sealed, none
  // of the fields the server frames with) is framed here: Beast's fields
  // allocate for each field of each answer. The bytes are those Beast writes
  // (the sealed answers' tests compare them), in a buffer of the thread's,
  // which the header leaves at once unless the socket is full.
  bool frameDirectly(Response& response) {
    if (response.status != 200 || head_ || !response.sealed || !response.body ||
        response.body->empty() || response.sealed->size() != response.body->size()) {
      return false;
    }
    const auto& headers = response.headers;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      for (std::string_view framing : {"Date", "Content-Length", "Connection", "Transfer-Encoding"})
        if (text::equalsIgnoringAsciiCase(it->name(), framing)) return false;
      for (auto before = headers.begin(); before != it; ++before)
        if (text::equalsIgnoringAsciiCase(it->name(), before->name())) return false;
    }
    thread_local std::string head;
    head.clear();
    head += version_ == 10 ? "HTTP/1.0 200 OK\r\nDate: " : "HTTP/1.1 200 OK\r\nDate: ";
    head += httpDate();
    for (const Header& header : headers) {
      head += "\r\n";
      head += header.name();
      head += ": ";
      head += header.value();
    }
    char length[24];
    auto digits = std::to_chars(length, length + sizeof(length), response.body->size()).ptr;
    head += "\r\nContent-Length: ";
    head.append(length, digits);
    close_ = response.close || !keepAlive_ || stopping_;
    if (version_ == 10 && !close_) head += "\r\nConnection: keep-alive";
    if (version_ != 10 && close_) head += "\r\nConnection: close";
    head += "\r\n\r\n";

    status_ = 200;
    body_ = std::move(response.body);
    sealed_ = std::move(response.sealed);
    headData_ = head.data();
    headSize_ = head.size();
    headSent_ = 0;
    fileOffset_ = 0;
    return true;
  }

  // The serialized header of a sealed answer, whose body the kernel sends.
  void takeHead() {
    sealedHead_.clear();
    headSent_ = 0;
    fileOffset_ = 0;
    serializer_->split(true);
    beast::error_code ec;
    while (!serializer_->is_header_done()) {
      std::size_t taken = 0;
      serializer_->next(ec, [&](beast::error_code&, const auto& buffers) {
        for (auto piece : beast::buffers_range_ref(buffers)) {
          sealedHead_.append(static_cast<const char*>(piece.data()), piece.size());
          taken += piece.size();
        }
      });
      if (ec) throw beast::system_error(ec);
      serializer_->consume(taken);
    }
    serializer_.reset();
    headData_ = sealedHead_.data();
    headSize_ = sealedHead_.size();
  }

  // The header with MSG_MORE, so that it leaves in one segment with the start
  // of the body, then the body straight from the sealed file's pages. Written
  // by hand because Asio and Beast have no sendfile.
  void sendSealed() {
    int socket = stream_.socket().native_handle();
    for (;;) {
      ssize_t sent;
      if (headSent_ < headSize_) {
        sent = ::send(socket, headData_ + headSent_, headSize_ - headSent_,
                      MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) headSent_ += static_cast<std::size_t>(sent);
      } else if (static_cast<std::size_t>(fileOffset_) < sealed_->size()) {
        sent = sendBodyQuietly(socket);
      } else {
        return answered(true);
      }
      if (sent > 0) continue;
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Other answers of this thread reuse its buffer meanwhile.
        if (headSent_ < headSize_ && headData_ != sealedHead_.data()) {
          sealedHead_.assign(headData_, headSize_);
          headData_ = sealedHead_.data();
        }
        return awaitWritable();
      }
      return closeNow();  // the client has gone
    }
  }

  // As for writeSome: each wait for room gets its own time.
  // sendfile and splice have no MSG_NOSIGNAL: to a client that has gone they raise
  // SIGPIPE, which would end the process. The loop threads keep it blocked
  // while they serve (SignalsQuiet), and a SIGPIPE that a send cut short
  // raised is taken back here, so none stays pending.
  ssize_t sendBodyQuietly(int socket) {
    const std::size_t wanted = sealed_->size() - static_cast<std::size_t>(fileOffset_);
    ssize_t sent;
    auto& pipes = PagePipes::ofThisThread();
    if (fileOffset_ == 0 && pipes.stage(sealed_)) {
      sent = pipes.send(socket);
      const int error = errno;
      // What the socket did not take goes out by sendfile once it has room.
      pipes.discard();
      errno = error;
      if (sent > 0) fileOffset_ += sent;
    } else {
      sent = ::sendfile(socket, sealed_->fd(), &fileOffset_, wanted);
    }
    // Also after a partial send: the bytes count, and the signal is pending all the same.
    const bool cutShort = sent < 0 ? errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR
                                   : static_cast<std::size_t>(sent) < wanted;
    if (cutShort) {
      const int error = errno;
      takeBackPipeSignal();
      errno = error;
    }
    return sent;
  }

  void awaitWritable() {
    awaitSocket(tcp::socket::wait_write, core_.options.sendTimeout, &Session::sendSealed);
  }

  // Waits on the socket itself, which the stream's own time limits do not
  // cover; closes the connection after `limit`.
  void awaitSocket(tcp::socket::wait_type what, std::chrono::milliseconds limit,
                   void (Session::*then)()) {
    socketTimer_.expires_after(limit);
    socketTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec != net::error::operation_aborted) self->closeNow();
    });
    stream_.socket().async_wait(what, [self = shared_from_this(), then](beast::error_code ec) {
      self->socketTimer_.cancel();
      if (ec || self->closed()) return self->closeNow();
      ((*self).*then)();
    });
  }

  // Each write gets its own time to make progress, as a client that reads
  // slowly but steadily is no fault.
  void writeSome() {
    stream_.expires_after(core_.options.sendTimeout);
    bhttp::async_write_some(stream_, *serializer_,
                            beast::bind_front_handler(&Session::onWritten, shared_from_this()));
  }

  void onWritten(beast::error_code ec, std::size_t) {
    if (ec || closed()) return closeNow();
    if (!serializer_->is_done()) return writeSome();
    answered();
  }

  // The answer is out: the next request, or the end. `sentHere`: the answer
  // went out within this step (a sealed one) rather than as the completion
  // of a write, which the loop runs in a step of its own.
  void answered(bool sentHere = false) {
    if (core_.options.observer) {
      core_.options.observer->answered(request_, status_,
                                       std::chrono::steady_clock::now() - received_);
    }
    serializer_.reset();
    body_.reset();
    sealed_.reset();
    if (close_) return lingerThenClose();
    if (buffer_.size() > 0) return readHeader();  // a pipelined request is waiting
    state_ = State::Reading;
    // Thousands of connections may sit idle, and the next request may never
    // come: meanwhile a connection holds no buffer, parser or answer, and
    // waits for the socket to become readable rather than with a buffer.
    parser_.reset();
    request_ = Request{};
    response_ = {};
    buffer_.clear();
    buffer_.shrink_to_fit();
    sealedHead_ = std::string();
    if (!sentHere) return awaitRequest();
    // Read now, Asio's read would find nothing (the client is only getting
    // the answer) and the request would come through epoll: two recv per
    // request. After the loop's other ready connections, as after a write's
    // completion, the read mostly finds the request there: one recv.
    net::post(strand_, [self = shared_from_this()] {
      if (!self->closed()) self->awaitRequest();
    });
  }

  // The first bytes of the next request go into a small buffer of the
  // session's own. A wait for readability re-arms the socket in epoll each
  // time; a read costs instead one recv that finds nothing yet (Asio tries
  // each read at once), which is cheaper, and when the bytes come the same
  // call reads them.
  void awaitRequest() {
    socketTimer_.expires_after(core_.options.idleTimeout);
    socketTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec != net::error::operation_aborted) self->closeNow();
    });
    stream_.socket().async_read_some(
        net::buffer(firstBytes_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->socketTimer_.cancel();
          if (ec || self->closed()) return self->closeNow();
          self->onFirstBytes(n);
        });
  }

  // Closing at once with request bytes unread makes the kernel send a reset,
  // which may wipe the answer before the client has read it. So: end our
  // side, then read and drop what still comes, for a bounded time and amount.
  void lingerThenClose() {
    state_ = State::Closing;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    buffer_.clear();
    lingered_ = 0;
    stream_.expires_after(core_.options.lingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(16 * 1024),
                            beast::bind_front_handler(&Session::onDrained, shared_from_this()));
  }

  void onDrained(beast::error_code ec, std::size_t bytes) {
    lingered_ += bytes;
    if (ec || lingered_ >= core_.options.lingerLimit) return closeNow();
    drain();
  }

  // The server stops: nothing new is read; an answer under way gets stopTimeout.
  void halt() {
    if (stopping_) return;
    stopping_ = true;
    switch (state_) {
      case State::Reading:
        return closeNow();
      case State::Handling:
      case State::Writing:
        wait_.expires_after(core_.options.stopTimeout);
        wait_.async_wait(beast::bind_front_handler(&Session::onWaitEnd, shared_from_this()));
        return;
      case State::Closing:
      case State::Closed:
        return;
    }
  }

  void closeNow() {
    if (closed()) return;
    state_ = State::Closed;
    wait_.cancel();
    socketTimer_.cancel();
    stream_.close();
  }

  Core& core_;
  const Strand strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  net::steady_timer wait_;         // holds the connection while its answer is awaited
  net::steady_timer socketTimer_;  // bounds each wait on the socket itself
  std::shared_ptr<Delivery> delivery_;
  Core::Roll::iterator where_;
  bool enlisted_ = false;

  State state_ = State::Reading;
  bool stopping_ = false;
  std::optional<bhttp::request_parser<DiscardBody>> parser_;
  ParsedFields fields_;
  Request request_;
  // What the answer needs of the request, kept apart from what the handler may change.
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;

  bool close_ = false;
  unsigned status_ = 0;                             // of the answer being written
  std::chrono::steady_clock::time_point received_;  // when its request had been read
  bhttp::response<bhttp::span_body<const char>> response_;
  std::optional<bhttp::response_serializer<bhttp::span_body<const char>>> serializer_;
  std::shared_ptr<const std::string> body_;   // keeps response_'s body alive while writing
  std::shared_ptr<const SealedBody> sealed_;  // the body being sent from its file, if any
  std::string sealedHead_;                    // a sealed answer's header
  std::array<char, 256> firstBytes_;          // see awaitRequest
  const char* headData_ = nullptr;            // the header of the sealed answer being sent
  std::size_t headSize_ = 0;
  std::size_t headSent_ = 0;
  off_t fileOffset_ = 0;
  std::size_t lingered_ = 0;
};

thread_local const Delivery* Delivery::handlingHere = nullptr;

void Delivery::deliver(Response response) {
  if (handlingHere == this) {
    // Inside the handler, on the strand: the connection is alive and the server runs.
    return raw_->answer(std::move(response));
  }
  // Holding the gate keeps the server, and so the event loop, alive while the
  // connection is looked up and the answer queued; the queue then owns it.
  std::lock_guard lock(gate_->mutex);
  if (!gate_->open) return;  // the server is gone
  auto session = session_.lock();
  if (!session) return;  // the connection is gone
  try {
    Session& target = *session;
    target.answerFromAfar(std::move(session), std::move(response));
  } catch (const std::exception& e) {
    log::error("http: answer dropped: {}", e.what());
  }
}

}  // namespace

// One event loop per thread, each run by its thread alone: a connection stays
// on the loop it was given, so threads share no scheduler, no queue and no
// lock while serving. The first loop also accepts, and deals connections out
// in turn.
struct Server::Impl {
  Impl(Handler h, ServerOptions o)
      : core(std::move(h), o),
        maxConnections(o.maxConnections != 0 ? o.maxConnections : defaultMaxConnections()),
        loops(makeLoops(o)),
        acceptor(ioc()),
        retry(ioc()) {
    // A loop without connections must not run out of work before the stop.
    for (std::size_t i = 1; i < loops.size(); ++i) keep.push_back(net::make_work_guard(*loops[i]));
  }

  static std::vector<std::unique_ptr<net::io_context>> makeLoops(const ServerOptions& o) {
    std::vector<std::unique_ptr<net::io_context>> loops;
    unsigned threads = o.threads != 0 ? o.threads : usableCpus();
    for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<net::io_context>(1));
    return loops;
  }

  net::io_context& ioc() { return *loops.front(); }

  void accept() {
    if (stopped) return;
    Strand strand = loops[nextLoop++ % loops.size()]->get_executor();
    acceptor.async_accept(strand, [this, strand](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || stopped) return;
      if (ec) {
        // Out of descriptors and the like pass; try again shortly rather than give up.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      // Full: closed at once, so the descriptor comes straight back and the
      // client learns it now rather than after a time-out.
      if (core.live.load() >= maxConnections) {
        socket.close(ec);
        return accept();
      }
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session>(std::move(socket), strand, core)->start();
      accept();
    });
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
  Core core;
  std::size_t maxConnections;
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
  std::size_t nextLoop = 0;  // used on the first loop only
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
  std::lock_guard lock(impl_->core.gate->mutex);
  impl_->core.gate->open = false;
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
  beast::error_code ec;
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
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.retry.cancel();
    // The other loops end once their connections have.
    impl.keep.clear();
  });
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(impl.core.mutex);
    impl.core.stopping = true;
    for (const auto& session : impl.core.sessions) {
      if (auto alive = session.lock()) live.push_back(std::move(alive));
    }
  }
  for (const auto& session : live) session->stop();
}

}  // namespace platform::http
