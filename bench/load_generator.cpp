// Keep-alive HTTP/1.1 load for the benchmarks whose rate wrk cannot reach.
//   bench_load_generator --port P [--host 127.0.0.1] [--connections N] [--duration S]
//       [--warmup S] [--timeout S] [--seed N] (--path P ... | --paths-file F)
// One thread per CPU it may run on (sched_getaffinity), each pinned to its CPU
// with an epoll of its own and its share of the connections; each connection
// has one request out at a time, its path the next of the list (round-robin,
// from a starting point of its own) or, with --seed, a seeded random one.
// After the warm-up it counts for --duration seconds and prints one JSON line;
// an answer later than --timeout counts as a time-out, and is still waited for.
//
// Why not wrk: the only way to vary wrk's path is a Lua request() called for
// every request, which builds the request anew in the interpreter; at 5,000
// connections over 200 paths it topped out near the service's own rate, so
// it measured itself. Here the requests are built once and a request costs a
// send, a recv and a share of an epoll_wait.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "monotonic.hpp"

namespace {

using bench::nowNs;

// Latencies in log-linear buckets, as HdrHistogram keeps them: 64 linear
// buckets per power of two, under 1.6% error at any magnitude. By hand
// because no C or C++ HdrHistogram is packaged for this build, and what is
// needed (record, add another's counts, percentiles) is these few lines; the
// counts of per-thread histograms merge by addition.
class Histogram {
 public:
  void record(std::uint64_t value) {
    ++counts_[indexOf(value)];
    ++total_;
    sum_ += value;
    max_ = std::max(max_, value);
  }

  void add(const Histogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    sum_ += other.sum_;
    max_ = std::max(max_, other.max_);
  }

  // The highest value of the bucket that holds the q-th quantile, as
  // HdrHistogram reports it: never below the true value.
  std::uint64_t percentile(double q) const {
    if (total_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
    rank = std::clamp<std::uint64_t>(rank, 1, total_);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(highestOf(i), max_);
    }
    return max_;
  }

  std::uint64_t count() const { return total_; }
  std::uint64_t max() const { return max_; }
  double mean() const { return total_ ? static_cast<double>(sum_) / total_ : 0.0; }

  static constexpr int kSubBits = 7;  // 2^7 buckets below 128, then 64 a power of two
  static constexpr std::uint64_t kHalf = 1u << (kSubBits - 1);

  static std::size_t indexOf(std::uint64_t v) {
    if (v < (kHalf << 1)) return v;
    int shift = std::bit_width(v) - kSubBits;
    return shift * kHalf + (v >> shift);
  }

  static std::uint64_t highestOf(std::size_t index) {
    if (index < (kHalf << 1)) return index;
    std::uint64_t shift = index / kHalf - 1;
    std::uint64_t top = index - shift * kHalf;
    return ((top + 1) << shift) - 1;
  }

 private:
  std::array<std::uint64_t, (66 - kSubBits) * kHalf> counts_{};  // up to 2^64 - 1
  std::uint64_t total_ = 0;
  std::uint64_t sum_ = 0;
  std::uint64_t max_ = 0;
};

// Just enough of an HTTP/1.1 answer to know where it ends: the status line,
// Content-Length, chunked transfer coding, Connection: close. Fed in pieces.
class AnswerParser {
 public:
  enum class Step { kMore, kDone, kBad };

  // Takes bytes from `data` up to the end of one answer at most; `used` says
  // how many it took.
  Step feed(const char* data, std::size_t size, std::size_t& used) {
    used = 0;
    while (used < size) {
      const char* p = data + used;
      std::size_t n = size - used;
      switch (state_) {
        case State::kHead: {
          std::string_view head;
          if (head_.empty()) {
            // Mostly the whole head came in one piece: read it where it is.
            std::string_view piece(p, n);
            auto end = piece.find("\r\n\r\n");
            if (end == std::string_view::npos) {
              head_.assign(piece);
              used = size;
              return head_.size() > kHeadLimit ? Step::kBad : Step::kMore;
            }
            head = piece.substr(0, end + 4);
            used += end + 4;
          } else {
            std::size_t before = head_.size();
            head_.append(p, n);
            auto end = head_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
            if (end == std::string::npos) {
              used = size;
              return head_.size() > kHeadLimit ? Step::kBad : Step::kMore;
            }
            used += end + 4 - before;
            head_.resize(end + 4);
            head = head_;
          }
          bool good = parseHead(head);
          head_.clear();
          if (!good) return Step::kBad;
          if (state_ == State::kHead) continue;  // an interim 1xx answer
          if (state_ == State::kIdle) return finish();
          break;
        }
        case State::kBody:
        case State::kChunkData: {
          std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n));
          used += take;
          remaining_ -= take;
          if (remaining_ == 0) {
            if (state_ == State::kBody) return finish();
            state_ = State::kChunkEnd;
          }
          break;
        }
        case State::kChunkEnd:
        case State::kChunkSize:
        case State::kTrailer: {
          const void* nl = std::memchr(p, '\n', n);
          std::size_t take = nl ? static_cast<const char*>(nl) - p + 1 : n;
          line_.append(p, take);
          used += take;
          if (line_.size() > kHeadLimit) return Step::kBad;
          if (!nl) return Step::kMore;
          Step step = endOfLine();
          line_.clear();
          if (step != Step::kMore) return step;
          break;
        }
        case State::kUntilClose:
          used = size;
          return Step::kMore;
        case State::kIdle:
          return Step::kBad;  // bytes nobody asked for
      }
    }
    return Step::kMore;
  }

  // The peer closed: an answer that runs to the close ends there.
  Step closed() {
    if (state_ == State::kUntilClose) return finish();
    return Step::kBad;
  }

  int status() const { return status_; }
  bool closes() const { return closes_; }

  void reset() {
    state_ = State::kHead;
    head_.clear();
    line_.clear();
    remaining_ = 0;
    status_ = 0;
    closes_ = false;
  }

 private:
  enum class State {
    kHead,
    kBody,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kTrailer,
    kUntilClose,
    kIdle
  };
  static constexpr std::size_t kHeadLimit = 64 * 1024;

  Step finish() {
    state_ = State::kIdle;
    return Step::kDone;
  }

  static bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }

  static bool containsNoCase(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
      if (equalsNoCase(text.substr(i, word.size()), word)) return true;
    }
    return false;
  }

  bool parseHead(std::string_view head) {
    if (head.size() < 12 || head.substr(0, 7) != "HTTP/1.") return false;
    int status = 0;
    auto [end, error] = std::from_chars(head.data() + 9, head.data() + 12, status);
    if (error != std::errc() || end != head.data() + 12) return false;
    status_ = status;
    closes_ = head[7] == '0';  // HTTP/1.0 closes unless it says keep-alive
    bool chunked = false;
    bool sized = false;
    std::uint64_t length = 0;
    std::size_t at = head.find("\r\n") + 2;
    while (at < head.size()) {
      std::size_t eol = head.find("\r\n", at);
      std::string_view line = head.substr(at, eol - at);
      at = eol + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      if (equalsNoCase(name, "content-length")) {
        auto [e, err] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (err != std::errc() || e != value.data() + value.size()) return false;
        sized = true;
      } else if (equalsNoCase(name, "transfer-encoding")) {
        chunked = containsNoCase(value, "chunked");
      } else if (equalsNoCase(name, "connection")) {
        if (containsNoCase(value, "close")) closes_ = true;
        if (containsNoCase(value, "keep-alive")) closes_ = false;
      }
    }
    if (status_ >= 100 && status_ < 200 && status_ != 101) {
      state_ = State::kHead;
    } else if (status_ == 204 || status_ == 304) {
      state_ = State::kIdle;
    } else if (chunked) {
      state_ = State::kChunkSize;
    } else if (sized) {
      remaining_ = length;
      state_ = length ? State::kBody : State::kIdle;
    } else {
      closes_ = true;
      state_ = State::kUntilClose;
    }
    return true;
  }

  Step endOfLine() {
    std::string_view line(line_);
    if (state_ == State::kChunkEnd) {
      if (line != "\r\n") return Step::kBad;
      state_ = State::kChunkSize;
      return Step::kMore;
    }
    if (state_ == State::kTrailer) return line == "\r\n" ? finish() : Step::kMore;
    std::uint64_t size = 0;
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (error != std::errc() || (*end != ';' && *end != '\r' && *end != ' ')) return Step::kBad;
    if (size == 0) {
      state_ = State::kTrailer;
    } else {
      remaining_ = size;
      state_ = State::kChunkData;
    }
    return Step::kMore;
  }

  State state_ = State::kHead;
  std::string head_;
  std::string line_;
  std::uint64_t remaining_ = 0;
  int status_ = 0;
  bool closes_ = false;
};

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  unsigned connections = 100;
  double duration = 5;
  double warmup = 1;
  double timeout = 2;
  bool random = false;
  std::uint64_t seed = 0;
  std::vector<std::string> paths;
};

struct Figures {
  Histogram latency;  // ns, answers that ended within the window
  std::uint64_t answers = 0;
  std::uint64_t non2xx = 0;
  std::uint64_t bytes = 0;
  std::uint64_t connectErrors = 0;
  std::uint64_t readErrors = 0;       // reset, closed mid-answer, or an answer we could not read
  std::uint64_t timeouts = 0;         // answers later than --timeout, counted as they pass it
  std::uint64_t connectTimeouts = 0;  // connects as late
  std::uint64_t reconnects = 0;       // the server closed after an answer, as it may
  std::uint64_t serving = 0;          // connections answered since their connect, at the end
};

struct Window {
  std::uint64_t start;  // end of the warm-up
  std::uint64_t end;
};

class Worker {
 public:
  Worker(const Options& options, const std::vector<std::string>& requests, sockaddr_in address,
         unsigned firstConnection, unsigned connections, unsigned index, unsigned threads,
         Window window)
      : options_(options),
        requests_(requests),
        address_(address),
        window_(window),
        timeoutNs_(static_cast<std::uint64_t>(options.timeout * 1e9)),
        openingAtOnce_(std::max(8u, kOpeningAtOnce / threads)),
        rng_(options.seed * 0x9E3779B97F4A7C15u + index + 1),
        connections_(connections) {
    for (unsigned i = 0; i < connections; ++i) {
      // Spread the starting points, so that connections do not ask in step.
      connections_[i].next = static_cast<std::uint32_t>(
          (static_cast<std::uint64_t>(firstConnection + i) * 7919) % requests_.size());
    }
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  ~Worker() {
    for (auto& c : connections_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    if (epoll_ >= 0) ::close(epoll_);
  }

  const Figures& figures() const { return figures_; }

  void run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      std::perror("epoll_create1");
      std::exit(1);
    }
    std::uint64_t now = nowNs();
    openClosed(now);
    std::vector<epoll_event> events(1024);
    std::vector<char> buffer(256 * 1024);
    std::uint64_t nextSweep = now;
    while (now < window_.end) {
      int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 10);
      for (int e = 0; e < ready; ++e) {
        // A clock read per answer (vDSO, tens of ns): a busy batch takes milliseconds.
        now = nowNs();
        std::size_t i = events[e].data.u64;
        Connection& c = connections_[i];
        if (c.fd < 0) continue;
        if (c.connecting) {
          connected(i, events[e].events, now);
        } else if (events[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
          readable(i, buffer, now);
        } else if (events[e].events & EPOLLOUT) {
          send(i, now);
        }
      }
      now = nowNs();
      if (now >= nextSweep) {
        sweep(now);
        nextSweep = now + 10'000'000;
      }
    }
    for (const auto& c : connections_) {
      if (c.fd >= 0 && !c.opening) ++figures_.serving;
    }
  }

 private:
  struct Connection {
    int fd = -1;
    bool connecting = false;
    bool opening = false;  // not answered yet since its connect
    bool late = false;     // counted as a time-out already
    bool wantsOut = false;
    std::uint32_t next = 0;     // index of the next path, round-robin
    std::uint32_t request = 0;  // the request out
    std::uint32_t sent = 0;     // its bytes sent so far
    std::uint64_t sentAt = 0;   // when it went out (its first byte)
    std::uint64_t retryAt = 0;  // when a closed connection opens again
    AnswerParser parser;
  };

  // At most this many connections over all threads between their connect
  // and their first answer. Thousands at once overflow the server's accept
  // queue (4,096 at most), and a handshake whose last ACK it dropped leaves
  // the client connected, its request unread until a SYN-ACK resent 1, 3 or
  // 7 s later: time-outs of the load, not of the server's answers. A connect
  // done is not enough to count on: only the first answer says accepted.
  static constexpr unsigned kOpeningAtOnce = 1024;

  bool inWindow(std::uint64_t t) const { return t >= window_.start && t < window_.end; }

  void openClosed(std::uint64_t now) {
    for (std::size_t i = 0; i < connections_.size() && opening_ < openingAtOnce_; ++i) {
      if (connections_[i].fd < 0 && now >= connections_[i].retryAt) open(i, now);
    }
  }

  void open(std::size_t i, std::uint64_t now) {
    Connection& c = connections_[i];
    c.parser.reset();
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      countConnectError(i, now);
      return;
    }
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    if (rc < 0 && errno != EINPROGRESS) {
      countConnectError(i, now);
      return;
    }
    c.connecting = true;
    c.late = false;
    c.opening = true;
    ++opening_;
    c.sentAt = now;  // the connect's own time-out starts here
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void close(std::size_t i, std::uint64_t retryAt) {
    Connection& c = connections_[i];
    if (c.fd >= 0) ::close(c.fd);  // leaves the epoll with it
    if (c.opening) --opening_;
    c.opening = false;
    c.fd = -1;
    c.connecting = false;
    c.wantsOut = false;
    c.retryAt = retryAt;
  }

  void countConnectError(std::size_t i, std::uint64_t now) {
    if (inWindow(now)) ++figures_.connectErrors;
    close(i, now + 10'000'000);  // a refused connect is not retried in a tight loop
  }

  void connected(std::size_t i, std::uint32_t events, std::uint64_t now) {
    Connection& c = connections_[i];
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) {
      countConnectError(i, now);
      return;
    }
    c.connecting = false;
    c.late = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    startRequest(i, now);
  }

  void startRequest(std::size_t i, std::uint64_t now) {
    Connection& c = connections_[i];
    if (options_.random) {
      // xorshift64*: cheap, and the same sequence for the same seed.
      rng_ ^= rng_ >> 12;
      rng_ ^= rng_ << 25;
      rng_ ^= rng_ >> 27;
      c.request = static_cast<std::uint32_t>((rng_ * 0x2545F4914F6CDD1Du >> 32) % requests_.size());
    } else {
      c.request = c.next;
      c.next = static_cast<std::uint32_t>((c.next + 1) % requests_.size());
    }
    c.sent = 0;
    c.sentAt = now;
    c.late = false;
    c.parser.reset();
    send(i, now);
  }

  void send(std::size_t i, std::uint64_t now) {
    Connection& c = connections_[i];
    const std::string& request = requests_[c.request];
    while (c.sent < request.size()) {
      ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) break;
        if (inWindow(now)) ++figures_.readErrors;
        close(i, now);
        return;
      }
      c.sent += static_cast<std::uint32_t>(n);
    }
    bool wantsOut = c.sent < request.size();
    if (wantsOut != c.wantsOut) {
      c.wantsOut = wantsOut;
      epoll_event ev{};
      ev.events = EPOLLIN | (wantsOut ? EPOLLOUT : 0u);
      ev.data.u64 = i;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    }
  }

  void readable(std::size_t i, std::vector<char>& buffer, std::uint64_t now) {
    Connection& c = connections_[i];
    ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // Closed or reset: only an answer that runs to the close ends well here.
      bool done = n == 0 && c.parser.closed() == AnswerParser::Step::kDone;
      if (done) {
        answered(i, now);
        if (inWindow(now)) ++figures_.reconnects;
      } else if (inWindow(now)) {
        ++figures_.readErrors;
      }
      close(i, now);
      return;
    }
    if (inWindow(now)) figures_.bytes += static_cast<std::uint64_t>(n);
    std::size_t used = 0;
    auto step = c.parser.feed(buffer.data(), static_cast<std::size_t>(n), used);
    if (step == AnswerParser::Step::kBad ||
        (step == AnswerParser::Step::kDone && used != static_cast<std::size_t>(n))) {
      if (inWindow(now)) ++figures_.readErrors;  // malformed, or more than was asked for
      close(i, now);
      return;
    }
    if (step == AnswerParser::Step::kDone) {
      answered(i, now);
      if (c.parser.closes()) {
        if (inWindow(now)) ++figures_.reconnects;
        close(i, now);
      } else {
        startRequest(i, now);
      }
    }
  }

  void answered(std::size_t i, std::uint64_t now) {
    Connection& c = connections_[i];
    if (c.opening) {
      c.opening = false;
      --opening_;
    }
    if (!inWindow(now)) return;
    ++figures_.answers;
    int status = c.parser.status();
    if (status < 200 || status > 299) ++figures_.non2xx;
    figures_.latency.record(now - c.sentAt);
  }

  // Counts answers (and connects) past the time-out, once each, and reopens
  // closed connections. A late answer is still waited for and its latency
  // kept: closing and connecting again would put one more connection in the
  // server's accept queue, the place such answers most often wait in.
  void sweep(std::uint64_t now) {
    for (auto& c : connections_) {
      if (c.fd >= 0 && !c.late && now - c.sentAt > timeoutNs_) {
        c.late = true;
        if (inWindow(now)) ++(c.connecting ? figures_.connectTimeouts : figures_.timeouts);
      }
    }
    openClosed(now);
  }

  const Options& options_;
  const std::vector<std::string>& requests_;
  sockaddr_in address_;
  Window window_;
  std::uint64_t timeoutNs_;
  unsigned openingAtOnce_;
  unsigned opening_ = 0;
  std::uint64_t rng_;
  std::vector<Connection> connections_;
  Figures figures_;
  int epoll_ = -1;
};

[[noreturn]] void usage(const char* why) {
  std::cerr << "bench_load_generator: " << why
            << "\nusage: bench_load_generator --port P [--host 127.0.0.1] [--connections N]"
               " [--duration S] [--warmup S] [--timeout S] [--seed N]"
               " (--path P ... | --paths-file F)\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) usage(("no value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      o.port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "--connections") {
      o.connections = static_cast<unsigned>(std::max(1, std::atoi(value.c_str())));
    } else if (arg == "--duration") {
      o.duration = std::atof(value.c_str());
    } else if (arg == "--warmup") {
      o.warmup = std::atof(value.c_str());
    } else if (arg == "--timeout") {
      o.timeout = std::atof(value.c_str());
    } else if (arg == "--seed") {
      o.random = true;
      o.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--path") {
      o.paths.push_back(value);
    } else if (arg == "--paths-file") {
      std::ifstream in(value);
      if (!in) usage(("cannot read " + value).c_str());
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) o.paths.push_back(line);
      }
    } else {
      usage(("unknown option " + arg).c_str());
    }
  }
  if (o.port == 0) usage("no --port");
  if (o.paths.empty()) usage("no path");
  if (o.duration <= 0 || o.warmup < 0 || o.timeout <= 0) usage("times must be positive");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  if (inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) {
    usage("--host must be an IPv4 address");
  }
  std::string host = options.host + ":" + std::to_string(options.port);
  std::vector<std::string> requests;
  for (const auto& path : options.paths) {
    requests.push_back("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  unsigned threads = std::min<unsigned>(static_cast<unsigned>(cpus.size()), options.connections);

  std::uint64_t start = nowNs() + static_cast<std::uint64_t>(options.warmup * 1e9);
  Window window{start, start + static_cast<std::uint64_t>(options.duration * 1e9)};
  std::vector<std::unique_ptr<Worker>> workers;
  unsigned first = 0;
  for (unsigned t = 0; t < threads; ++t) {
    unsigned share = options.connections / threads + (t < options.connections % threads ? 1 : 0);
    workers.push_back(
        std::make_unique<Worker>(options, requests, address, first, share, t, threads, window));
    first += share;
  }
  std::vector<std::thread> running;
  for (unsigned t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[t], &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      workers[t]->run();
    });
  }
  for (auto& thread : running) thread.join();

  Figures total;
  for (const auto& worker : workers) {
    const Figures& f = worker->figures();
    total.latency.add(f.latency);
    total.answers += f.answers;
    total.non2xx += f.non2xx;
    total.bytes += f.bytes;
    total.connectErrors += f.connectErrors;
    total.readErrors += f.readErrors;
    total.timeouts += f.timeouts;
    total.connectTimeouts += f.connectTimeouts;
    total.reconnects += f.reconnects;
    total.serving += f.serving;
  }
  auto us = [&](double q) { return total.latency.percentile(q) / 1000; };
  std::printf(
      "{\"answers\":%llu,\"duration_s\":%.3f,\"answers_per_s\":%.1f,\"non_2xx\":%llu,"
      "\"bytes\":%llu,\"threads\":%u,\"connections\":%u,"
      "\"errors\":{\"connect\":%llu,\"connect_timeout\":%llu,\"read\":%llu,\"timeout\":%llu},"
      "\"reconnects\":%llu,\"connections_serving\":%llu,"
      "\"latency_us\":{\"p50\":%llu,\"p99\":%llu,\"p999\":%llu,\"max\":%llu,\"mean\":%.1f}}\n",
      static_cast<unsigned long long>(total.answers), options.duration,
      static_cast<double>(total.answers) / options.duration,
      static_cast<unsigned long long>(total.non2xx), static_cast<unsigned long long>(total.bytes),
      threads, options.connections, static_cast<unsigned long long>(total.connectErrors),
      static_cast<unsigned long long>(total.connectTimeouts),
      static_cast<unsigned long long>(total.readErrors),
      static_cast<unsigned long long>(total.timeouts),
      static_cast<unsigned long long>(total.reconnects),
      static_cast<unsigned long long>(total.serving), static_cast<unsigned long long>(us(0.5)),
      static_cast<unsigned long long>(us(0.99)), static_cast<unsigned long long>(us(0.999)),
      static_cast<unsigned long long>(total.latency.max() / 1000), total.latency.mean() / 1000);
  return 0;
}
