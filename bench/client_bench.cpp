// 1,000 GETs at once against a local server that answers each after 50 ms,
// twice: first on fresh connections, then on the ones the client kept.
// Prints the wall time of each round (close to one delay when the requests
// really run at once), the client's CPU time per request and its memory per
// request in flight. The server runs in a child process so that only the
// client is measured.
//   cmake --build build --target bench_client && build/bin/bench_client [count]

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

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

// Forks the server; returns its port once it listens.
std::uint16_t startServer(int& keepAlive, pid_t& child) {
  int ready[2], hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) std::exit(1);
  child = fork();
  if (child == 0) {
    close(ready[0]);
    close(hold[1]);
    testing_support::Upstream server;
    server.on("/item", [](const testing_support::UpstreamRequest& request) {
      auto reply = testing_support::Reply::text("{\"id\":\"" + request.target + "\"}");
      reply.delay = 50ms;
      return reply;
    });
    std::uint16_t port = server.port();
    if (write(ready[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
    char byte;
    while (read(hold[0], &byte, 1) > 0) {
    }  // until the parent is done
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  std::uint16_t port = 0;
  if (read(ready[0], &port, sizeof(port)) != sizeof(port)) std::exit(1);
  close(ready[0]);
  keepAlive = hold[1];
  return port;
}

double cpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::size_t heapBytes() {
  return mallinfo2().uordblks;
}

std::size_t rssBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void round(platform::client::Client& client, std::uint16_t port, int count, const char* label) {
  std::mutex mutex;
  std::condition_variable allDone;
  int done = 0, complete = 0;
  std::atomic<bool> sampling{true};
  std::size_t heapBefore = heapBytes(), rssBefore = rssBytes();
  std::atomic<std::size_t> heapPeak{heapBefore}, rssPeak{rssBefore};
  std::atomic<double> samplerCpu{0};
  std::thread sampler([&] {
    while (sampling) {
      heapPeak = std::max(heapPeak.load(), heapBytes());
      rssPeak = std::max(rssPeak.load(), rssBytes());
      std::this_thread::sleep_for(2ms);
    }
    samplerCpu = cpuSeconds(RUSAGE_THREAD);
  });

  double cpuBefore = cpuSeconds();
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    client.get("http://127.0.0.1:" + std::to_string(port) + "/item?n=" + std::to_string(i),
               [&](platform::client::Result r) {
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
  sampling = false;
  sampler.join();
  double cpu = cpuSeconds() - cpuBefore - samplerCpu;

  std::printf("%s: %d requests, %d complete\n", label, count, complete);
  std::printf("  wall time                       %8.1f ms (the server waits 50 ms per answer)\n",
              wall);
  std::printf("  client CPU per request          %8.1f us (the process, less the sampler)\n",
              cpu * 1e6 / count);
  std::printf("  heap per request in flight      %8.1f KiB\n",
              double(heapPeak.load() - heapBefore) / 1024.0 / count);
  std::printf("  resident per request in flight  %8.1f KiB\n",
              double(rssPeak.load() - rssBefore) / 1024.0 / count);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  raiseFileLimit();
  int keepAlive = -1;
  pid_t child = 0;
  std::uint16_t port = startServer(keepAlive, child);
  {
    platform::client::Options options;
    options.totalTimeout = 60s;
    platform::client::Client client(options);
    round(client, port, count, "fresh connections");
    round(client, port, count, "kept connections");
  }
  close(keepAlive);
  waitpid(child, nullptr, 0);
}
