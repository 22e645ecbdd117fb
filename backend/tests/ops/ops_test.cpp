// What operators see: /healthz against an injected clock, and /metrics read
// back as a scraper would after refresh cycles and answers.

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "capture.hpp"
#include "collection.hpp"
#include "compress_decode.hpp"
#include "exposition.hpp"
#include "ops/metrics.hpp"
#include "ops/operations.hpp"
#include "platform/http/negotiate.hpp"
#include "publication/publication.hpp"
#include "scoped_env.hpp"

namespace collection_test {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing_support::Capture;
using testing_support::Exposition;
using testing_support::parseExposition;

// 2026-12-31T08:00:00Z
const system_clock::time_point kStart = system_clock::from_time_t(1798704000);
const std::string kVersion = "1.2.3", kCommit = "0123456789ab";

// The core and the operations beside it, as the service wires them: the App
// reports its cycles to them, and the upstream is counted through them.
class Ops : public ::testing::Test {
 protected:
  // The hooks read the two time members on each call, so a test moves time just by changing them.
  // The app and the operations put their routes on the same mux, which is what ask() talks to.
  Ops() {
    clocks.wall = [this] { return clock; };
    clocks.steady = [this] { return steady; };
    app.Initialize(mux);
    operations.registerOn(mux);
  }

  // This runs while the app member is being initialised, so it may use only members declared
  // before app.
  App::Inputs appInputs() {
    App::Inputs inputs;
    inputs.forumAPIURL = kForum;
    inputs.redirectRulesURL = kRules;
    inputs.publications = &publications;
    inputs.upstream = &measured;
    inputs.clock = &clocks;
    inputs.observer = &operations;
    return inputs;
  }

  http::Response ask(std::string method, std::string path,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::Request r;
    r.method = std::move(method);
    // No decoding takes place here: the raw and the decoded path are the same text, so paths given
    // to ask() should need no percent-decoding.
    r.rawPath = r.path = std::move(path);
    for (const auto& [name, value] : headers) r.addHeader(name, value);
    auto sink = std::make_shared<Capture>();
    mux.serve(r, http::Responder(sink));
    // If nothing reached the sink by the time serve() returns, the result has status 0, which
    // matches none of the expected codes.
    return sink->response.value_or(http::Response(0));
  }

  // The health answer: status code and the decoded object.
  std::pair<unsigned, boost::json::object> health() {
    http::Response r = ask("GET", "/healthz");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // A missing body is parsed as empty text, which boost::json::parse refuses with an exception,
    // so it cannot pass for an empty object.
    return {r.status, boost::json::parse(r.body ? *r.body : "").as_object()};
  }

  // Each call asks /metrics anew, so two results can be compared as before and after.
  Exposition scrape() {
    http::Response r = ask("GET", "/metrics");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return parseExposition(r.body ? *r.body : "");
  }

  // Every listing page answers an empty object unless set.
  void emptyPages() {
    for (int page = 1; page <= 5; ++page)
      upstream.answer(pageURL(page), FakeFetcher::complete("{}"));
  }

  // Publishes three topics. The empty pages are set first because page 1 is then given its own
  // answer, and an empty rule list means no link is rewritten.
  void goodCycle() {
    emptyPages();
    upstream.answer(pageURL(1), FakeFetcher::complete(pageOfIds({1, 2, 3})));
    upstream.answer(kRules, FakeFetcher::complete("[]"));
    app.refreshOnce();
  }

  // Time passing moves both clocks; a step of the wall clock moves only `clock`.
  void pass(std::chrono::nanoseconds elapsed) {
    // The wall clock's own unit may be coarser than nanoseconds, so the conversion has to be
    // explicit; the steady clock takes the value as it is.
    clock += std::chrono::duration_cast<system_clock::duration>(elapsed);
    steady += elapsed;
  }

  system_clock::time_point clock = kStart;
  // An arbitrary start unrelated to the wall clock, so mixing up the two clocks would give absurd
  // ages.
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
  testing_support::TestClock clocks;
  FakeFetcher upstream;
  // Declaration order matters from here on: the operations take the publications, the measured
  // fetcher takes the operations' metrics, and the app takes them all by address. Members are
  // built in this order and destroyed in reverse, so whatever the app points to outlives it.
  dealfeed::Publications publications{{.clock = &clocks, .instance = "ops"}};
  dealfeed::Operations operations{{publications, kVersion, kCommit, &clocks}};
  // Wraps the fake upstream so that a fetch by the app is also counted, under the kind the
  // function derives from its URL.
  dealfeed::MeasuredFetcher measured{upstream, operations.metrics(), [](std::string_view url) {
                                       return dealfeed::upstreamKindOf(url, kForum, kRules);
                                     }};
  App app{appInputs()};
  LogCapture logs;  // the cycles' warnings, kept out of the test's output
  http::ServeMux mux;
};

// Walks one service through its life: nothing published, a cycle without harvest, a publication,
// the age limit, an outage and recovery. Anything but a fresh list answers 503.
TEST_F(Ops, HealthIsStartingThenOkThenStale) {
  auto [code, before] = health();
  EXPECT_EQ(code, 503u);
  EXPECT_EQ(before, (boost::json::object{{"status", "starting"},
                                         {"published_at", nullptr},
                                         {"topics", 0},
                                         {"last_cycle_at", nullptr},
                                         {"last_cycle_outcome", nullptr},
                                         {"version", kVersion},
                                         {"commit", kCommit}}));

  // A cycle that harvests nothing is no publication.
  for (int page = 1; page <= 5; ++page) upstream.answer(pageURL(page), FakeFetcher::noAnswer("x"));
  // The cycle is recorded with its time and the outcome "empty", but the status stays "starting"
  // because there is still no list.
  app.refreshOnce();
  auto [stillCode, still] = health();
  EXPECT_EQ(stillCode, 503u);
  EXPECT_EQ(still["status"], "starting");
  EXPECT_EQ(still["last_cycle_at"], "2026-12-31T08:00:00Z");
  EXPECT_EQ(still["last_cycle_outcome"], "empty");

  pass(30s);
  goodCycle();
  const boost::json::object ok = {{"status", "ok"},
                                  {"published_at", "2026-12-31T08:00:30Z"},
                                  {"topics", 3},
                                  {"last_cycle_at", "2026-12-31T08:00:30Z"},
                                  {"last_cycle_outcome", "published"},
                                  {"version", kVersion},
                                  {"commit", kCommit}};
  EXPECT_EQ(health(), std::make_pair(200u, ok));

  pass(10min);  // ten minutes old is still fresh
  // The limit is inclusive: at exactly 600 seconds the answer is unchanged in all its members.
  EXPECT_EQ(health(), std::make_pair(200u, ok));

  // The upstream goes away: the list stays, grows old, and the cycles say why.
  for (int page = 1; page <= 5; ++page) upstream.answer(pageURL(page), FakeFetcher::noAnswer("x"));
  pass(1s);
  // This failed cycle runs at 601 seconds. It moves last_cycle_at to 08:10:31 but leaves
  // published_at and the three topics alone, so only the age makes the list stale.
  app.refreshOnce();
  auto [staleCode, stale] = health();
  EXPECT_EQ(staleCode, 503u);
  EXPECT_EQ(stale["status"], "stale");
  EXPECT_EQ(stale["published_at"], "2026-12-31T08:00:30Z");
  EXPECT_EQ(stale["topics"], 3);
  EXPECT_EQ(stale["last_cycle_at"], "2026-12-31T08:10:31Z");
  EXPECT_EQ(stale["last_cycle_outcome"], "empty");

  pass(1min);
  goodCycle();
  EXPECT_EQ(health().first, 200u);
}

// The age has to come from the steady clock. Were it taken from the wall clock, the day's step
// back would make it negative and the step forward would make a fresh list stale.
TEST_F(Ops, AgesFollowTheMonotonicClockWhenTheWallClockSteps) {
  goodCycle();
  // The rows build on each other, so age is the running sum of elapsed: 4, then 4 + 6 = 10, then
  // 10 + 590 = 600, and last 601, which is past the limit.
  const struct {
    const char* what;
    system_clock::duration step;  // of the wall clock alone
    std::chrono::seconds elapsed;
    unsigned code;
    double age;
  } steps[] = {
      {"the wall clock goes back a day", -24h, 4s, 200, 4},
      {"and forward again, two hours past the truth", 26h, 6s, 200, 10},
      {"ten minutes pass", 0s, 10min - 10s, 200, 600},
      {"and a second more", 0s, 1s, 503, 601},
  };
  for (const auto& s : steps) {
    clock += s.step;
    pass(s.elapsed);
    auto [code, body] = health();
    EXPECT_EQ(code, s.code) << s.what;
    EXPECT_EQ(body["status"], s.code == 200 ? "ok" : "stale") << s.what;
    // Shown times stay those of the wall clock when they happened.
    EXPECT_EQ(body["published_at"], "2026-12-31T08:00:00Z") << s.what;
    EXPECT_EQ(scrape().value("dealfeed_published_list_age_seconds"), s.age) << s.what;
  }
  goodCycle();
  auto [code, body] = health();
  EXPECT_EQ(code, 200u);
  // The steps add up to two hours forward and the elapsed time to 601 seconds, so the wall clock
  // now reads 10:10:01, and a new publication takes that time.
  EXPECT_EQ(body["published_at"], "2026-12-31T10:10:01Z");
  EXPECT_EQ(scrape().value("dealfeed_published_list_age_seconds"), 0);
}

// The process's local time zone for the life of one scope.
class LocalZone {
 public:
  explicit LocalZone(const std::string& tz) {
    env_.emplace("TZ", tz);
    // The C library keeps its own copy of the zone, so a changed TZ counts only after tzset().
    tzset();
  }
  ~LocalZone() {
    // The override must end before tzset() is called, or the library would read the test's zone
    // again and keep it for later tests.
    env_.reset();
    tzset();
  }

 private:
  // Optional so that the destructor can end the override in its body; a plain member would be
  // destroyed only after the body, too late for tzset().
  std::optional<testing_support::ScopedEnv> env_;
};

TEST_F(Ops, HealthTimesAreUTCWhateverTheLocalZone) {
  clock = kStart + 23min + 7s;
  goodCycle();
  // Zones written out in full, so that no time zone database is needed.
  for (const char* tz : {"EST5EDT,M3.2.0,M11.1.0", "IST-5:30", "<+14>-14"}) {
    // In this notation the sign is the offset west of UTC, so -5:30 and -14 are zones ahead of it.
    // Each zone lasts for one pass of the loop.
    LocalZone zone(tz);
    auto [code, body] = health();
    EXPECT_EQ(code, 200u) << tz;
    EXPECT_EQ(body["published_at"], "2026-12-31T08:23:07Z") << tz;
    EXPECT_EQ(body["last_cycle_at"], "2026-12-31T08:23:07Z") << tz;
  }
}

TEST_F(Ops, HealthAndMetricsAreOwnEntriesBesideTheAPI) {
  // HEAD gives the status GET would: 503 since nothing is published yet, while the metrics are
  // available from the start.
  EXPECT_EQ(ask("HEAD", "/healthz").status, 503u);
  EXPECT_EQ(ask("HEAD", "/metrics").status, 200u);
  // Method names are case-sensitive, so "get" is refused like any other method that is not served.
  for (const char* method : {"POST", "DELETE", "get"}) {
    EXPECT_EQ(ask(method, "/healthz").status, 405u) << method;
    EXPECT_EQ(ask(method, "/metrics").status, 405u) << method;
  }
  // Everything else is routed as before.
  EXPECT_EQ(ask("GET", "/healthz/").status, 404u);
  EXPECT_EQ(ask("GET", "/api/v1/healthz").status, 404u);
  EXPECT_EQ(ask("GET", "/api/v1/topics").status, 200u);
}

TEST_F(Ops, MetricsCountWhatTheCyclesDid) {
  const std::string hop = "https://go.example.net/?u=https%3A%2F%2Fshop.example.com%2Fp";
  upstream.answer(
      pageURL(1),
      FakeFetcher::complete(pageJSON({deal(1).linking(hop), deal(2).linking("https://a.example/"),
                                      deal(3).linking("https://" + std::string(40, 'a') + "!")})));
  upstream.answer(pageURL(2), FakeFetcher::noAnswer("connection refused"));
  upstream.answer(pageURL(3), FakeFetcher::incomplete("{\"topics\":[", "cut short"));
  upstream.answer(pageURL(4), FakeFetcher::complete("<html>", 502));
  upstream.answer(pageURL(5), FakeFetcher::complete("{}"));
  // The first rule does not compile and is refused. The second backtracks without end on forty
  // letters followed by "!". The third unwraps the first link, and the fourth matches the second
  // link but yields the same text.
  upstream.answer(kRules, FakeFetcher::complete(rulesJSON(
                              {"(unclosed", R"(^https://(?<baseUrl>(a+)+)$)",
                               R"(\?u=(?<baseUrl>.*))", R"(^(?<baseUrl>https://a\.example/)$)"})));
  // Time passes before the cycle, yet the age expected below is 0, because it counts from the
  // publication and not from the start.
  pass(90s);
  app.refreshOnce();
  // A request without a path is counted under the route "other", as checked at the end of the
  // first scrape.
  operations.metrics().http.answered({}, 431, 2ms);

  Exposition first = scrape();
  // The refused rule is not counted as tried. The first link stops at rule 3 after two tries, the
  // second at rule 4 after three, and the third runs through all three usable rules without a
  // match, which makes 8. Only pages 1 and 5 count as fetched.
  const std::map<std::string, double> expected = {
      {"dealfeed_listing_pages_fetched_total", 2},
      {"dealfeed_redirect_rules_tried_total", 8},    // 2, 3 and 3 for the three links
      {"dealfeed_redirect_rules_applied_total", 2},  // two links, one of them unchanged
      {"dealfeed_redirect_rules_refused_total", 1},  // once, though tried on three links
      {"dealfeed_redirect_rules_limited_total", 1},  // the runaway rule on the third link
      {"dealfeed_offer_links_changed_total", 1},
      {"dealfeed_published_topics", 3},
      {"dealfeed_published_list_age_seconds", 0},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(first.value(name), value) << name;
  EXPECT_EQ(first.types["dealfeed_refresh_cycles_total"], "counter");
  EXPECT_EQ(first.value("dealfeed_refresh_cycles_total", {{"outcome", "published"}}), 1);
  // An outcome that has not happened yet is shown as 0 and not left out.
  EXPECT_EQ(first.value("dealfeed_refresh_cycles_total", {{"outcome", "empty"}}), 0);
  // Pages 2, 3 and 4 in turn each give one of these reasons.
  for (const auto& [reason, count] :
       std::map<std::string, double>{{"no_answer", 1}, {"incomplete", 1}, {"undecodable", 1}}) {
    EXPECT_EQ(first.value("dealfeed_listing_pages_failed_total", {{"reason", reason}}), count)
        << reason;
  }
  const auto upstreamCount = [&](const Exposition& e, std::string kind, std::string status) {
    return e.value("dealfeed_upstream_requests_total", {{"kind", kind}, {"status", status}});
  };
  // Pages 1, 3 (cut short) and 5 answered 200, page 4 answered 502, page 2 not at all.
  EXPECT_EQ(upstreamCount(first, "listing", "2xx"), 3);
  EXPECT_EQ(upstreamCount(first, "listing", "5xx"), 1);
  EXPECT_EQ(upstreamCount(first, "listing", "none"), 1);
  EXPECT_EQ(upstreamCount(first, "listing", "4xx"), 0);
  // The page cut short is counted here in addition to its 2xx above, since its status line did
  // arrive.
  EXPECT_EQ(first.value("dealfeed_upstream_incomplete_total", {{"kind", "listing"}}), 1);
  EXPECT_EQ(upstreamCount(first, "rules", "2xx"), 1);
  EXPECT_EQ(upstreamCount(first, "details", "2xx"), 0);
  testing_support::expectHistogram(first, "dealfeed_upstream_request_duration_seconds",
                                   {{"kind", "listing"}});
  // All five requests are timed, the one that got no answer included.
  EXPECT_EQ(first.value("dealfeed_upstream_request_duration_seconds_count", {{"kind", "listing"}}),
            5);
  EXPECT_EQ(first.value("dealfeed_http_requests_total", {{"route", "other"}, {"status", "431"}}),
            1);

  // A second cycle finds nothing; the list ages; counters only ever grow.
  for (int page = 1; page <= 5; ++page) upstream.answer(pageURL(page), FakeFetcher::noAnswer("x"));
  pass(75s);
  app.refreshOnce();
  ask("GET", "/api/v1/topics");  // not through a server: no HTTP answer is counted
  Exposition second = scrape();
  // The empty cycle keeps the old list, so its age goes on growing from the first publication.
  EXPECT_EQ(second.value("dealfeed_published_list_age_seconds"), 75);
  EXPECT_EQ(second.value("dealfeed_refresh_cycles_total", {{"outcome", "empty"}}), 1);
  // One failure from the first cycle and five from this one.
  EXPECT_EQ(second.value("dealfeed_listing_pages_failed_total", {{"reason", "no_answer"}}), 6);
  for (const auto& sample : first.samples) {
    // Without "_bucket" in the name, find() gives npos and substr() keeps the whole name. Gauges
    // may fall and are skipped, as are histogram sums; counters, buckets and counts are compared.
    const std::string family = sample.name.substr(0, sample.name.find("_bucket"));
    if (first.types[family] != "counter" && !sample.name.ends_with("_bucket") &&
        !sample.name.ends_with("_count")) {
      continue;
    }
    // A series that vanished reads as -1 and fails, since the values compared are not negative.
    EXPECT_GE(second.value(sample.name, sample.labels).value_or(-1), sample.value) << sample.name;
  }
}

TEST_F(Ops, UpstreamRequestsAreCountedByTheirAnswersStatusClass) {
  const std::string details = kForum + "/api/topics/7";
  // An answer cut short counts under its status and as incomplete as well. Status 600 belongs to
  // none of the classes and is counted as "none", like a request without an answer.
  const struct {
    std::string url;
    FakeFetcher::Result result;
    std::string kind, status;
    bool incomplete = false;
  } cases[] = {
      {details, FakeFetcher::complete("{}"), "details", "2xx"},
      {details, FakeFetcher::complete("", 204, "No Content"), "details", "2xx"},
      {details, FakeFetcher::complete("<html>", 404, "Not Found"), "details", "4xx"},
      {details, FakeFetcher::complete("", 304, "Not Modified"), "details", "3xx"},
      {details, FakeFetcher::incomplete("{", "connection reset", 503), "details", "5xx", true},
      {details, FakeFetcher::complete("", 600, ""), "details", "none"},
      {kRules, FakeFetcher::incomplete("[", "body longer than 16777216 bytes"), "rules", "2xx",
       true},
      {kRules, FakeFetcher::noAnswer("Could not resolve host"), "rules", "none"},
      {"https://elsewhere.example/", FakeFetcher::complete("", 500), "other", "5xx"},
  };
  // The counters run on from row to row, so each row looks at the difference between a scrape
  // before and one after its fetch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.status);
    const Exposition before = scrape();
    upstream.answer(c.url, c.result);
    measured.fetch(c.url);
    const Exposition after = scrape();
    // Going through all the series shows that the right one rose by one and that no other moved.
    for (const auto& sample : after.all("dealfeed_upstream_requests_total")) {
      const bool counted =
          sample.labels.at("kind") == c.kind && sample.labels.at("status") == c.status;
      // A series missing from the earlier scrape reads as -1, which puts the difference off by
      // one, so each combination must be shown before its first request.
      EXPECT_EQ(sample.value - before.value(sample.name, sample.labels).value_or(-1),
                counted ? 1 : 0)
          << sample.labels.at("kind") << " " << sample.labels.at("status");
    }
    EXPECT_EQ(*after.value("dealfeed_upstream_incomplete_total", {{"kind", c.kind}}) -
                  *before.value("dealfeed_upstream_incomplete_total", {{"kind", c.kind}}),
              c.incomplete ? 1 : 0);
  }
}

TEST_F(Ops, BuildAndProcessSeriesAreShown) {
  const Exposition e = scrape();
  EXPECT_EQ(e.types.at("dealfeed_build_info"), "gauge");
  // The information is in the labels; the value is just 1.
  EXPECT_EQ(e.value("dealfeed_build_info", {{"version", kVersion}, {"commit", kCommit}}), 1);
  for (const char* name : {"process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    EXPECT_TRUE(e.value(name).has_value()) << name;
  }
}

TEST_F(Ops, AnswersAreCountedByRouteAndStatusAndTimed) {
  // Reports straight to the metrics, so the durations are exact values chosen by the test and not
  // measured ones.
  const auto answered = [&](std::string path, unsigned status, std::chrono::nanoseconds took) {
    http::Request r;
    r.path = std::move(path);
    operations.metrics().http.answered(r, status, took);
  };
  answered("/api/v1/topics", 200, 50us);
  answered("/api/v1/topics", 200, 3ms);
  answered("/api/v1/topics/123", 404, 10us);
  answered("/api/v1/topics/12/3", 404, 10us);
  answered("/api/v1/topics/", 404, 10us);
  answered("/healthz", 503, 10us);
  answered("/metrics", 200, 10us);
  answered("/feeds/deals.atom", 200, 10us);
  answered("/feeds/deals.json", 304, 10us);
  answered("/feeds/deals.xml", 404, 10us);
  answered("/events", 200, 10us);
  answered("/board/", 200, 10us);
  answered("/board/board.0123abcd.js", 200, 10us);
  answered("/board", 301, 10us);
  operations.metrics().http.connectionOpened();
  operations.metrics().http.connectionOpened();
  operations.metrics().http.connectionClosed();
  operations.metrics().http.connectionRefused();

  Exposition e = scrape();
  const auto requests = [&](std::string route, std::string status) {
    return e.value("dealfeed_http_requests_total", {{"route", route}, {"status", status}});
  };
  EXPECT_EQ(requests("/api/v1/topics", "200"), 2);
  // The label holds the pattern and not the id, so requests for different topics share one series.
  EXPECT_EQ(requests("/api/v1/topics/{id}", "404"), 1);
  // These are /api/v1/topics/12/3, /api/v1/topics/ and /feeds/deals.xml. Unknown paths share one
  // label, so callers cannot create new series by making up paths.
  EXPECT_EQ(requests("other", "404"), 3);
  EXPECT_EQ(requests("/feeds/deals.atom", "200"), 1);
  EXPECT_EQ(requests("/feeds/deals.json", "304"), 1);
  EXPECT_EQ(requests("/events", "200"), 1);
  EXPECT_EQ(requests("/board/", "200"), 2);  // the page and its files, whatever their names
  // Without its final slash /board is not the board's route, so its redirect counts as "other".
  EXPECT_EQ(requests("other", "301"), 1);
  EXPECT_EQ(requests("/healthz", "503"), 1);
  EXPECT_EQ(requests("/metrics", "200"), 1);
  // Two opened and one closed leave one; the refused connection has its own counter and does not
  // change this gauge.
  EXPECT_EQ(e.value("dealfeed_http_open_connections"), 1);
  EXPECT_EQ(e.value("dealfeed_connections_refused_total"), 1);
  testing_support::expectHistogram(e, "dealfeed_http_request_duration_seconds",
                                   {{"route", "/api/v1/topics"}});
  // Buckets are cumulative: 50us falls within 0.0001, and the 0.005 bucket below holds that one
  // and the 3ms answer, hence 2. Their sum is 0.00305 seconds.
  EXPECT_EQ(e.value("dealfeed_http_request_duration_seconds_bucket",
                    {{"route", "/api/v1/topics"}, {"le", "0.0001"}}),
            1);
  EXPECT_EQ(e.value("dealfeed_http_request_duration_seconds_bucket",
                    {{"route", "/api/v1/topics"}, {"le", "0.005"}}),
            2);
  EXPECT_DOUBLE_EQ(
      *e.value("dealfeed_http_request_duration_seconds_sum", {{"route", "/api/v1/topics"}}),
      0.00305);
}

// Gives a missing header a visible text, so that it can be compared directly and is not confused
// with an empty value.
std::string headerOf(const http::Response& r, std::string_view name) {
  return std::string(r.header(name).value_or("<absent>"));
}

// A list large enough that both codings shrink it.
std::vector<Topic> manyTopics(std::uint64_t first) {
  // Two hundred similar entries with ids from first upwards. Another first gives other bytes and
  // therefore another tag.
  std::vector<Topic> topics;
  for (std::uint64_t id = first; id < first + 200; ++id) {
    Topic t;
    t.TopicID = id;
    t.Title = "Deal number " + std::to_string(id) + " at a good price";
    t.Offer.Url = "https://shop.example.com/p/" + std::to_string(id);
    topics.push_back(std::move(t));
  }
  return topics;
}

TEST_F(Ops, ListBeforePublicationIsTodaysAnswerWhateverIsAsked) {
  // Once a list exists, "*" would match it and give 304. Before that there is nothing to match, so
  // neither header has an effect.
  http::Response r =
      ask("GET", "/api/v1/topics", {{"Accept-Encoding", "gzip, br"}, {"If-None-Match", "*"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(*r.body, "null");
  // The exact count shows that no ETag, Last-Modified, Vary or Content-Encoding is sent.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(headerOf(r, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(r, "Cache-Control"), "no-cache");
}

TEST_F(Ops, ListAnswersInEveryCodingDecodeToThePublishedBytes) {
  // HTTP dates have whole seconds, so the half second must be cut off: 08:00:01.5 is shown as
  // 08:00:01 below.
  clock = kStart + 1500ms;
  // Publishes directly, without a refresh cycle, so the test decides the content.
  app.CurrentTopics.publish(manyTopics(1));
  const std::string identity = app.CurrentTopics.load()->list->bytes();

  http::Response plain = ask("GET", "/api/v1/topics");
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(*plain.body, identity);
  EXPECT_EQ(headerOf(plain, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(plain, "Content-Encoding"), "<absent>");
  EXPECT_EQ(headerOf(plain, "Vary"), "Accept-Encoding");
  EXPECT_EQ(headerOf(plain, "Last-Modified"), "Thu, 31 Dec 2026 08:00:01 GMT");
  EXPECT_EQ(headerOf(plain, "ETag"), http::strongETag(identity));

  // Equal weights go to br, and so does "*", while a higher q wins over that preference. An empty
  // encoding means the plain bytes, which are also sent when the client excludes identity, with
  // 200 and not an error.
  const struct {
    std::string accept, encoding;
  } cases[] = {{"gzip", "gzip"}, {"gzip, br", "br"}, {"br;q=0.1, gzip;q=0.2", "gzip"},
               {"*", "br"},      {"gzip;q=0", ""},   {"identity;q=0", ""}};
  std::set<std::string> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    http::Response r = ask("GET", "/api/v1/topics", {{"Accept-Encoding", c.accept}});
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(headerOf(r, "Vary"), "Accept-Encoding");
    EXPECT_EQ(headerOf(r, "Content-Type"), "application/json");
    EXPECT_EQ(headerOf(r, "Last-Modified"), headerOf(plain, "Last-Modified"));
    EXPECT_EQ(headerOf(r, "ETag"), http::strongETag(*r.body)) << "a tag per coding, of its bytes";
    tags.insert(headerOf(r, "ETag"));
    if (c.encoding.empty()) {
      EXPECT_EQ(headerOf(r, "Content-Encoding"), "<absent>");
      EXPECT_EQ(*r.body, identity);
      continue;
    }
    EXPECT_EQ(headerOf(r, "Content-Encoding"), c.encoding);
    // The titles and links repeat almost entirely, so less than a quarter of the size can be
    // expected of both codings.
    EXPECT_LT(r.body->size(), identity.size() / 4);
    const auto decoded = c.encoding == "gzip" ? testing_support::gunzip(*r.body)
                                              : testing_support::unbrotli(*r.body);
    EXPECT_EQ(decoded, identity);
  }
  // Six answers leave three tags, for plain, gzip and br, so asking again in the same coding gives
  // the same tag.
  EXPECT_EQ(tags.size(), 3u);
}

TEST_F(Ops, AMatchingTagIsNotModifiedUntilTheNextPublication) {
  app.CurrentTopics.publish(manyTopics(1));
  for (const std::optional<std::string>& accept :
       {std::optional<std::string>(), std::optional<std::string>("gzip"),
        std::optional<std::string>("br")}) {
    SCOPED_TRACE(accept.value_or("no Accept-Encoding"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (accept) headers.push_back({"Accept-Encoding", *accept});
    const std::string tag = headerOf(ask("GET", "/api/v1/topics", headers), "ETag");
    // The right tag stands second in the list, so a match must be looked for beyond the first
    // entry.
    headers.push_back({"If-None-Match", "\"other\", " + tag});
    http::Response same = ask("GET", "/api/v1/topics", headers);
    EXPECT_EQ(same.status, 304u);
    // A 304 carries no body and no Content-Type, but it repeats the ETag and Vary.
    EXPECT_EQ(same.body, nullptr);
    EXPECT_EQ(headerOf(same, "ETag"), tag);
    EXPECT_EQ(headerOf(same, "Vary"), "Accept-Encoding");
    EXPECT_EQ(headerOf(same, "Content-Type"), "<absent>");

    // Another coding's tag is another representation.
    const std::string other = accept == "br" ? "gzip" : "br";
    // The tag of one coding must not give 304 for another, or a client would take the bytes it
    // holds for a representation it never received.
    EXPECT_EQ(
        ask("GET", "/api/v1/topics", {{"Accept-Encoding", other}, {"If-None-Match", tag}}).status,
        200u);
  }

  const std::string tag = headerOf(ask("GET", "/api/v1/topics"), "ETag");
  pass(70s);
  // Ids 2 to 201 in place of 1 to 200 change the bytes, so the tag taken before no longer matches
  // and the new list is sent in full.
  app.CurrentTopics.publish(manyTopics(2));
  http::Response next = ask("GET", "/api/v1/topics", {{"If-None-Match", tag}});
  EXPECT_EQ(next.status, 200u);
  EXPECT_EQ(*next.body, app.CurrentTopics.load()->list->bytes());
  EXPECT_NE(headerOf(next, "ETag"), tag);
}

TEST_F(Ops, IfModifiedSinceCountsOnlyWithoutIfNoneMatch) {
  // The list is published a quarter second after the date clients are shown. Compared with that
  // fraction it would look newer than its own Last-Modified, and the first row would give 200
  // instead of 304.
  clock = kStart + 250ms;
  app.CurrentTopics.publish(manyTopics(1));
  const std::string published = "Thu, 31 Dec 2026 08:00:00 GMT";
  // The same date or a later one gives 304, and a second earlier gives 200. A date that cannot be
  // read is ignored, and in the last row the tag that does not match decides although the date
  // alone would give 304.
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  } cases[] = {
      {{{"If-Modified-Since", published}}, 304},
      {{{"If-Modified-Since", "Thu, 31 Dec 2026 09:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Thu, 31 Dec 2026 07:59:59 GMT"}}, 200},
      {{{"If-Modified-Since", "garbage"}}, 200},
      {{{"If-None-Match", "\"stale\""}, {"If-Modified-Since", published}}, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask("GET", "/api/v1/topics", c.headers).status, c.status) << c.headers.front().second;
  }
}

}  // namespace
}  // namespace collection_test
