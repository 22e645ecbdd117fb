// What operators and their tools ask of the service: is a fresh list
// published (/healthz), and what has it been doing (/metrics).

#include <fmt/format.h>

#include <utility>

#include "app/app.hpp"
#include "platform/http/sealed_body.hpp"
#include "platform/json/writer.hpp"

namespace dealfeed {

namespace {

using std::chrono::system_clock;

// A list older than this means the refresh has stopped working.
constexpr auto kStaleAfter = std::chrono::minutes(10);

// RFC 3339 in UTC, by <chrono>'s calendar: fmt's formatting of a time point
// goes through localtime(), so TZ would shift it.
void appendTime(platform::json::Writer& out, system_clock::time_point at) {
  using namespace std::chrono;
  // Drops the fraction by rounding down, so 12:00:59.9 is written as 12:00:59, and times before
  // 1970 also round towards the past.
  const auto second = floor<seconds>(at);
  const auto day = floor<days>(second);
  const year_month_day date(day);
  // The time since midnight split into fields: 3,725 seconds into the day gives 01:02:05.
  const hh_mm_ss time(second - day);
  out.string(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                         static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                         time.hours().count(), time.minutes().count(), time.seconds().count()));
}

// The health check and the metrics are read with GET, or HEAD by a load balancer.
bool readOnly(const http::Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

}  // namespace

std::string_view nameOf(CycleOutcome outcome) {
  switch (outcome) {
    case CycleOutcome::Published:
      return "published";
    case CycleOutcome::Empty:
      return "empty";
    case CycleOutcome::Failed:
      return "failed";
  }
  // Reached for a value that none of the cases names.
  return "unknown";
}

// Wall-clock time, for the moments shown to readers. A Clock that has been set replaces the
// system's.
system_clock::time_point App::now() const {
  return Clock ? Clock() : system_clock::now();
}

// Used for ages, which a change of the system's wall clock must not stretch or shrink. Compare its
// values only with others from here, such as publishedSince.
std::chrono::steady_clock::time_point App::steadyNow() const {
  return SteadyClock ? SteadyClock() : std::chrono::steady_clock::now();
}

// The rules address is compared first and whole, so it counts as Rules even when it lies under
// ForumAPIURL. What follows the prefix decides the rest: "/api/topics?page=2" is a Listing,
// "/api/topics/42" Details, and a bare "/api/topics" Other. The paths tested begin with a slash,
// so ForumAPIURL has to come without a trailing one.
UpstreamKind App::upstreamKindOf(std::string_view url) const {
  if (url == RedirectRulesURL) return UpstreamKind::Rules;
  if (!url.starts_with(ForumAPIURL)) return UpstreamKind::Other;
  url.remove_prefix(ForumAPIURL.size());
  if (url.starts_with("/api/topics?")) return UpstreamKind::Listing;
  if (url.starts_with("/api/topics/")) return UpstreamKind::Details;
  return UpstreamKind::Other;
}

void App::healthCheck(http::Request& r, http::Responder w) {
  if (!readOnly(r)) return w.send(http::Response(405));
  // Each pointer is loaded once, so the status and the fields taken from a list agree. The two
  // loads are separate, so the cycle reported need not be the one that published this list.
  const auto published = CurrentTopics.load();
  const auto cycle = LastCycle.load();
  std::string_view status = "starting";
  // The age must exceed the limit: a list exactly 10 minutes old is still "ok". A failed or empty
  // cycle does not change the status by itself; it shows here once the list has aged.
  if (published) status = steadyNow() - published->publishedSince > kStaleAfter ? "stale" : "ok";

  std::string body;
  platform::json::Writer out(body);
  out.beginObject();
  out.key("status");
  out.string(status);
  out.key("published_at");
  // Written as null before the first publication, so the key is present in either case.
  published ? appendTime(out, published->publishedAt) : out.null();
  out.key("topics");
  out.uint64(published ? published->topics.size() : 0);
  out.key("last_cycle_at");
  cycle ? appendTime(out, cycle->at) : out.null();
  out.key("last_cycle_outcome");
  cycle ? out.string(nameOf(cycle->outcome)) : out.null();
  out.key("version");
  out.string(Version);
  out.key("commit");
  out.string(Commit);
  out.endObject();
  // Both "starting" and "stale" answer 503, so a probe can go by the status code without reading
  // the body. The writer fills `body` by reference, so the move has to wait until endObject() is
  // done.
  respondWithJSON(std::move(w), status == "ok" ? 200 : 503,
                  std::make_shared<const std::string>(std::move(body)));
}

void App::serveMetrics(http::Request& r, http::Responder w) {
  if (!readOnly(r)) return w.send(http::Response(405));
  http::Response response(200);
  response.setHeader("Content-Type",
                     "text/plain; version=0.0.4; charset=utf-8");  // the exposition format's
  response.body = std::make_shared<const std::string>(Metrics.registry.render());
  w.send(std::move(response));
}

void App::registerGauges() {
  // The information is in the labels; the constant value gives queries something to join or
  // multiply by.
  Metrics.registry
      .gauge("dealfeed_build_info", "The version and commit the service was built from; always 1.",
             {{"version", Version}, {"commit", Commit}})
      .set(1);
  // The callbacks capture `this` and read CurrentTopics when called, so they must not run after
  // this App is gone.
  Metrics.registry.gaugeFunction("dealfeed_published_topics", "Topics in the published list.", {},
                                 [this]() -> std::optional<double> {
                                   const auto published = CurrentTopics.load();
                                   return published ? published->topics.size() : 0;
                                 });
  Metrics.registry.gaugeFunction(
      "dealfeed_published_list_age_seconds",
      "Seconds since the published list was published; absent before the first.", {},
      [this]() -> std::optional<double> {
        const auto published = CurrentTopics.load();
        // No value rather than 0, which would pass for a list published just now. The topic count
        // above can use 0, since no list does mean no topics.
        if (!published) return std::nullopt;
        // Fractions are kept: 1,500 ms comes out as 1.5.
        return std::chrono::duration<double>(steadyNow() - published->publishedSince).count();
      });
  Metrics.registry.gaugeFunction(
      "dealfeed_published_memory_file_bytes",
      "Bytes of answer bodies held in sealed memory files, which RSS does not count.", {},
      []() -> std::optional<double> { return http::SealedBody::bytesHeld(); });
}

}  // namespace dealfeed
