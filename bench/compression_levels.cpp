// What each compression level costs and saves on the documents of one
// publication (the list and the three feeds of the synthetic harvest): bytes
// and CPU milliseconds (the thread's own, median of five) for every libdeflate
// level and brotli quality. The table the levels in platform/compress were
// chosen from. Files named on the command line (documents saved from the
// service on the sample forum, say) are measured instead:
//   cmake --build build --target bench_compression_levels && build/bin/bench_compression_levels

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ops/settings.hpp"
#include "platform/compress/compress.hpp"
#include "platform/http/mux.hpp"
#include "service/service.hpp"
#include "synthetic.hpp"

namespace {

class NoUpstream final : public platform::client::Fetcher {
 public:
  void get(std::string, platform::client::Callback done) override {
    done(platform::client::Result{});
  }
};

double threadMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Cost {
  std::size_t bytes = 0;
  double ms = 0;
};

Cost measure(const std::function<std::optional<std::string>()>& compress) {
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int run = 0; run < 5; ++run) {
    const double start = threadMs();
    const auto out = compress();
    times.push_back(threadMs() - start);
    bytes = out ? out->size() : 0;
  }
  std::sort(times.begin(), times.end());
  return {bytes, times[2]};
}

}  // namespace

int main(int argc, char** argv) {
  dealfeed::Settings settings;
  settings.ForumAPIURL = settings.ForumWebURL = "https://forum.example.com";
  NoUpstream upstream;
  platform::http::ServeMux mux;
  dealfeed::Service service({.settings = settings, .upstream = upstream, .mux = &mux});
  const auto published = service.publications.publish(bench::syntheticTopics());
  std::vector<std::string> names = {"list", "atom", "rss", "json feed"};
  std::vector<std::string> documents;
  for (const auto& entity : published->entities) documents.push_back(entity->bytes());
  if (argc > 1) {
    documents.clear();
    names.clear();
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      documents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      names.emplace_back(argv[i]);
    }
  }

  std::printf("| coding | level | ");
  for (std::size_t d = 0; d < documents.size(); ++d) {
    std::printf("%s (%zu B) | ", d < names.size() ? names[d].c_str() : "other", documents[d].size());
  }
  std::printf("all: bytes, CPU ms |\n|---|---|");
  for (std::size_t d = 0; d <= documents.size(); ++d) std::printf("---|");
  std::printf("\n");
  const auto row = [&](const char* coding, int level,
                       const std::function<std::optional<std::string>(const std::string&)>& f) {
    Cost total;
    std::printf("| %s | %d | ", coding, level);
    for (const std::string& document : documents) {
      const Cost cost = measure([&] { return f(document); });
      total.bytes += cost.bytes;
      total.ms += cost.ms;
      std::printf("%zu B, %.1f ms | ", cost.bytes, cost.ms);
    }
    std::printf("%zu B, %.1f ms |\n", total.bytes, total.ms);
  };
  for (int level = 1; level <= 12; ++level) {
    row("gzip", level, [level](const std::string& d) { return platform::compress::gzip(d, level); });
  }
  for (int quality = 1; quality <= 11; ++quality) {
    row("br", quality,
        [quality](const std::string& d) { return platform::compress::brotli(d, quality); });
  }
}
