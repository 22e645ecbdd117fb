// Subscribers to a running service's /events, for the figure through the real
// binary: opens --subscribers streams, waits until every one has its first
// event, then takes, for each publication that every subscriber is sent,
// when each one had the whole change event. Prints one JSON line.
//   bench_events_client --port P [--host 127.0.0.1] [--subscribers N]
//       [--publications K] [--timeout S] [--path /events] [--busy-poll 1]
// One thread per CPU it may run on (at most 8), each pinned to its CPU with an
// epoll of its own and its share of the subscribers. A publication's figures
// start at the first subscriber that had it whole: the client cannot see when
// the service had it out. The first publication after all are connected is
// reported apart from the later ones (the service's first fan-out to freshly
// opened streams may cost what the later ones do not).
// With --busy-poll 1 the threads never sleep in epoll_wait: on loopback the
// sender's CPU runs the receiving side too, and the wake-up of a sleeping
// reader is then charged to the service, which a remote client would not cost it.
//
// By hand rather than with an HTTP library: tens of thousands of streams on
// two CPUs must cost little more than their recv calls, or the client is what
// gets measured; a stream here is a chunk decoder and a line scanner (memchr)
// whose state is a few words.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "monotonic.hpp"

namespace {

using bench::nowNs;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_events_client: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string path = "/events";
  int subscribers = 10000;
  int publications = 6;
  int timeoutSeconds = 60;
  // Connections between their connect and their first event, per thread:
  // below the listen backlog, so that no SYN is dropped and retried a second later.
  int opening = 512;
  bool busyPoll = false;
};

// Why a subscriber never got to its first event.
enum Failure : int { kSocket, kConnect, kStatus, kClosed, kFailures };
constexpr const char* kFailureNames[kFailures] = {"socket", "connect", "status", "closed"};

// One stream: where its bytes are in the HTTP answer, its chunks and its events.
struct Stream {
  enum class Phase : std::uint8_t { Connecting, Head, Size, Data, DataEnd, Done };
  int fd = -1;
  Phase phase = Phase::Connecting;
  bool sizeDone = false;  // past the size's digits (an extension, the CR)
  bool hello = false;
  bool hasData = false;  // a data line in the event so far
  std::uint8_t kept = 0;
  std::size_t size = 0;        // of the chunk being read
  std::size_t line = 0;        // bytes of the line so far
  std::size_t eventBytes = 0;  // of the event so far, its blank line included
  std::string head;            // until the answer's head is whole
  std::string id, name;        // of the event so far
  static constexpr std::size_t kKeep = 96;
  char start[kKeep];  // the line's first bytes: its field's name and a short value
};

struct Record {
  std::uint32_t slot;  // the publication, in the thread's table
  std::uint64_t at;
  std::uint32_t bytes;
};

// One thread's share of the subscribers.
class Reader {
 public:
  Reader(const Options& options, int count, int cpu) : options_(options), cpu_(cpu) {
    streams_.resize(static_cast<std::size_t>(count));
    records_.reserve(static_cast<std::size_t>(count) * (options.publications + 4));
  }

  void run(const std::atomic<bool>& stop) {
    if (cpu_ >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu_, &set);
      pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    request_ = "GET " + options_.path + " HTTP/1.1\r\nHost: " + options_.host +
               "\r\nAccept: text/event-stream\r\n\r\n";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr) != 1) fail("bad --host");
    std::size_t next = 0;
    int opening = 0;
    epoll_event events[512];
    while (!stop.load(std::memory_order_relaxed)) {
      for (; next < streams_.size() && opening < options_.opening; ++next) {
        if (open(next, address)) ++opening;
      }
      const int n = epoll_wait(epoll_, events, 512, options_.busyPoll ? 0 : 50);
      for (int i = 0; i < n; ++i) {
        Stream& s = streams_[events[i].data.u32];
        const bool wasOpening = !s.hello && s.phase != Stream::Phase::Done;
        if (s.phase == Stream::Phase::Connecting) {
          connected(s, events[i].data.u32);
        } else {
          readAll(s);
        }
        if (wasOpening && (s.hello || s.phase == Stream::Phase::Done)) --opening;
      }
    }
    for (auto& s : streams_) {
      if (s.fd >= 0) ::close(s.fd);
    }
    ::close(epoll_);
  }

  // Publications every live subscriber of this thread has had whole, in the
  // order the last of them completed.
  std::vector<std::string> complete() const {
    std::lock_guard lock(mutex_);
    return complete_;
  }
  int settled() const { return helloed_.load() + failedTotal_.load(); }
  int helloed() const { return helloed_.load(); }
  int failed(Failure f) const { return failed_[f]; }
  int ended() const { return ended_; }
  int resets() const { return resets_; }
  const std::vector<Record>& records() const { return records_; }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  bool open(std::size_t i, const sockaddr_in& address) {
    Stream& s = streams_[i];
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return fault(s, kSocket), false;
    const int on = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        errno != EINPROGRESS) {
      return fault(s, kConnect), false;
    }
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN;
    event.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &event);
    return true;
  }

  void connected(Stream& s, std::uint32_t i) {
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    // The request is far below any send buffer: it goes whole or not at all.
    if (error != 0 || ::send(s.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
                          static_cast<ssize_t>(request_.size())) {
      return fault(s, kConnect);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = i;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &event);
    s.phase = Stream::Phase::Head;
  }

  void fault(Stream& s, Failure f) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    if (s.hello) {
      ++ended_;
      --live_;
    } else {
      ++failed_[f];
      failedTotal_.fetch_add(1);
    }
    s.phase = Stream::Phase::Done;
  }

  void readAll(Stream& s) {
    while (s.phase != Stream::Phase::Done) {
      const ssize_t got = ::recv(s.fd, buffer_, sizeof(buffer_), 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return fault(s, kClosed);
      }
      if (got < 0) return;
      feed(s, buffer_, buffer_ + got);
    }
  }

  // HTTP/1.1 chunked framing around the events.
  void feed(Stream& s, const char* p, const char* end) {
    while (p < end && s.phase != Stream::Phase::Done) {
      switch (s.phase) {
        case Stream::Phase::Head: {
          const std::size_t had = s.head.size();
          s.head.append(p, end);
          const std::size_t blank = s.head.find("\r\n\r\n");
          if (blank == std::string::npos) return;
          p += blank + 4 - had;
          if (!answered(s.head)) return fault(s, kStatus);
          std::string().swap(s.head);
          s.phase = Stream::Phase::Size;
          break;
        }
        case Stream::Phase::Size:
          for (; p < end; ++p) {
            const char c = *p;
            if (c == '\n') {
              ++p;
              if (s.size == 0) return fault(s, kClosed);  // the last chunk: the stream ended
              s.phase = Stream::Phase::Data;
              s.sizeDone = false;
              break;
            }
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0 || s.sizeDone) {
              s.sizeDone = true;
            } else {
              s.size = s.size * 16 + static_cast<std::size_t>(digit);
            }
          }
          break;
        case Stream::Phase::Data: {
          const std::size_t n = std::min(s.size, static_cast<std::size_t>(end - p));
          events(s, p, p + n);
          p += n;
          s.size -= n;
          if (s.size == 0) s.phase = Stream::Phase::DataEnd;
          break;
        }
        case Stream::Phase::DataEnd:
          for (; p < end; ++p) {
            if (*p == '\n') {
              ++p;
              s.phase = Stream::Phase::Size;
              break;
            }
          }
          break;
        case Stream::Phase::Connecting:
        case Stream::Phase::Done:
          return;
      }
    }
  }

  static bool answered(std::string_view head) {
    if (!head.starts_with("HTTP/1.1 200 ")) return false;
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos;
  }

  // Server-sent events: lines, an event ended by a blank one.
  void events(Stream& s, const char* p, const char* end) {
    while (p < end) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const char* stop = newline != nullptr ? newline : end;
      const std::size_t n = static_cast<std::size_t>(stop - p);
      if (s.line < Stream::kKeep) {
        const std::size_t take = std::min(n, Stream::kKeep - s.line);
        std::memcpy(s.start + s.line, p, take);
        s.kept = static_cast<std::uint8_t>(s.line + take);
      }
      s.line += n;
      s.eventBytes += n;
      if (newline == nullptr) return;
      ++s.eventBytes;
      p = newline + 1;
      const std::string_view field(s.start, s.kept);
      const std::size_t length = s.line;
      s.line = 0;
      s.kept = 0;
      if (length == 0) {
        dispatch(s);
        continue;
      }
      const auto value = [&](std::size_t at) {
        std::string_view v = field.substr(std::min(at, field.size()));
        if (v.starts_with(' ')) v.remove_prefix(1);
        return std::string(v);
      };
      if (field.starts_with("data:")) {
        s.hasData = true;
      } else if (field.starts_with("id:")) {
        s.id = value(3);
      } else if (field.starts_with("event:")) {
        s.name = value(6);
      }
    }
  }

  void dispatch(Stream& s) {
    const std::size_t bytes = s.eventBytes;
    s.eventBytes = 0;
    if (!s.hasData) return;  // a comment (the heartbeat) alone is no event
    s.hasData = false;
    const std::string name = std::exchange(s.name, std::string());
    if (name == "hello") {
      if (!s.hello) {
        s.hello = true;
        ++live_;
        helloed_.fetch_add(1);
      }
    } else if (name == "publication" && s.hello) {
      const std::uint64_t at = nowNs();
      auto [found, added] = slots_.try_emplace(s.id, static_cast<std::uint32_t>(ids_.size()));
      if (added) {
        ids_.push_back(s.id);
        counts_.push_back(0);
      }
      const std::uint32_t slot = found->second;
      records_.push_back({slot, at, static_cast<std::uint32_t>(bytes)});
      if (++counts_[slot] == live_ && settledHere()) {
        std::lock_guard lock(mutex_);
        complete_.push_back(s.id);
      }
    } else if (name == "reset") {
      ++resets_;
    }
  }

  bool settledHere() const {
    return helloed_.load() + failedTotal_.load() == static_cast<int>(streams_.size());
  }

  const Options& options_;
  const int cpu_;
  int epoll_ = -1;
  std::string request_;
  std::vector<Stream> streams_;
  std::unordered_map<std::string, std::uint32_t> slots_;
  std::vector<std::string> ids_;
  std::vector<int> counts_;
  std::vector<Record> records_;
  int live_ = 0;
  int ended_ = 0, resets_ = 0;
  int failed_[kFailures] = {};
  std::atomic<int> helloed_{0}, failedTotal_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> complete_;
  char buffer_[1 << 16];
};

std::vector<int> usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

struct Spread {
  double p50, p99, last;
};

Spread spreadOf(std::vector<std::uint64_t> at) {
  std::sort(at.begin(), at.end());
  const auto ms = [&](std::size_t i) { return static_cast<double>(at[i] - at[0]) / 1e6; };
  return {ms(at.size() / 2), ms(std::min(at.size() - 1, at.size() * 99 / 100)), ms(at.size() - 1)};
}

// User and system, all threads.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) fail("usage: see the head of events_client.cpp");
    const char* value = argv[++i];
    if (flag == "--host") {
      options.host = value;
    } else if (flag == "--port") {
      options.port = static_cast<std::uint16_t>(std::atoi(value));
    } else if (flag == "--path") {
      options.path = value;
    } else if (flag == "--subscribers") {
      options.subscribers = std::max(1, std::atoi(value));
    } else if (flag == "--publications") {
      options.publications = std::max(1, std::atoi(value));
    } else if (flag == "--busy-poll") {
      options.busyPoll = std::atoi(value) != 0;
    } else if (flag == "--timeout") {
      options.timeoutSeconds = std::max(1, std::atoi(value));
    } else {
      fail("unknown flag " + flag);
    }
  }
  if (options.port == 0) fail("--port is required");

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(options.subscribers) + 32) {
    fail("the open file limit (" + std::to_string(hard) + ") is below " +
         std::to_string(options.subscribers) + " subscribers");
  }

  std::vector<int> cpus = usableCpus();
  if (cpus.empty()) cpus.push_back(-1);
  if (cpus.size() > 8) cpus.resize(8);
  const int threads = std::min(static_cast<int>(cpus.size()), options.subscribers);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int t = 0; t < threads; ++t) {
    const int count = options.subscribers / threads + (t < options.subscribers % threads ? 1 : 0);
    readers.push_back(std::make_unique<Reader>(options, count, cpus[static_cast<std::size_t>(t)]));
  }
  std::atomic<bool> stop{false};
  const std::uint64_t started = nowNs();
  std::vector<std::thread> running;
  for (auto& r : readers) running.emplace_back([&r, &stop] { r->run(stop); });

  const std::uint64_t deadline =
      started + static_cast<std::uint64_t>(options.timeoutSeconds) * 1'000'000'000u;
  std::uint64_t settled = 0;
  double cpuAtSettled = 0;
  std::vector<std::string> measured;  // complete in every thread, in order
  while (nowNs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int sum = 0;
    for (auto& r : readers) sum += r->settled();
    if (sum < options.subscribers) continue;
    if (settled == 0) {
      settled = nowNs();
      cpuAtSettled = cpuSeconds();
    }
    // Complete in every thread: in the first thread's order, which is the publications' order.
    std::vector<std::string> all = readers[0]->complete();
    for (std::size_t t = 1; t < readers.size(); ++t) {
      const auto mine = readers[t]->complete();
      std::erase_if(all, [&](const std::string& id) {
        return std::find(mine.begin(), mine.end(), id) == mine.end();
      });
    }
    measured = std::move(all);
    if (static_cast<int>(measured.size()) >= options.publications) break;
  }
  // Its own CPU while it read the publications: a client near its CPUs' whole
  // time would be measuring itself.
  const double cpuReading = settled != 0 ? cpuSeconds() - cpuAtSettled : 0;
  stop = true;
  for (auto& t : running) t.join();

  // Each measured publication's times over all subscribers.
  struct Figures {
    std::string id;
    std::uint64_t first;
    std::size_t received;
    std::uint32_t bytes;
    Spread spread;
  };
  std::vector<Figures> figures;
  for (const auto& id : measured) {
    std::vector<std::uint64_t> at;
    std::uint32_t bytes = 0;
    for (auto& r : readers) {
      const auto& ids = r->ids();
      const auto slot =
          static_cast<std::uint32_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
      for (const Record& record : r->records()) {
        if (record.slot != slot) continue;
        at.push_back(record.at);
        bytes = std::max(bytes, record.bytes);
      }
    }
    if (at.empty()) continue;
    figures.push_back(
        {id, *std::min_element(at.begin(), at.end()), at.size(), bytes, spreadOf(at)});
  }
  std::sort(figures.begin(), figures.end(),
            [](const Figures& a, const Figures& b) { return a.first < b.first; });
  if (static_cast<int>(figures.size()) > options.publications) {
    figures.resize(static_cast<std::size_t>(options.publications));
  }

  int helloed = 0, ended = 0, resets = 0, failures[kFailures] = {};
  for (auto& r : readers) {
    helloed += r->helloed();
    ended += r->ended();
    resets += r->resets();
    for (int f = 0; f < kFailures; ++f) failures[f] += r->failed(static_cast<Failure>(f));
  }
  int connectErrors = 0;
  for (int f = 0; f < kFailures; ++f) connectErrors += failures[f];

  std::string out;
  char piece[512];
  const auto add = [&](const char* format, auto... values) {
    std::snprintf(piece, sizeof(piece), format, values...);
    out += piece;
  };
  add("{\"subscribers\": %d, \"threads\": %d, \"nofile_hard\": %llu, \"connected\": %d, "
      "\"connect_errors\": %d, \"connect_error_kinds\": {",
      options.subscribers, threads, static_cast<unsigned long long>(hard), helloed, connectErrors);
  for (int f = 0; f < kFailures; ++f)
    add("%s\"%s\": %d", f ? ", " : "", kFailureNames[f], failures[f]);
  add("}, \"connect_s\": %.3f, \"streams_ended\": %d, \"resets\": %d, \"complete\": %s, "
      "\"cpu_per_publication_ms\": %.1f",
      settled ? static_cast<double>(settled - started) / 1e9 : -1.0, ended, resets,
      static_cast<int>(figures.size()) >= options.publications ? "true" : "false",
      figures.empty() ? 0.0 : cpuReading * 1e3 / static_cast<double>(measured.size()));
  out += ", \"publications\": [";
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const auto& f = figures[i];
    add("%s{\"id\": \"%s\", \"received\": %zu, \"event_bytes\": %u, \"after_previous_ms\": %.1f, "
        "\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"last_ms\": %.3f}",
        i ? ", " : "", f.id.c_str(), f.received, f.bytes,
        i ? static_cast<double>(f.first - figures[i - 1].first) / 1e6 : 0.0, f.spread.p50,
        f.spread.p99, f.spread.last);
  }
  out += "]";
  if (!figures.empty()) {
    const auto& first = figures.front().spread;
    add(", \"event_bytes\": %u, \"first\": {\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"last_ms\": %.3f}",
        figures.front().bytes, first.p50, first.p99, first.last);
  }
  if (figures.size() > 1) {
    std::vector<double> p50, p99, last;
    for (std::size_t i = 1; i < figures.size(); ++i) {
      p50.push_back(figures[i].spread.p50);
      p99.push_back(figures[i].spread.p99);
      last.push_back(figures[i].spread.last);
    }
    add(", \"later\": {\"count\": %zu, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"last_ms\": %.3f, "
        "\"p99_max_ms\": %.3f}",
        p99.size(), median(p50), median(p99), median(last),
        *std::max_element(p99.begin(), p99.end()));
  }
  out += "}\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}
