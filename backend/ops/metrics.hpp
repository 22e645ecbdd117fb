#pragma once
// What the service counts, times and shows on /metrics: the refresh cycle,
// the listing pages, the link rules, HTTP answers and upstream fetches.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/client/client.hpp"
#include "platform/http/server.hpp"
#include "platform/metrics/metrics.hpp"

namespace dealfeed {

using platform::metrics::Counter;
using platform::metrics::Histogram;
using platform::metrics::Registry;

// Answers by route and status, their latency, and open connections. The
// counters of each route and status are made on first use and then found
// in a table, so an answer costs a few relaxed adds.
class HttpMetrics final : public platform::http::ServerObserver {
 public:
  explicit HttpMetrics(Registry& registry);

  void connectionOpened() override { opened_.add(); }
  void connectionClosed() override { closed_.add(); }
  void connectionRefused() override { refused_.add(); }
  void answered(const platform::http::Request& request, unsigned status,
                std::chrono::nanoseconds elapsed) override;

 private:
  // Exact paths after the two API routes; "other" last.
  static constexpr std::array<std::string_view, 10> kRoutes = {
      "/api/v1/topics",   "/api/v1/topics/{id}", "/healthz", "/metrics", "/feeds/deals.atom",
      "/feeds/deals.rss", "/feeds/deals.json",   "/events",  "/board/",  "other"};
  static constexpr unsigned kFirstStatus = 100, kLastStatus = 999;
  static std::size_t routeOf(const platform::http::Request& request);

  Registry& registry_;
  Counter& opened_;
  Counter& closed_;
  Counter& refused_;
  std::array<Histogram*, kRoutes.size()> latency_{};
  std::array<std::array<std::atomic<Counter*>, kLastStatus - kFirstStatus + 1>, kRoutes.size()>
      requests_{};
};

enum class UpstreamKind { Listing, Rules, Details, Other };

struct ServiceMetrics {
  ServiceMetrics();

  Registry registry;

  Counter& cyclesPublished;
  Counter& cyclesEmpty;
  Counter& cyclesFailed;

  Counter& pagesFetched;
  Counter& pagesNoAnswer;
  Counter& pagesIncomplete;
  Counter& pagesUndecodable;

  Counter& rulesTried;    // searches of a rule on a link
  Counter& rulesApplied;  // a rule decided a link's new value
  Counter& rulesRefused;  // a pattern that did not compile, once a cycle
  Counter& rulesLimited;  // a search that hit its limits
  Counter& linksChanged;  // links that cleaning gave another value

  HttpMetrics http{registry};

  // Counts and times one finished upstream request.
  void upstreamAnswered(UpstreamKind kind, const platform::client::Result& result,
                        std::chrono::nanoseconds elapsed);

 private:
  static constexpr std::size_t kUpstreamKinds = 4, kStatusClasses = 5;
  std::array<std::array<Counter*, kStatusClasses>, kUpstreamKinds> upstreamRequests_{};
  std::array<Counter*, kUpstreamKinds> upstreamIncomplete_{};
  std::array<Histogram*, kUpstreamKinds> upstreamLatency_{};
};

// A Fetcher that counts and times every request of the one it wraps, each by
// the kind that `kindOf` gives its URL.
class MeasuredFetcher final : public platform::client::Fetcher {
 public:
  MeasuredFetcher(platform::client::Fetcher& inner, ServiceMetrics& metrics,
                  std::function<UpstreamKind(std::string_view url)> kindOf)
      : inner_(inner), metrics_(metrics), kindOf_(std::move(kindOf)) {}

  void get(std::string url, platform::client::Callback done) override;

 private:
  platform::client::Fetcher& inner_;
  ServiceMetrics& metrics_;
  std::function<UpstreamKind(std::string_view)> kindOf_;
};

}  // namespace dealfeed
