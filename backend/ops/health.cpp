// What operators and their tools ask of the service: is a fresh list
// published (/healthz), and what has it been doing (/metrics).

#include <utility>

#include "app/respond.hpp"
#include "ops/operations.hpp"
#include "platform/http/decorate.hpp"
#include "platform/http/sealed_body.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/utc_time.hpp"

namespace dealfeed {

namespace http = platform::http;

namespace {

using std::chrono::system_clock;

// A list older than this means the refresh has stopped working.
constexpr auto kStaleAfter = std::chrono::minutes(10);

// Both times shown in /healthz come through here from the system clock. The list's age is worked
// out elsewhere from the steady clock.
void appendTime(platform::json::Writer& out, system_clock::time_point at) {
  out.string(platform::text::formatUtcTime(at));
}

// The health check and the metrics are read with GET, or HEAD by a load balancer.
bool readOnly(const http::Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

}  // namespace

// The gauges are registered once every member exists, because their callbacks capture this and
// read inputs_. The object must therefore keep its address for as long as the registry can call
// them.
Operations::Operations(Inputs inputs) : inputs_(std::move(inputs)) {
  registerGauges();
}

// Both handlers capture this, so the object has to outlive every request the mux can still pass to
// them.
void Operations::registerOn(http::ServeMux& mux) {
  // What these say is true only of the moment it was asked.
  mux.handle("/healthz", http::withHeader("Cache-Control", "no-store",
                                          [this](http::Request& r, http::Responder w) {
                                            healthCheck(r, std::move(w));
                                          }));
  mux.handle("/metrics", http::withHeader("Cache-Control", "no-store",
                                          [this](http::Request& r, http::Responder w) {
                                            serveMetrics(r, std::move(w));
                                          }));
}

// The list is a plain vector without a lock, and healthCheck walks it on every request. That is
// why sections must be added before requests arrive.
void Operations::addHealthSection(std::string key, HealthSection write) {
  healthSections_.emplace_back(std::move(key), std::move(write));
}

void Operations::cycleEnded(CycleOutcome outcome) {
  switch (outcome) {
    case CycleOutcome::Published:
      metrics_.cyclesPublished.add();
      break;
    case CycleOutcome::Empty:
      metrics_.cyclesEmpty.add();
      break;
    case CycleOutcome::Failed:
      metrics_.cyclesFailed.add();
      break;
  }
  // Time and outcome go into one new record that replaces the last one whole, so a health check
  // running meanwhile cannot pair one cycle's time with another's outcome.
  lastCycle_.store(std::make_shared<CycleRecord>(CycleRecord{inputs_.clock->now(), outcome}));
}

// Fetched has a counter of its own, while the three failures share one metric name and differ by
// its reason label.
void Operations::pageRead(Page outcome) {
  switch (outcome) {
    case Page::Fetched:
      return metrics_.pagesFetched.add();
    case Page::NoAnswer:
      return metrics_.pagesNoAnswer.add();
    case Page::Incomplete:
      return metrics_.pagesIncomplete.add();
    case Page::Undecodable:
      return metrics_.pagesUndecodable.add();
  }
}

void Operations::ruleCounted(Rule event) {
  switch (event) {
    case Rule::Tried:
      return metrics_.rulesTried.add();
    case Rule::Applied:
      return metrics_.rulesApplied.add();
    case Rule::Refused:
      return metrics_.rulesRefused.add();
    case Rule::Limited:
      return metrics_.rulesLimited.add();
    case Rule::LinkChanged:
      return metrics_.linksChanged.add();
  }
}

// The rules address is compared whole and first, so it counts as Rules even when it lies under the
// forum's address. Of the rest, only the text after forumAPIURL decides: "/api/topics?page=2" is
// Listing, "/api/topics/7" is Details, and a bare "/api/topics" is Other.
UpstreamKind upstreamKindOf(std::string_view url, std::string_view forumAPIURL,
                            std::string_view redirectRulesURL) {
  if (url == redirectRulesURL) return UpstreamKind::Rules;
  if (!url.starts_with(forumAPIURL)) return UpstreamKind::Other;
  // The remainder must keep its leading slash to match below. A forumAPIURL ending in a slash
  // would take it away and turn listings into Other; readSettings strips that slash.
  url.remove_prefix(forumAPIURL.size());
  if (url.starts_with("/api/topics?")) return UpstreamKind::Listing;
  if (url.starts_with("/api/topics/")) return UpstreamKind::Details;
  return UpstreamKind::Other;
}

void Operations::healthCheck(http::Request& r, http::Responder w) const {
  if (!readOnly(r)) return w.send(http::Response(405));
  // Each snapshot is loaded once and then held, so all fields of the answer describe the same list
  // and the same cycle even if new ones are stored meanwhile.
  const auto published = inputs_.publications.load();
  const auto cycle = lastCycle_.load();
  std::string_view status = "starting";
  if (published) {
    // The steady clock measures the age, so setting the system time cannot make a list stale or
    // fresh. Exactly ten minutes is still "ok"; anything longer is "stale".
    status = inputs_.clock->steadyNow() - published->publishedSince > kStaleAfter ? "stale" : "ok";
  }

  std::string body;
  platform::json::Writer out(body);
  out.beginObject();
  out.key("status");
  out.string(status);
  out.key("published_at");
  published ? appendTime(out, published->publishedAt) : out.null();
  out.key("topics");
  out.uint64(published ? published->topics.size() : 0);
  out.key("last_cycle_at");
  cycle ? appendTime(out, cycle->at) : out.null();
  out.key("last_cycle_outcome");
  cycle ? out.string(nameOf(cycle->outcome)) : out.null();
  out.key("version");
  out.string(inputs_.version);
  out.key("commit");
  out.string(inputs_.commit);
  // The key is already written when a section runs, so a section that writes no value, or two,
  // would break the JSON object.
  for (const auto& [key, write] : healthSections_) {
    out.key(key);
    write(out);
  }
  out.endObject();
  // Only "ok" gives 200; "starting" and "stale" both give 503, so a checker can go by the code
  // alone. A failed or empty last cycle does not change it while the list is recent enough.
  respondWithJSON(std::move(w), status == "ok" ? 200 : 503,
                  std::make_shared<const std::string>(std::move(body)));
}

void Operations::serveMetrics(http::Request& r, http::Responder w) const {
  if (!readOnly(r)) return w.send(http::Response(405));
  http::Response response(200);
  response.setHeader("Content-Type",
                     "text/plain; version=0.0.4; charset=utf-8");  // the exposition format's
  response.body = std::make_shared<const std::string>(metrics_.registry.render());
  w.send(std::move(response));
}

void Operations::registerGauges() {
  metrics_.registry
      .gauge("dealfeed_build_info", "The version and commit the service was built from; always 1.",
             {{"version", inputs_.version}, {"commit", inputs_.commit}})
      .set(1);
  // Each callback loads the published list for itself, so the topic count and the age in one
  // answer may come from two lists if one is published in between.
  metrics_.registry.gaugeFunction("dealfeed_published_topics", "Topics in the published list.", {},
                                  [this]() -> std::optional<double> {
                                    const auto published = inputs_.publications.load();
                                    return published ? published->topics.size() : 0;
                                  });
  metrics_.registry.gaugeFunction(
      "dealfeed_published_list_age_seconds",
      "Seconds since the published list was published; absent before the first.", {},
      [this]() -> std::optional<double> {
        const auto published = inputs_.publications.load();
        // An age of 0 would look like a list published just now, so the series is left out until
        // there is one. The topic count above can honestly be 0.
        if (!published) return std::nullopt;
        return std::chrono::duration<double>(inputs_.clock->steadyNow() - published->publishedSince)
            .count();
      });
  metrics_.registry.gaugeFunction(
      "dealfeed_published_memory_file_bytes",
      "Bytes of answer bodies held in sealed memory files, which RSS does not count.", {},
      []() -> std::optional<double> { return http::SealedBody::bytesHeld(); });
}

}  // namespace dealfeed
