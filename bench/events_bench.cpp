// Subscribers to /events, as the service serves it (Publications, EventHub,
// serveEvents, the server's streams): all connect and get their first event,
// then each round one publication is made and the time from its being out to
// each subscriber having the whole event is taken. The subscribers run in a child
// process on CPUs of their own, so that the server process's RSS growth per
// idle subscriber is its own. With --filters N, subscriber i follows the i-th
// of N different filters (0: none, the whole list). With --floor, the server
// side is instead a bare loop that writes the same bytes (the head, hello,
// then each round's event as one chunk) to as many loopback sockets from one
// thread per server CPU: what the service's path costs above that. With
// --gap-ms, the pause before each publication (20 ms; the first comes after
// the memory is read, some 500 ms after the subscribers connected).
// Prints one JSON object: the service's also has the heap malloc holds per
// idle subscriber (what of the RSS is live) and the change event's own time.
//   cmake --build build --target bench_events &&
//   build/bin/bench_events --subscribers 10000 --filters 1000 --server-cpus 0,1 --load-cpus 2,3

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "events/events.hpp"
#include "platform/http/server.hpp"
#include "publication/publication.hpp"

namespace {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using dealfeed::EventHub;
using dealfeed::Topic;

struct Options {
  int subscribers = 10000;
  int rounds = 5;
  int topics = 200;
  int changed = 200;  // topics whose votes move at each publication
  int filters = 0;
  int gapMs = 20;  // before each publication, once the subscribers wait for it
  bool floor = false;
  std::string serverCpus, loadCpus;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_events: %s\n", what.c_str());
  std::exit(1);
}

// The whole process on "0,1"-style CPUs; threads made later inherit them.
void pinTo(const std::string& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* p = cpus.c_str(); *p != '\0';) {
    CPU_SET(std::atoi(p), &set);
    p = std::strchr(p, ',');
    if (p == nullptr) break;
    ++p;
  }
  if (sched_setaffinity(0, sizeof(set), &set) != 0) fail("cannot pin to " + cpus);
}

// Bytes malloc has handed out and not had back.
std::size_t heapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Lines between the two processes.
void say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("pipe");
}

std::string hear(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  fail("the other process has gone");
}

// The k-th filter: every one different, and every one's slice all of the
// listing's topics, so that each has its whole change to work out and send.
std::string filterQuery(int k) {
  static const char* const words[] = {"deal", "kettle", "lamp", "chair", "price"};
  return std::string("q=") + words[k % 5] + "&min_score=" + std::to_string(k / 5);
}

// ---------------------------------------------------------------- subscribers

// Every subscriber's connection on one epoll set. An event is whole when the
// bytes so far end its chunk: "\n\n" closes an event, "\r\n" its chunk.
class Subscribers {
 public:
  void open(std::uint16_t port, int first, int count, int filters) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
      const std::string query =
          filters > 0 ? "?" + filterQuery((first + i) % filters) : std::string();
      const std::string request =
          "GET /events" + query + " HTTP/1.1\r\nHost: bench.example.com\r\n\r\n";
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        fail("cannot connect subscriber " + std::to_string(i));
      }
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        fail("cannot send");
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<std::uint32_t>(i);
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
      fds_.push_back(fd);
    }
    tails_.assign(fds_.size(), 0);
    at_.assign(fds_.size(), {});
  }

  // Until every subscriber has one more whole event; when each had it.
  const std::vector<Clock::time_point>& awaitEvent() {
    std::vector<bool> done(fds_.size(), false);
    std::size_t left = fds_.size();
    const auto deadline = Clock::now() + 60s;
    epoll_event events[512];
    while (left > 0) {
      if (Clock::now() > deadline) fail(std::to_string(left) + " subscribers had no event");
      const int n = epoll_wait(epoll_, events, 512, 100);
      const auto now = Clock::now();
      for (int i = 0; i < n; ++i) {
        const std::uint32_t s = events[i].data.u32;
        for (;;) {
          const ssize_t got = ::recv(fds_[s], buffer_, sizeof(buffer_), MSG_DONTWAIT);
          if (got == 0) fail("a stream ended");
          if (got < 0) break;
          for (ssize_t k = 0; k < got; ++k) tails_[s] = (tails_[s] << 8) | std::uint8_t(buffer_[k]);
          if (tails_[s] == 0x0a0a0d0a && !done[s]) {  // "\n\n\r\n"
            done[s] = true;
            at_[s] = now;
            --left;
          }
        }
      }
    }
    return at_;
  }

 private:
  int epoll_ = -1;
  std::vector<int> fds_;
  std::vector<std::uint32_t> tails_;
  std::vector<Clock::time_point> at_;
  char buffer_[1 << 16];
};

// The subscribers in groups, one thread each: reading 10,000 events must not
// be what is measured.
std::vector<Clock::time_point> awaitAll(std::vector<Subscribers>& groups) {
  std::vector<std::thread> threads;
  std::vector<std::vector<Clock::time_point>> at(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    threads.emplace_back([&, g] { at[g] = groups[g].awaitEvent(); });
  }
  for (auto& t : threads) t.join();
  std::vector<Clock::time_point> all;
  for (const auto& a : at) all.insert(all.end(), a.begin(), a.end());
  return all;
}

[[noreturn]] void runSubscribers(const Options& options, int in, int out) {
  pinTo(options.loadCpus);
  const auto port = static_cast<std::uint16_t>(std::atoi(hear(in).c_str()));
  cpu_set_t mine;
  sched_getaffinity(0, sizeof(mine), &mine);
  const int threads = std::max(1, std::min(CPU_COUNT(&mine), 8));
  std::vector<Subscribers> groups(static_cast<std::size_t>(threads));
  for (int g = 0, first = 0; g < threads; ++g) {
    const int count = options.subscribers / threads + (g < options.subscribers % threads ? 1 : 0);
    groups[static_cast<std::size_t>(g)].open(port, first, count, options.filters);
    first += count;
  }
  awaitAll(groups);  // hello
  say(out, "ready");
  for (int round = 0; round < options.rounds; ++round) {
    hear(in);  // "go": this side waits in epoll before the publication
    say(out, "waiting");
    std::vector<Clock::time_point> at = awaitAll(groups);
    const Clock::time_point start{Clock::duration(std::atoll(hear(in).c_str()))};
    std::vector<double> ms;
    ms.reserve(at.size());
    for (auto t : at) ms.push_back(std::chrono::duration<double, std::milli>(t - start).count());
    std::sort(ms.begin(), ms.end());
    char line[128];
    std::snprintf(line, sizeof(line), "%.3f %.3f %.3f", ms[ms.size() / 2], ms[ms.size() * 99 / 100],
                  ms.back());
    say(out, line);
  }
  std::_Exit(0);
}

// ---------------------------------------------------------------- the service side

std::vector<Topic> listing(int count, int round, int changed) {
  std::vector<Topic> topics;
  for (int i = 0; i < count; ++i) {
    Topic t;
    t.TopicID = 48000 + static_cast<std::uint64_t>(i);
    t.ForumID = 9;
    t.Title = "Deal number " + std::to_string(i) + ": a kettle, a lamp or a chair at a good price";
    t.WebPath = "/topics/" + std::to_string(t.TopicID) + "-a-deal";
    t.PostTime = "2026-12-31T08:00:00Z";
    t.LastPostTime = t.PostTime;
    t.Offer = {"Northwind Outlet", "https://northwind.example.com/p/" + std::to_string(i)};
    // Above every filter's min_score.
    t.Votes = {1000 + i + (i < changed ? round : 0), 1};
    t.Score = t.Votes.Up - t.Votes.Down;
    t.Replies = i;
    t.Views = 1000 + i;
    topics.push_back(std::move(t));
  }
  return topics;
}

// ---------------------------------------------------------------- the floor

std::string chunk(const std::string& bytes) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

void sendAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) fail("floor: send");
    at += static_cast<std::size_t>(n);
  }
}

// `piece` to every `step`-th of `fds` from `first` on, as an event loop would:
// as much as each socket takes now, the rest as it takes more.
void writeEach(const std::vector<int>& fds, std::size_t first, std::size_t step,
               const std::string& piece) {
  const int poll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::size_t> sent(fds.size(), 0);
  std::size_t waiting = 0;
  const auto more = [&](std::size_t i) {
    while (sent[i] < piece.size()) {
      const ssize_t n = ::send(fds[i], piece.data() + sent[i], piece.size() - sent[i],
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n <= 0) fail("floor: send");
      sent[i] += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (std::size_t i = first; i < fds.size(); i += step) {
    if (more(i)) continue;
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = i;
    epoll_ctl(poll, EPOLL_CTL_ADD, fds[i], &event);
    ++waiting;
  }
  epoll_event events[256];
  while (waiting > 0) {
    const int n = epoll_wait(poll, events, 256, 1000);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = events[k].data.u64;
      if (!more(i)) continue;
      epoll_ctl(poll, EPOLL_CTL_DEL, fds[i], nullptr);
      --waiting;
    }
  }
  ::close(poll);
}

// The bare loop: accepts every subscriber, answers its request with a
// stream's head and hello, then each round writes the event's chunk to
// every socket, the sockets dealt out to one thread per server CPU.
[[noreturn]] void runFloor(const Options& options, int toChild, int fromChild, pid_t child) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    fail("floor: cannot listen");
  }
  dealfeed::Publications publications(dealfeed::Publications::Options{.instance = "bench"});
  auto previous = publications.publish(listing(options.topics, 0, options.changed));
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      chunk("id: bench-1\nevent: hello\ndata: {\"publication\":\"bench-1\"}\n\n");
  std::vector<int> fds;
  std::thread accepting([&] {
    std::string request;
    char buffer[4096];
    while (fds.size() < static_cast<std::size_t>(options.subscribers)) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) fail("floor: accept");
      request.clear();
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) fail("floor: no request");
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // As the server's accepted sockets: no segment waits for an ACK.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      sendAll(fd, head);
      fds.push_back(fd);
    }
  });
  say(toChild, std::to_string(ntohs(addr.sin_port)));
  if (hear(fromChild) != "ready") fail("the subscribers did not connect");
  accepting.join();
  cpu_set_t mine;
  sched_getaffinity(0, sizeof(mine), &mine);
  const int threads = std::max(1, CPU_COUNT(&mine));
  std::vector<double> p50s, p99s, lasts;
  std::size_t eventBytes = 0;
  std::string rounds = "[";
  for (int round = 1; round <= options.rounds; ++round) {
    auto current = publications.publish(listing(options.topics, round, options.changed));
    const std::string piece = chunk(dealfeed::EventHub::describeChange(*current, previous.get()));
    eventBytes = piece.size();
    previous = current;
    say(toChild, "go");
    hear(fromChild);
    std::this_thread::sleep_for(std::chrono::milliseconds(options.gapMs));
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        writeEach(fds, static_cast<std::size_t>(t), static_cast<std::size_t>(threads), piece);
      });
    }
    for (auto& w : writers) w.join();
    say(toChild, std::to_string(start.time_since_epoch().count()));
    double p50 = 0, p99 = 0, last = 0;
    if (std::sscanf(hear(fromChild).c_str(), "%lf %lf %lf", &p50, &p99, &last) != 3) {
      fail("no figures");
    }
    p50s.push_back(p50);
    p99s.push_back(p99);
    lasts.push_back(last);
    char one[128];
    std::snprintf(one, sizeof(one), "%s{\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"last_ms\": %.3f}",
                  round > 1 ? ", " : "", p50, p99, last);
    rounds += one;
  }
  rounds += "]";
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "{\"subscribers\": %d, \"floor\": true, \"writers\": %d, \"event_bytes\": %zu, "
      "\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"last_ms\": %.3f, \"rounds\": %s}\n",
      options.subscribers, threads, eventBytes, median(p50s), median(p99s), median(lasts),
      rounds.c_str());
  std::fflush(stdout);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--subscribers") options.subscribers = std::atoi(argv[i + 1]);
    if (flag == "--rounds") options.rounds = std::atoi(argv[i + 1]);
    if (flag == "--topics") options.topics = std::atoi(argv[i + 1]);
    if (flag == "--changed") options.changed = std::atoi(argv[i + 1]);
    if (flag == "--filters") options.filters = std::atoi(argv[i + 1]);
    if (flag == "--gap-ms") options.gapMs = std::atoi(argv[i + 1]);
    if (flag == "--floor") options.floor = std::string(argv[i + 1]) != "0";
    if (flag == "--server-cpus") options.serverCpus = argv[i + 1];
    if (flag == "--load-cpus") options.loadCpus = argv[i + 1];
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(options.subscribers) + 100) fail("too few descriptors");

  // Before any thread: the subscribers' process.
  int toChild[2], toParent[2];
  if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) fail("pipe");
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) runSubscribers(options, toChild[0], toParent[1]);

  pinTo(options.serverCpus);
  if (options.floor) runFloor(options, toChild[1], toParent[0], child);
  http::ServerOptions serverOptions;
  serverOptions.maxConnections = static_cast<std::size_t>(options.subscribers) + 100;
  dealfeed::Publications publications(dealfeed::Publications::Options{.instance = "bench"});
  // Listeners run in the order added: the one before the hub's marks the
  // publication out, the one after it the publication handed to the hub's sender.
  Clock::time_point out, queued;
  publications.onPublished(
      [&out](const dealfeed::Publication&, const dealfeed::Publication*) { out = Clock::now(); });
  EventHub::Options live;
  live.maxSubscribers = static_cast<std::size_t>(options.subscribers) + 16;
  live.forumWebURL = "https://forum.example.com";
  live.heartbeat = std::chrono::hours(1);
  live.maxEvent = dealfeed::largestEvent(serverOptions);
  auto hub = std::make_shared<EventHub>(publications, std::move(live));
  publications.onPublished([&queued](const dealfeed::Publication&, const dealfeed::Publication*) {
    queued = Clock::now();
  });
  http::ServeMux mux;
  dealfeed::serveEvents(mux, hub);
  http::Server server([&mux](http::Request& r, http::Responder w) { mux.serve(r, std::move(w)); },
                      serverOptions);
  if (server.listen("127.0.0.1:0")) fail("cannot listen");
  std::thread serving([&server] { server.serve(); });

  auto published = publications.publish(listing(options.topics, 0, options.changed));

  std::this_thread::sleep_for(200ms);
  const long before = rssKiB();
  const std::size_t heapBefore = heapBytes();
  say(toChild[1], std::to_string(server.port()));
  if (hear(toParent[0]) != "ready") fail("the subscribers did not connect");
  std::this_thread::sleep_for(500ms);
  const long during = rssKiB();
  const std::size_t heapDuring = heapBytes();
  if (hub->subscribers() != static_cast<std::size_t>(options.subscribers)) {
    fail("only " + std::to_string(hub->subscribers()) + " subscribed");
  }

  std::string rounds = "[";
  std::size_t eventBytes = 0;
  std::vector<double> p50s, p99s, lasts, publishMs, queueMs, changeMs;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  for (int round = 1; round <= options.rounds; ++round) {
    auto topics = listing(options.topics, round, options.changed);
    say(toChild[1], "go");
    hear(toParent[0]);
    // The subscribers wait in epoll by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(options.gapMs));
    const Clock::time_point start = Clock::now();
    auto previous = std::exchange(published, publications.publish(std::move(topics)));
    publishMs.push_back(ms(Clock::now() - start));
    queueMs.push_back(ms(queued - out));
    // The hub's own share of the publish call: its change event, made once.
    const Clock::time_point described = Clock::now();
    eventBytes = EventHub::describeChange(*published, previous.get()).size();
    changeMs.push_back(ms(Clock::now() - described));
    say(toChild[1], std::to_string(out.time_since_epoch().count()));
    double p50 = 0, p99 = 0, last = 0;
    if (std::sscanf(hear(toParent[0]).c_str(), "%lf %lf %lf", &p50, &p99, &last) != 3) {
      fail("no figures");
    }
    p50s.push_back(p50);
    p99s.push_back(p99);
    lasts.push_back(last);
    char one[128];
    std::snprintf(one, sizeof(one), "%s{\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"last_ms\": %.3f}",
                  round > 1 ? ", " : "", p50, p99, last);
    rounds += one;
  }
  rounds += "]";
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "{\"subscribers\": %d, \"filters\": %d, \"event_bytes\": %zu, \"p50_ms\": %.3f, \"p99_ms\": "
      "%.3f, "
      "\"last_ms\": %.3f, \"publish_call_ms\": %.3f, \"hand_over_ms\": %.3f, "
      "\"change_event_ms\": %.3f, "
      "\"rss_per_subscriber_kib\": %.3f, \"heap_per_subscriber_kib\": %.3f, \"rounds\": %s}\n",
      options.subscribers, options.filters, eventBytes, median(p50s), median(p99s), median(lasts),
      median(publishMs), median(queueMs), median(changeMs),
      static_cast<double>(during - before) / options.subscribers,
      (static_cast<double>(heapDuring) - static_cast<double>(heapBefore)) / 1024 /
          options.subscribers,
      rounds.c_str());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  server.stop();
  serving.join();
  return 0;
}
