// From a cycle's end to the moment every surface serves the new publication:
// the service's parts as start-up wires them, the synthetic harvest published
// again and again with its votes moving, and the time from the publish call
// to the publication being out (a listener added after every part's). The
// first publication goes out before its compressed forms; every later one
// with them. Prints one JSON object.
//   cmake --build build --target bench_publication &&
//   build/bin/bench_publication --rounds 20 --server-cpus 0,1

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ops/settings.hpp"
#include "platform/http/mux.hpp"
#include "service/service.hpp"
#include "synthetic.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Nothing is fetched: only publications are made.
class NoUpstream final : public platform::client::Fetcher {
 public:
  void get(std::string, platform::client::Callback done) override {
    done(platform::client::Result{});
  }
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_publication: %s\n", what.c_str());
  std::exit(1);
}

void pinTo(const std::string& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < cpus.size()) {
    const std::size_t comma = std::min(cpus.find(',', at), cpus.size());
    CPU_SET(std::stoi(cpus.substr(at, comma - at)), &set);
    at = comma + 1;
  }
  if (sched_setaffinity(0, sizeof(set), &set) != 0) fail("cannot pin to " + cpus);
}

// CPU time of the whole process (every thread), in milliseconds.
double processCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  std::string serverCpus;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--server-cpus") serverCpus = argv[i + 1];
  }
  pinTo(serverCpus);

  dealfeed::Settings settings;
  settings.ForumAPIURL = settings.ForumWebURL = "https://forum.example.com";
  NoUpstream upstream;
  platform::http::ServeMux mux;
  dealfeed::Service service({.settings = settings, .upstream = upstream, .mux = &mux});
  Clock::time_point out;
  service.publications.onPublished(
      [&](const dealfeed::Publication&, const dealfeed::Publication*) { out = Clock::now(); });

  std::vector<dealfeed::Topic> topics = bench::syntheticTopics();
  std::vector<double> later, cpu;
  double first = 0, firstWhole = 0;
  for (int round = 0; round <= rounds; ++round) {
    for (std::size_t i = 0; i < topics.size(); ++i) {
      topics[i].Votes.Up += static_cast<std::int64_t>(i % 3 + 1);
      topics[i].Score = topics[i].Votes.Up - topics[i].Votes.Down;
    }
    const double cpuBefore = processCpuMs();
    const auto start = Clock::now();
    const auto published = service.publications.publish(topics);
    const auto done = Clock::now();
    if (round > 0) cpu.push_back(processCpuMs() - cpuBefore);
    if (!published) fail("nothing published");
    if (round == 0) {
      first = ms(out - start);
      firstWhole = ms(done - start);
    } else {
      later.push_back(ms(out - start));
    }
  }
  std::sort(later.begin(), later.end());
  std::sort(cpu.begin(), cpu.end());
  const auto at = [&](double q) {
    return later[std::min(later.size() - 1, static_cast<std::size_t>(q * later.size()))];
  };
  std::printf(
      "{\"first_ms\":%.2f,\"first_compressed_ms\":%.2f,\"p50_ms\":%.2f,\"p99_ms\":%.2f,"
      "\"cpu_ms\":%.2f,\"rounds\":%d,\"topics\":%zu}\n",
      first, firstWhole, at(0.5), at(0.99), cpu[cpu.size() / 2], rounds, topics.size());
}
