// CPU cost of one refresh cycle on a full harvest: five listing pages of 40
// topics decoded, repeats dropped, scores set, every link tried against ten
// rules, the list encoded and published. The upstream is the in-process
// fake, so the figure is processing (plus six thread hand-overs), not network.
//   cmake --build build --target bench_refresh_cycle && build/bin/bench_refresh_cycle

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "app/app.hpp"
#include "fake_fetcher.hpp"
#include "platform/log/log.hpp"

namespace {

using testing_support::FakeFetcher;

const std::string kForum = "http://forum.bench";
const std::string kRules = "http://rules.bench/redirects.json";

std::string rulesDocument() {
  std::string doc = "[";
  for (int r = 0; r < 10; ++r) {
    if (r > 0) doc += ",";
    doc += fmt::format(
        R"json({{"name":"hop {0}","pattern":"^https?://(?:www\\.)?hop{0}\\.example\\.net/(?:[a-z]+/)*out\\?(?:[^&]*&)*u=(?<baseUrl>[^&]+)"}})json",
        r);
  }
  return doc + "]";
}

// Topic i of the harvest; every tenth of page 2 repeats one of page 1, and
// two links in three go through one of the ten redirecting hosts.
std::string topicJSON(int id) {
  const std::string target =
      fmt::format("https%3A%2F%2Fshop.example.com%2Fitem%2F{}%3Fref%3Dfeed", id);
  const std::string link =
      id % 3 == 0
          ? fmt::format("https://shop.example.com/item/{}", id)
          : fmt::format("https://hop{}.example.net/go/out?src=feed&u={}&t=1", id % 10, target);
  return fmt::format(
      R"({{"topic_id":{0},"forum_id":9,"title":"Example Store: Widget Pro {0} - 35% off today","total_views":{1},)"
      R"("total_replies":{2},"web_path":"/topics/widget-pro-{0}","post_time":"2026-12-30T10:15:00Z",)"
      R"("last_post_time":"2026-12-31T08:00:00Z","votes":{{"total_up":{3},"total_down":{4}}},)"
      R"("offer":{{"dealer_name":"Example Store","url":"{5}"}},"score":0}})",
      id, id * 131, id % 40, id % 17, id % 5, link);
}

std::string pageJSON(int page) {
  std::string body = R"({"topics":[)";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) body += ",";
    int id = 2'700'000 + page * 100 + i;
    if (page == 2 && i % 10 == 0) id = 2'700'000 + 100 + i;  // seen on page 1
    body += topicJSON(id);
  }
  return body + "]}";
}

// An App on the fake upstream with a full harvest and the ten rules, logging
// to /dev/null (the lines are still formatted and written).
struct Fixture {
  Fixture() : devNull(open("/dev/null", O_WRONLY)) {
    platform::log::setOutput(devNull);
    for (int page = 1; page <= 5; ++page) {
      upstream.answer(fmt::format("{}/api/topics?forum_id=9&per_page=40&page={}", kForum, page),
                      FakeFetcher::complete(pageJSON(page)));
    }
    upstream.answer(kRules, FakeFetcher::complete(rulesDocument()));
    app.ForumAPIURL = kForum;
    app.RedirectRulesURL = kRules;
    app.Upstream = &upstream;
  }
  ~Fixture() {
    platform::log::setOutput(STDERR_FILENO);
    close(devNull);
  }
  int devNull;
  FakeFetcher upstream;
  dealfeed::App app;
};

void RefreshCycle(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) f.app.refreshOnce();
  const auto list = f.app.CurrentTopics.load();
  state.counters["topics"] = list ? static_cast<double>(list->topics.size()) : 0;
}

// The cycle's parts, to see where the time goes.
void Harvest(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.app.getDeals(9, 1, 6));
}

void CleanLinks(benchmark::State& state) {
  Fixture f;
  const auto harvest = dealfeed::deduplicateTopics(f.app.getDeals(9, 1, 6));
  f.app.Redirects = f.app.getRedirects();
  for (auto _ : state) {
    auto topics = harvest;
    benchmark::DoNotOptimize(f.app.stripRedirects(topics));
  }
}

void Publish(benchmark::State& state) {
  Fixture f;
  const auto harvest = dealfeed::deduplicateTopics(f.app.getDeals(9, 1, 6));
  for (auto _ : state) f.app.publishTopics(harvest);
}

BENCHMARK(RefreshCycle)->Unit(benchmark::kMillisecond);
BENCHMARK(Harvest)->Unit(benchmark::kMillisecond);
BENCHMARK(CleanLinks)->Unit(benchmark::kMillisecond);
BENCHMARK(Publish)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
