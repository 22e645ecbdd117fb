// Throughput of the paths that read UTF-8 byte by byte: the JSON string
// writer (every list publication), the log line (every log call) and the
// header lookup of a response. Prints the best of several rounds:
//   cmake --build build --target bench_text_paths && build/bin/bench_text_paths

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/http/message.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace {

// Keeps the optimiser from dropping work whose result is unused.
volatile std::size_t sink;

// Nanoseconds per call, the best of seven rounds of `calls` calls.
double bestNanosPerCall(int calls, const std::function<std::size_t()>& work) {
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) sink = work();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / calls);
  }
  return best;
}

void report(const char* name, std::size_t bytes, double nanos) {
  std::printf("%-34s %8.1f ns/call", name, nanos);
  if (bytes != 0) std::printf(" %8.0f MB/s", bytes / nanos * 1e3);
  std::printf("\n");
}

std::string repeat(const std::string& piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  out.resize(size);
  return out;
}

}  // namespace

int main() {
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"ascii title", repeat("Example Store: Widget Pro 42 - 35 percent off today ", 4096)},
      {"escapes (<, &)", repeat("Widget <Pro> & more ", 4096)},
      {"two-byte letters", repeat("Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65 ", 4096)},
      {"three-byte text", repeat("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ", 4096)},
      {"ill-formed bytes", repeat("ab\xFF\xC0\x80 ", 4096)},
  };

  std::string out;
  out.reserve(1 << 16);
  for (const auto& [name, text] : texts) {
    const double nanos = bestNanosPerCall(2000, [&, &text = text] {
      out.clear();
      platform::json::appendString(out, text);
      return out.size();
    });
    report((std::string("json::appendString ") + name).c_str(), text.size(), nanos);
  }

  std::tm time{};
  time.tm_hour = 21;
  time.tm_min = 5;
  const std::string message = repeat("Refreshing caf\xC3\xA9 topics \xFF ", 120);
  report("log::formatLine mixed", message.size(), bestNanosPerCall(20000, [&] {
           return platform::log::formatLine(platform::log::Level::Info, message, time, true).size();
         }));

  platform::http::Response response(200);
  response.setHeader("Content-Type", "application/json");
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("X-Content-Type-Options", "nosniff");
  report("Response::header (last of three)", 0, bestNanosPerCall(1000000, [&] {
           return response.header("x-content-type-options")->size();
         }));
}
