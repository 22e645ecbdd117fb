// 1,000 GETs at once against a local server that answers each after 50 ms:
// first on fresh connections, then several rounds on the ones the client
// kept. Prints per round the wall time (close to one delay when the requests
// really run at once), the client's CPU time per request (user and system)
// and how many connections the server accepted; the figure to compare is
// the median CPU of the kept rounds. The CPU rounds run without the memory
// sampler, whose mallinfo2 holds each malloc arena's lock while it walks it
// and so slows the client it measures; a second client then measures heap
// and resident memory per request in flight. The server runs in a child
// process so that only the client is measured.
//   cmake --build build --target bench_client && build/bin/bench_client [count] [rounds]

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/client.hpp"
#include "upstream.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void raiseFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The server in a child process: it answers "/item" after 50 ms, and each
// byte on its request pipe with the number of connections accepted so far.
struct Server {
  pid_t child = 0;
  int ask = -1;     // parent -> child
  int answer = -1;  // child -> parent
  std::uint16_t port = 0;

  Server() {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) std::exit(1);
    child = fork();
    if (child == 0) {
      close(up[0]);
      close(down[1]);
      serve(down[0], up[1]);
    }
    close(up[1]);
    close(down[0]);
    ask = down[1];
    answer = up[0];
    if (read(answer, &port, sizeof(port)) != sizeof(port)) std::exit(1);
  }

  [[noreturn]] static void serve(int requests, int replies) {
    testing_support::Upstream server;
    server.on("/item", [](const testing_support::UpstreamRequest& request) {
      auto reply = testing_support::Reply::text("{\"id\":\"" + request.target + "\"}");
      reply.delay = 50ms;
      return reply;
    });
    std::uint16_t port = server.port();
    if (write(replies, &port, sizeof(port)) != sizeof(port)) _exit(1);
    char byte;
    while (read(requests, &byte, 1) > 0) {  // until the parent is done
      std::size_t accepted = server.connections();
      if (write(replies, &accepted, sizeof(accepted)) != sizeof(accepted)) _exit(1);
    }
    _exit(0);
  }

  std::size_t connections() const {
    char byte = 0;
    std::size_t accepted = 0;
    if (write(ask, &byte, 1) != 1 || read(answer, &accepted, sizeof(accepted)) != sizeof(accepted))
      std::exit(1);
    return accepted;
  }

  ~Server() {
    close(ask);
    close(answer);
    waitpid(child, nullptr, 0);
  }
};

struct Cpu {
  double user = 0, system = 0;
  static Cpu now(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
  }
  Cpu operator-(const Cpu& o) const { return {user - o.user, system - o.system}; }
  double total() const { return user + system; }
};

std::size_t heapBytes() {
  return mallinfo2().uordblks;
}

std::size_t rssBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Samples heap and resident memory every 2 ms while it lives.
class MemorySampler {
 public:
  MemorySampler() : heapBefore_(heapBytes()), rssBefore_(rssBytes()) {
    heapPeak_ = heapBefore_;
    rssPeak_ = rssBefore_;
    thread_ = std::thread([this] {
      while (sampling_) {
        heapPeak_ = std::max(heapPeak_.load(), heapBytes());
        rssPeak_ = std::max(rssPeak_.load(), rssBytes());
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  void stop() {
    sampling_ = false;
    thread_.join();
  }
  void print(int count) const {
    std::printf("  heap per request in flight      %8.1f KiB\n",
                double(heapPeak_.load() - heapBefore_) / 1024.0 / count);
    std::printf("  resident per request in flight  %8.1f KiB\n",
                double(rssPeak_.load() - rssBefore_) / 1024.0 / count);
  }

 private:
  std::size_t heapBefore_, rssBefore_;
  std::atomic<std::size_t> heapPeak_{0}, rssPeak_{0};
  std::atomic<bool> sampling_{true};
  std::thread thread_;
};

// One round of `count` GETs at once; returns the client's CPU per request in µs.
double round(platform::client::Client& client, const Server& server, int count, const char* label,
             bool sampleMemory) {
  std::mutex mutex;
  std::condition_variable allDone;
  int done = 0, complete = 0;
  std::size_t connectionsBefore = server.connections();
  std::unique_ptr<MemorySampler> sampler;
  if (sampleMemory) sampler = std::make_unique<MemorySampler>();

  Cpu before = Cpu::now();
  auto start = Clock::now();
  std::string base = "http://127.0.0.1:" + std::to_string(server.port) + "/item?n=";
  for (int i = 0; i < count; ++i) {
    client.get(base + std::to_string(i), [&](platform::client::Result r) {
      std::lock_guard lock(mutex);
      complete += r.kind == platform::client::Result::Kind::Complete;
      if (++done == count) allDone.notify_one();
    });
  }
  {
    std::unique_lock lock(mutex);
    allDone.wait(lock, [&] { return done == count; });
  }
  auto wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  Cpu cpu = Cpu::now() - before;
  if (sampler) sampler->stop();

  std::printf("%s: %d requests, %d complete, %zu new connections\n", label, count, complete,
              server.connections() - connectionsBefore);
  std::printf("  wall time                       %8.1f ms (the server waits 50 ms per answer)\n",
              wall);
  if (sampler) {
    sampler->print(count);
  } else {
    std::printf("  client CPU per request          %8.1f us (user %.1f, system %.1f)\n",
                cpu.total() * 1e6 / count, cpu.user * 1e6 / count, cpu.system * 1e6 / count);
  }
  return cpu.total() * 1e6 / count;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  raiseFileLimit();
  Server server;
  platform::client::Options options;
  options.totalTimeout = 60s;
  {
    platform::client::Client client(options);
    round(client, server, count, "fresh connections", false);
    std::vector<double> kept;
    for (int i = 0; i < rounds; ++i)
      kept.push_back(round(client, server, count, "kept connections", false));
    std::sort(kept.begin(), kept.end());
    std::printf("median client CPU per request on kept connections: %.1f us\n",
                kept[kept.size() / 2]);
  }
  {
    std::printf("\nmemory, on a second client:\n");
    platform::client::Client client(options);
    round(client, server, count, "fresh connections", true);
    round(client, server, count, "kept connections", true);
  }
}
