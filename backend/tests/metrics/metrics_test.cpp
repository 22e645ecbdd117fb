/*
 * Exercises the metric registry from outside: metrics are registered and updated, render() turns
 * the registry into text, and parseExposition() reads that text back for the checks. The tests
 * cover how a series is identified, which second registrations are refused, how histogram buckets
 * add up, and whether updates from several threads survive while another thread renders. The
 * references the registry hands out are kept for later updates, so a registry has to outlive their
 * use.
 */
#include "platform/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "exposition.hpp"

namespace {

using platform::metrics::Registry;
using testing_support::parseExposition;

TEST(Metrics, FamiliesSeriesAndLabelsAsAScraperReadsThem) {
  Registry registry;
  auto& ok = registry.counter("jobs_total", "Jobs done.", {{"outcome", "ok"}});
  auto& failed = registry.counter("jobs_total", "Jobs done.", {{"outcome", "failed"}});
  // The same name and labels lead back to the same object, so code that registers twice adds to
  // one series.
  EXPECT_EQ(&registry.counter("jobs_total", "Jobs done.", {{"outcome", "ok"}}), &ok);
  ok.add();
  ok.add(2);
  failed.add();
  registry.gauge("temperature", "Degrees.").set(-1.5);
  registry.counter("odd_labels_total", "Escapes: \\ and\nline.",
                   {{"path", "a\"b\\c\nd"}, {"kind", ""}});
  std::optional<double> age;
  // The callback holds age by reference and is asked at render time, so the assignment further
  // down shows in the next render without registering again.
  registry.gaugeFunction("age_seconds", "Age.", {}, [&] { return age; });
  double kept = 4;
  registry.counterFunction("kept_elsewhere_total", "Kept by another module.", {},
                           [&]() -> std::optional<double> { return kept; });

  auto e = parseExposition(registry.render());
  EXPECT_EQ(e.types["jobs_total"], "counter");
  EXPECT_EQ(e.types["temperature"], "gauge");
  // Help is compared in its escaped form, while the label value below is compared after
  // unescaping.
  EXPECT_EQ(e.help["odd_labels_total"], "Escapes: \\\\ and\\nline.");
  EXPECT_EQ(e.value("jobs_total", {{"outcome", "ok"}}), 3);
  EXPECT_EQ(e.value("jobs_total", {{"outcome", "failed"}}), 1);
  EXPECT_EQ(e.value("temperature"), -1.5);
  EXPECT_EQ(e.value("odd_labels_total", {{"path", "a\"b\\c\nd"}, {"kind", ""}}), 0);
  EXPECT_FALSE(e.value("age_seconds").has_value()) << "nullopt leaves the sample out";
  EXPECT_EQ(e.types["age_seconds"], "gauge");
  EXPECT_EQ(e.types["kept_elsewhere_total"], "counter");
  EXPECT_EQ(e.value("kept_elsewhere_total"), 4);

  age = 12.25;
  EXPECT_EQ(parseExposition(registry.render()).value("age_seconds"), 12.25);
}

TEST(Metrics, ANameIsOneTypeWithOneHelp) {
  Registry registry;
  registry.counter("x_total", "X.");
  // Only the type differs here and only the help in the next line, so each rule is shown to throw
  // by itself.
  EXPECT_THROW(registry.gauge("x_total", "X."), std::logic_error);
  EXPECT_THROW(registry.counter("x_total", "Other."), std::logic_error);
}

TEST(Metrics, HistogramBucketsAreCumulativeAndEndInCount) {
  Registry registry;
  auto& h = registry.histogram("latency_seconds", "Latency.", {0.01, 0.1, 1}, {{"route", "/a"}});
  for (double v : {0.005, 0.01, 0.05, 0.5, 0.5, 3.0}) h.observe(v);
  auto e = parseExposition(registry.render());
  EXPECT_EQ(e.types["latency_seconds"], "histogram");
  testing_support::expectHistogram(e, "latency_seconds", {{"route", "/a"}});
  const std::map<std::string, double> expected = {
      {"0.01", 2}, {"0.1", 3}, {"1", 5}, {"+Inf", 6}};  // a value on a bound counts in it
  for (const auto& [le, count] : expected) {
    EXPECT_EQ(e.value("latency_seconds_bucket", {{"route", "/a"}, {"le", le}}), count) << le;
  }
  EXPECT_DOUBLE_EQ(*e.value("latency_seconds_sum", {{"route", "/a"}}), 4.065);
  EXPECT_EQ(e.value("latency_seconds_count", {{"route", "/a"}}), 6);
}

TEST(Metrics, UpdatesFromManyThreadsAreAllCounted) {
  Registry registry;
  auto& counter = registry.counter("hits_total", "Hits.");
  auto& h = registry.histogram("size", "Size.", {1, 2});
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  std::vector<double> seen;  // counter values read while the others add: never falling
  std::thread scraper([&] {
    for (int i = 0; i < 50; ++i) {
      auto e = parseExposition(registry.render());
      // The dereference relies on hits_total being registered before this thread starts, so that
      // even the first render has it.
      seen.push_back(*e.value("hits_total"));
      testing_support::expectHistogram(e, "size", {});
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter.add();
        h.observe(i % 3);
      }
    });
  }
  // Joining the writers and then the scraper is what lets the main thread read seen without a
  // lock.
  for (auto& t : threads) t.join();
  scraper.join();
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  EXPECT_EQ(counter.value(), std::uint64_t{kThreads} * kEach);
  auto e = parseExposition(registry.render());
  EXPECT_EQ(e.value("size_count"), double{kThreads} * kEach);
  // Each full run of 0, 1, 2 adds 3. With 20000 values a thread has 6666 runs (19998) and a
  // remaining 0 and 1, so 19999, and eight threads give 159992.
  EXPECT_EQ(e.value("size_sum"), double{kThreads} * (kEach / 3 * 3 + (kEach % 3 == 2 ? 1 : 0)));
}

}  // namespace
