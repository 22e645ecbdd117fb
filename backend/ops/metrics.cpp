/*
 * Registers the service's metric series and turns finished HTTP answers and upstream requests into
 * counts and latencies. ServiceMetrics owns the registry and takes most series from it at
 * construction, so counting an event later needs no lookup by name. HttpMetrics makes its route
 * and status counters only when first needed and keeps them in a table of atomic pointers.
 * MeasuredFetcher wraps another fetcher, notes the kind and start of each request, and reports the
 * result to ServiceMetrics before passing it on. Tables are indexed by route position, kind and
 * status class, so the name arrays must keep the same order as those indexes.
 */
#include "ops/metrics.hpp"

#include <string>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/metrics/process.hpp"

namespace dealfeed {

namespace {

using platform::client::Result;

// Latencies in seconds: list answers take microseconds, details and upstream
// requests up to the client's bounds.
const std::vector<double> kHttpBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                          0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                          1,      2.5,     5,      10,    30};
const std::vector<double> kUpstreamBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,    2.5,   5,    10,  30};

// The order must follow the enumerators of UpstreamKind, whose values index this array. The
// static_assert in the ServiceMetrics constructor checks only the length, so a swapped pair would
// compile and mislabel the series.
constexpr std::string_view kKinds[] = {"listing", "rules", "details", "other"};
// "none": no answer came, or one with a status HTTP gives no class of these.
constexpr std::string_view kClassNames[] = {"none", "2xx", "3xx", "4xx", "5xx"};

// Gives the index into kClassNames: 204 becomes 204 / 100 - 1 = 1, "2xx", and 503 becomes 4,
// "5xx". The range check keeps a status such as 600 from indexing past the table. An incomplete
// answer still counts under the status it came with.
std::size_t statusClassOf(const Result& result) {
  if (result.kind == Result::Kind::NoAnswer || result.status < 200 || result.status > 599) return 0;
  return result.status / 100 - 1;
}

double seconds(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

}  // namespace

// The latency histograms, one for each route, are made here, but the request counters are not: a
// table of every route and status would otherwise fill the metrics with series that never count
// anything.
HttpMetrics::HttpMetrics(Registry& registry)
    : registry_(registry),
      opened_(
          registry.counter("dealfeed_http_connections_opened_total", "HTTP connections accepted.")),
      closed_(
          registry.counter("dealfeed_http_connections_closed_total", "HTTP connections closed.")),
      refused_(
          registry.counter("dealfeed_connections_refused_total",
                           "HTTP connections closed as accepted: the connection limit reached.")) {
  registry.gaugeFunction("dealfeed_http_open_connections", "HTTP connections open now.", {},
                         [this]() -> std::optional<double> {
                           // Closed first: a connection counted closed was counted opened before.
                           const double closed = static_cast<double>(closed_.value());
                           // In the other order, 3 could be read as opened, then a fourth
                           // connection come and all four close, and 3 - 4 would show -1 open
                           // connections.
                           return static_cast<double>(opened_.value()) - closed;
                         });
  for (std::size_t r = 0; r < kRoutes.size(); ++r) {
    latency_[r] = &registry.histogram("dealfeed_http_request_duration_seconds",
                                      "Time from a request read to its answer written, by route.",
                                      kHttpBuckets, {{"route", std::string(kRoutes[r])}});
  }
}

// Maps a path to one of a fixed set of labels, so made-up paths cannot add series without end.
// "/api/v1/topics/42" is route 1, while "/api/v1/topics/" with no id and "/api/v1/topics/42/x"
// fall through to "other". The literal indexes 0, 1, 2 and 8 refer to positions in kRoutes and
// must change with it.
std::size_t HttpMetrics::routeOf(const platform::http::Request& request) {
  const std::string_view path = request.path;
  constexpr std::string_view kTopic = "/api/v1/topics/";
  if (path == kRoutes[0]) return 0;
  if (path.size() > kTopic.size() && path.starts_with(kTopic) &&
      path.find('/', kTopic.size()) == std::string_view::npos) {
    return 1;
  }
  // The board's files count as one route, as their names change with them.
  if (path.starts_with(kRoutes[8])) return 8;
  // Starts after the two API routes and stops before "other", which is a label and not a path to
  // match.
  for (std::size_t r = 2; r + 1 < kRoutes.size(); ++r) {
    if (path == kRoutes[r]) return r;
  }
  return kRoutes.size() - 1;
}

void HttpMetrics::answered(const platform::http::Request& request, unsigned status,
                           std::chrono::nanoseconds elapsed) {
  const std::size_t route = routeOf(request);
  latency_[route]->observe(seconds(elapsed));
  // The table has slots for 100 to 999 only, so a status outside it is timed above but not
  // counted.
  if (status < kFirstStatus || status > kLastStatus) return;
  std::atomic<Counter*>& slot = requests_[route][status - kFirstStatus];
  // The acquire pairs with the release store below: a thread that finds the pointer also sees the
  // counter it points to fully made.
  Counter* counter = slot.load(std::memory_order_acquire);
  if (counter == nullptr) {
    // Racing threads get the same series from the registry.
    counter = &registry_.counter(
        "dealfeed_http_requests_total", "HTTP answers by route and status.",
        {{"route", std::string(kRoutes[route])}, {"status", std::to_string(status)}});
    slot.store(counter, std::memory_order_release);
  }
  counter->add();
}

// Members are initialized in the order they are declared, not the order written here, so registry
// must stay declared before the references and http, which all draw on it.
ServiceMetrics::ServiceMetrics()
    : cyclesPublished(registry.counter("dealfeed_refresh_cycles_total",
                                       "Refresh cycles by outcome.", {{"outcome", "published"}})),
      cyclesEmpty(registry.counter("dealfeed_refresh_cycles_total", "Refresh cycles by outcome.",
                                   {{"outcome", "empty"}})),
      cyclesFailed(registry.counter("dealfeed_refresh_cycles_total", "Refresh cycles by outcome.",
                                    {{"outcome", "failed"}})),
      pagesFetched(registry.counter("dealfeed_listing_pages_fetched_total",
                                    "Listing pages read and decoded whole.")),
      pagesNoAnswer(registry.counter("dealfeed_listing_pages_failed_total",
                                     "Listing pages that failed, by reason.",
                                     {{"reason", "no_answer"}})),
      pagesIncomplete(registry.counter("dealfeed_listing_pages_failed_total",
                                       "Listing pages that failed, by reason.",
                                       {{"reason", "incomplete"}})),
      pagesUndecodable(registry.counter("dealfeed_listing_pages_failed_total",
                                        "Listing pages that failed, by reason.",
                                        {{"reason", "undecodable"}})),
      rulesTried(registry.counter("dealfeed_redirect_rules_tried_total",
                                  "Searches of a redirect rule on an offer link.")),
      rulesApplied(registry.counter("dealfeed_redirect_rules_applied_total",
                                    "Redirect rules that set an offer link.")),
      rulesRefused(registry.counter("dealfeed_redirect_rules_refused_total",
                                    "Redirect rules whose pattern did not compile, once a cycle.")),
      rulesLimited(registry.counter("dealfeed_redirect_rules_limited_total",
                                    "Searches of a redirect rule that hit their limits.")),
      linksChanged(registry.counter("dealfeed_offer_links_changed_total",
                                    "Offer links that cleaning changed.")) {
  registry.counterFunction("dealfeed_log_lines_dropped_total",
                           "Log lines dropped because the log output did not keep up.", {},
                           [] { return static_cast<double>(platform::log::droppedLines()); });
  static_assert(std::size(kKinds) == kUpstreamKinds && std::size(kClassNames) == kStatusClasses);
  // Makes every combination up front, 4 kinds by 5 classes, so upstreamAnswered can index the
  // tables without checking for null.
  for (std::size_t k = 0; k < kUpstreamKinds; ++k) {
    const std::string kind(kKinds[k]);
    for (std::size_t c = 0; c < kStatusClasses; ++c) {
      upstreamRequests_[k][c] =
          &registry.counter("dealfeed_upstream_requests_total",
                            "Upstream requests by kind and the status class of their answer.",
                            {{"kind", kind}, {"status", std::string(kClassNames[c])}});
    }
    upstreamIncomplete_[k] = &registry.counter(
        "dealfeed_upstream_incomplete_total",
        "Upstream answers whose body broke off or passed the size cap, by kind.", {{"kind", kind}});
    upstreamLatency_[k] =
        &registry.histogram("dealfeed_upstream_request_duration_seconds",
                            "Time from an upstream request sent to its outcome, by kind.",
                            kUpstreamBuckets, {{"kind", kind}});
  }
  platform::metrics::registerProcessMetrics(registry);
}

// An incomplete answer is counted twice on purpose of the two series: once by status class and
// once as incomplete. Requests with no answer are timed too, so timeouts show in the latency.
void ServiceMetrics::upstreamAnswered(UpstreamKind kind, const Result& result,
                                      std::chrono::nanoseconds elapsed) {
  const auto k = static_cast<std::size_t>(kind);
  upstreamRequests_[k][statusClassOf(result)]->add();
  if (result.kind == Result::Kind::Incomplete) upstreamIncomplete_[k]->add();
  upstreamLatency_[k]->observe(seconds(elapsed));
}

void MeasuredFetcher::get(std::string url, platform::client::Callback done) {
  // The kind has to be taken before the address is moved into the inner fetcher below.
  const UpstreamKind kind = kindOf_(url);
  const auto sent = std::chrono::steady_clock::now();
  // The callback keeps this, so the fetcher and its metrics must outlive every request still under
  // way.
  inner_.get(std::move(url), [this, kind, sent, done = std::move(done)](Result result) mutable {
    // Measured before done runs, so the time leaves out the caller's own work and the result is
    // read before it is moved away.
    metrics_.upstreamAnswered(kind, result, std::chrono::steady_clock::now() - sent);
    done(std::move(result));
  });
}

}  // namespace dealfeed
