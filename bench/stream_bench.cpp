// 1,000 event streams open at once; one piece is written to every one of
// them, and the time from the first write to the last client having it whole
// is measured, several rounds. The server (its loops and the writer) and the
// clients run on CPU sets of their own when given. Prints one JSON object.
//   cmake --build build --target bench_streams &&
//   build/bin/bench_streams --streams 1000 --rounds 20 --server-cpus 0,1 --load-cpus 2,3

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"

namespace {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int streams = 1000;
  int rounds = 20;
  std::vector<int> serverCpus, loadCpus;
};

std::vector<int> cpuList(const char* text) {
  std::vector<int> cpus;
  for (const char* p = text; *p != '\0';) {
    cpus.push_back(std::atoi(p));
    p = std::strchr(p, ',');
    if (p == nullptr) break;
    ++p;
  }
  return cpus;
}

void pinThisThread(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_streams: %s\n", what);
  std::exit(1);
}

// The streams the server's handler opened, for the writer.
struct Hub {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<http::Stream> streams;
};

// Every client connection on one epoll set, read by one thread.
struct Clients {
  int epoll = -1;
  std::vector<int> fds;
  std::vector<std::size_t> received;  // bytes of this round

  // Reads until every connection has `bytes` of this round; false after 10 s.
  bool await(std::size_t bytes) {
    std::size_t done = 0;
    for (std::size_t r : received) done += r >= bytes;
    auto deadline = Clock::now() + 10s;
    epoll_event events[256];
    char buffer[4096];
    while (done < fds.size()) {
      if (Clock::now() > deadline) return false;
      int n = epoll_wait(epoll, events, 256, 100);
      for (int i = 0; i < n; ++i) {
        std::size_t index = events[i].data.u32;
        for (;;) {
          ssize_t got = ::recv(fds[index], buffer, sizeof(buffer), MSG_DONTWAIT);
          if (got <= 0) break;
          bool before = received[index] >= bytes;
          received[index] += static_cast<std::size_t>(got);
          if (!before && received[index] >= bytes) ++done;
        }
      }
    }
    std::fill(received.begin(), received.end(), 0);
    return true;
  }
};

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    fail("cannot connect");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--streams") options.streams = std::atoi(argv[i + 1]);
    if (flag == "--rounds") options.rounds = std::atoi(argv[i + 1]);
    if (flag == "--server-cpus") options.serverCpus = cpuList(argv[i + 1]);
    if (flag == "--load-cpus") options.loadCpus = cpuList(argv[i + 1]);
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  // Threads inherit the affinity of the thread that makes them: the server's
  // loops and the writer take the server's CPUs.
  pinThisThread(options.serverCpus);
  Hub hub;
  http::ServerOptions serverOptions;
  if (!options.serverCpus.empty()) serverOptions.threads = options.serverCpus.size();
  http::Server server(
      [&hub](http::Request&, http::Responder w) {
        http::Response head(200);
        head.setHeader("Content-Type", "text/event-stream");
        http::Stream stream = w.stream(std::move(head));
        std::lock_guard lock(hub.mutex);
        hub.streams.push_back(std::move(stream));
        hub.changed.notify_all();
      },
      serverOptions);
  if (server.listen("127.0.0.1:0")) fail("cannot listen");
  std::thread serving([&server] { server.serve(); });

  Clients clients;
  clients.epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<double> rounds;
  std::thread load([&] {
    pinThisThread(options.loadCpus);
    const std::string request = "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n";
    for (int i = 0; i < options.streams; ++i) {
      int fd = connectTo(server.port());
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        fail("cannot send");
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<std::uint32_t>(i);
      epoll_ctl(clients.epoll, EPOLL_CTL_ADD, fd, &event);
      clients.fds.push_back(fd);
    }
    clients.received.assign(clients.fds.size(), 0);
  });
  load.join();
  {
    std::unique_lock lock(hub.mutex);
    if (!hub.changed.wait_for(lock, 20s, [&] {
          return hub.streams.size() >= static_cast<std::size_t>(options.streams);
        })) {
      fail("the streams did not all open");
    }
  }
  // Each head's bytes, then each round's piece framed as a chunk.
  const std::string piece = "data: {\"tick\":1}\n\n";
  char size[16];
  const std::size_t framed =
      std::snprintf(size, sizeof(size), "%zx", piece.size()) + 2 + piece.size() + 2;
  std::size_t headBytes = 0;
  {
    // The head's length is the same for every stream: measure it on one.
    char buffer[1024];
    ssize_t n = 0;
    for (int tries = 0; tries < 1000 && n <= 0; ++tries) {
      n = ::recv(clients.fds[0], buffer, sizeof(buffer), MSG_PEEK | MSG_DONTWAIT);
      if (n <= 0) std::this_thread::sleep_for(1ms);
    }
    std::string head(buffer, std::max<ssize_t>(n, 0));
    std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) fail("no head");
    headBytes = end + 4;
  }
  std::thread reader([&] {
    pinThisThread(options.loadCpus);
    if (!clients.await(headBytes)) fail("the heads did not all come");
  });
  reader.join();

  for (int round = 0; round < options.rounds; ++round) {
    Clock::time_point end;
    std::thread receiving([&] {
      pinThisThread(options.loadCpus);
      if (!clients.await(framed)) fail("a piece did not come");
      end = Clock::now();
    });
    std::this_thread::sleep_for(20ms);  // the reader waits in epoll by now
    const Clock::time_point start = Clock::now();
    {
      std::lock_guard lock(hub.mutex);
      for (auto& stream : hub.streams) {
        if (!stream.write(piece)) fail("a stream ended");
      }
    }
    receiving.join();
    rounds.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }

  std::sort(rounds.begin(), rounds.end());
  double median = rounds[rounds.size() / 2];
  std::printf(
      "{\"streams\": %d, \"rounds\": %d, \"median_ms\": %.3f, \"min_ms\": %.3f, \"max_ms\": "
      "%.3f}\n",
      options.streams, options.rounds, median, rounds.front(), rounds.back());
  {
    std::lock_guard lock(hub.mutex);
    hub.streams.clear();
  }
  server.stop();
  serving.join();
  for (int fd : clients.fds) ::close(fd);
  return 0;
}
