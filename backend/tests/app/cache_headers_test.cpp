// How long each answer may be kept by a cache in front, and who may read it
// from another origin: the headers of every route, and the list's max-age
// as the refresh task's pause runs on an injected steady clock.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "collection.hpp"
#include "wired_service.hpp"

namespace collection_test {
namespace {

namespace http = platform::http;
namespace client = platform::client;
using namespace std::chrono_literals;

using Awaited = testing_support::AwaitedAnswer;

// Only TopicID is set and the other members keep their defaults, so listed({3, 4}) is two topics
// told apart by id alone. The id is all these tests need, since they look at headers and not at
// the list's contents.
std::vector<Topic> listed(std::vector<std::uint64_t> ids) {
  std::vector<Topic> topics(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) topics[i].TopicID = ids[i];
  return topics;
}

// The value is compared as a whole string, so a directive added, dropped or moved in the service
// fails the tests. cacheControlFor(0) is "public, max-age=0, stale-while-revalidate=30,
// stale-if-error=600": the answer may be stored but is stale at once.
std::string cacheControlFor(int maxAge) {
  return "public, max-age=" + std::to_string(maxAge) +
         ", stale-while-revalidate=30, stale-if-error=600";
}

// Runs a wired service in two steps: SetUp prepares clock and settings, then the test calls
// start() once it has changed the settings it needs. Requests go straight into the service's mux,
// and time moves only when a test adds to `now`.
class Headers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads `now` on each call instead of copying it, so a test that adds to `now`
    // moves the service's clock at once.
    wired.clock.steady = [this] { return now; };
    wired.settings = testing_support::serviceSettings(kForum);
    wired.settings.RedirectRulesURL = kRules;
  }
  // After the settings a test changes, before anything is published.
  void start() { app = &wired.start().app; }
  // "{}" is a page without topics. A test that wants topics on a page sets that page's answer
  // afterwards, which replaces this one.
  void emptyPages() {
    for (int page = 1; page <= 5; ++page)
      upstream.answer(pageURL(page), FakeFetcher::complete("{}"));
  }

  // Splits the target at its first '?': "/feeds/deals.atom?limit=0" becomes the path
  // "/feeds/deals.atom" and the query "limit=0". The call blocks until the answer has arrived, so
  // the requests of a test run one after another.
  http::Response ask(std::string method, std::string path,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = std::move(method);
    if (const auto mark = path.find('?'); mark != std::string::npos) {
      // The query has to be copied out before resize() cuts it off the path. hasQuery is set even
      // if nothing follows the '?', which tells "/x?" from "/x".
      r.query = path.substr(mark + 1);
      r.hasQuery = true;
      path.resize(mark);
    }
    // The assignment runs from right to left: the string moves into r.path and is then copied to
    // r.rawPath. Both hold the same text, so a path with percent escapes would not be decoded
    // here.
    r.rawPath = r.path = std::move(path);
    for (auto& [name, value] : headers) r.addHeader(name, value);
    // Shared between the responder and this function, so the sink still exists when wait() reads
    // the answer.
    auto sink = std::make_shared<Awaited>();
    wired.mux.serve(r, http::Responder(sink));
    return sink->wait();
  }
  // "<absent>" keeps a missing header apart from one that is present but empty. The result is a
  // copy, so it may outlive a temporary response such as the one ask() returns.
  std::string header(const http::Response& r, std::string_view name) {
    return std::string(r.header(name).value_or("<absent>"));
  }
  std::string listCacheControl() { return header(ask("GET", "/api/v1/topics"), "Cache-Control"); }

  // Declared before `wired` and so destroyed after it: the steady clock set in SetUp reads this
  // member for as long as the service exists.
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
  testing_support::WiredService wired;
  // The service's own fetcher under a shorter name, so an answer set here is the one the service
  // receives.
  FakeFetcher& upstream = wired.upstream;
  // Null until start() has run, so a test must start the service before it publishes a list.
  App* app = nullptr;
};

// The first requests are made before a list is published, so their order against publish()
// matters. The table then covers the routes with a list in place, each revalidation using the ETag
// of an answer fetched earlier.
TEST_F(Headers, EachRouteSaysHowLongItsAnswerMayBeKept) {
  start();
  EXPECT_EQ(header(ask("GET", "/api/v1/topics"), "Cache-Control"), "no-cache")
      << "null is no list to keep";
  EXPECT_EQ(header(ask("GET", "/api/v1/topics/3"), "Cache-Control"), "no-cache");
  const http::Response noFeed = ask("GET", "/feeds/deals.atom");
  EXPECT_EQ(noFeed.status, 503u);
  EXPECT_EQ(header(noFeed, "Cache-Control"), "no-cache") << "an empty feed is never kept";
  // Topic 3 is listed and topic 4 is not, though the upstream has an answer for both. Topic 4 then
  // gives 404; the next test lists it, and the same upstream 503 becomes a 500.
  app->CurrentTopics.publish(listed({3}));
  upstream.answer(kForum + "/api/topics/3", FakeFetcher::complete("{}"));
  upstream.answer(kForum + "/api/topics/4", FakeFetcher::complete("busy", 503));

  // These three are fetched ahead of the table because their ETags go into its If-None-Match
  // requests. The list is asked for with gzip both times, so the tag is compared with the same
  // encoding of the body.
  const http::Response list = ask("GET", "/api/v1/topics", {{"Accept-Encoding", "gzip"}});
  const http::Response feed = ask("GET", "/feeds/deals.rss");
  const http::Response filtered = ask("GET", "/feeds/deals.json?min_score=-5");
  // The requests in the table run while it is being built, in the order written; the loop below
  // only compares stored answers.
  const struct {
    const char* what;
    http::Response answer;
    unsigned status;
    std::string cacheControl;
  } cases[] = {
      {"list, while no pause runs", list, 200, cacheControlFor(0)},
      {"list, not modified",
       ask("GET", "/api/v1/topics",
           {{"Accept-Encoding", "gzip"}, {"If-None-Match", header(list, "ETag")}}),
       304, cacheControlFor(0)},
      {"feed", feed, 200, cacheControlFor(0)},
      {"feed, not modified",
       ask("GET", "/feeds/deals.rss", {{"If-None-Match", header(feed, "ETag")}}), 304,
       cacheControlFor(0)},
      {"filtered feed", filtered, 200, cacheControlFor(0)},
      {"filtered feed, not modified",
       ask("GET", "/feeds/deals.json?min_score=-5", {{"If-None-Match", header(filtered, "ETag")}}),
       304, cacheControlFor(0)},
      {"feed, a bad parameter", ask("GET", "/feeds/deals.atom?limit=0"), 400, "<absent>"},
      {"details", ask("GET", "/api/v1/topics/3"), 200, "no-cache"},
      {"details, not listed", ask("GET", "/api/v1/topics/4"), 404, "no-cache"},
      {"health", ask("GET", "/healthz"), 200, "no-store"},
      {"health, HEAD", ask("HEAD", "/healthz"), 200, "no-store"},
      {"health, wrong method", ask("POST", "/healthz"), 405, "no-store"},
      {"metrics", ask("GET", "/metrics"), 200, "no-store"},
      {"no such path", ask("GET", "/nothing"), 404, "<absent>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.what;
    EXPECT_EQ(header(c.answer, "Cache-Control"), c.cacheControl) << c.what;
  }
}

TEST_F(Headers, DetailsAreKeptAsLongAsTheServiceKeepsTheirDocument) {
  // Must come before start(). The 45 s turn up as max-age=45, where the settings left as they were
  // gave "no-cache" for the same route in the test above.
  wired.settings.DetailsCache = 45s;
  start();
  app->CurrentTopics.publish(listed({3, 4}));
  upstream.answer(kForum + "/api/topics/3", FakeFetcher::complete("{}"));
  // Topic 4 is listed here, so the request gets as far as the upstream's 503 and is answered with
  // 500. The cache time set above must not reach that answer.
  upstream.answer(kForum + "/api/topics/4", FakeFetcher::complete("busy", 503));
  EXPECT_EQ(header(ask("GET", "/api/v1/topics/3"), "Cache-Control"), "public, max-age=45");
  const http::Response failed = ask("GET", "/api/v1/topics/4");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(header(failed, "Cache-Control"), "no-cache") << "a failure is never kept";
}

// Watches the list's Cache-Control on each upstream request, that is while
// a cycle runs.
class WatchingFetcher : public client::Fetcher {
 public:
  // `inner` is kept by reference and has to outlive this object.
  WatchingFetcher(client::Fetcher& inner, std::function<std::string()> look)
      : inner_(inner), look_(std::move(look)) {}
  void get(std::string url, client::Callback done) override {
    // Looks before passing the request on, so the value is the one a reader gets while this fetch
    // is still outstanding. In the test below `look_` asks the wired service, which does not fetch
    // through this object, so get() is not entered again.
    seen.push_back(look_());
    inner_.get(std::move(url), std::move(done));
  }
  // One entry per upstream request, in request order, which lets the test assign entries to cycles
  // by index.
  std::vector<std::string> seen;

 private:
  client::Fetcher& inner_;
  std::function<std::string()> look_;
};

// Thrown out of the pause to leave refreshTopics(). As a type of its own it keeps EXPECT_THROW
// from accepting some other exception.
struct StopRefreshing {};

// Two clients of one publication meet here: `harvesting` runs the refresh cycles and publishes,
// while the wired service answers requests from what was published. The same steady clock drives
// both, so the pause announced by one sets the max-age given by the other.
TEST_F(Headers, TheListsMaxAgeFallsWhileAPauseRunsAndIsZeroWhileACycleRuns) {
  emptyPages();
  upstream.answer(pageURL(1), FakeFetcher::complete(pageOfIds({1, 2})));
  upstream.answer(kRules, FakeFetcher::complete("[]"));
  start();
  WatchingFetcher watching(upstream, [this] { return listCacheControl(); });
  // The service's own core, harvesting through the watching fetcher.
  App harvesting({.forumAPIURL = kForum,
                  .redirectRulesURL = kRules,
                  .publications = &wired.service->publications,
                  .upstream = &watching,
                  .clock = &wired.clock});

  std::vector<std::chrono::seconds> pauses;
  // Called where the refresh would sleep. No real time passes: the body moves `now` across the
  // pause itself and checks the header at chosen points.
  wired.clock.pause = [&](std::chrono::milliseconds slept) {
    const auto pause = std::chrono::duration_cast<std::chrono::seconds>(slept);
    pauses.push_back(pause);
    // With a pause of at least a minute, `seconds - 11` below stays well above zero.
    ASSERT_GE(pause, 60s);
    const int seconds = static_cast<int>(pause.count());
    EXPECT_EQ(listCacheControl(), cacheControlFor(seconds)) << "the whole pause ahead";
    EXPECT_EQ(header(ask("GET", "/feeds/deals.atom"), "Cache-Control"), cacheControlFor(seconds));
    // Of a 60 s pause 49.6 s are left after this step, which gives max-age=49, that is 60 - 11.
    now += 10400ms;
    EXPECT_EQ(listCacheControl(), cacheControlFor(seconds - 11)) << "whole seconds, rounded down";
    // Brings the time to 1 ms before the end of the pause, where rounding down already gives 0.
    now += pause - 10400ms - 1ms;
    EXPECT_EQ(listCacheControl(), cacheControlFor(0)) << "less than a second left";
    now += 1ms;
    EXPECT_EQ(listCacheControl(), cacheControlFor(0)) << "the pause is over";
    now += 5s;
    EXPECT_EQ(listCacheControl(), cacheControlFor(0)) << "and never below zero";
    // The second pause ends the test, so exactly two full cycles have run by then.
    if (pauses.size() == 2) throw StopRefreshing{};
  };
  EXPECT_THROW(harvesting.refreshTopics(), StopRefreshing);
  ASSERT_EQ(pauses.size(), 2u);
  // Six fetches a cycle, two cycles: the first before any list was published.
  ASSERT_EQ(watching.seen.size(), 12u);
  // In the first cycle there is no list yet, hence "no-cache". In the second a list exists but the
  // pause before it is over, hence max-age=0.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(watching.seen[i], "no-cache") << i;
  for (std::size_t i = 6; i < 12; ++i) EXPECT_EQ(watching.seen[i], cacheControlFor(0)) << i;
}

TEST_F(Headers, CrossOriginReadsOfTheApiAndTheFeedsOnly) {
  // std::get throws if the parser returned its other alternative, so a list of origins it refuses
  // ends the test here and not in a puzzling header mismatch later.
  wired.settings.Cors = std::get<http::CorsPolicy>(
      http::parseCorsPolicy("https://board.example.com,https://app.example.net"));
  start();
  app->CurrentTopics.publish(listed({3}));
  upstream.answer(kForum + "/api/topics/3", FakeFetcher::complete("{}"));
  const std::pair<std::string, std::string> origin{"Origin", "https://board.example.com"};

  // Vary names Accept-Encoding and Origin for the list, while the details below vary by Origin
  // alone.
  const http::Response list = ask("GET", "/api/v1/topics", {origin, {"Accept-Encoding", "br"}});
  EXPECT_EQ(header(list, "Access-Control-Allow-Origin"), "https://board.example.com");
  EXPECT_EQ(header(list, "Vary"), "Accept-Encoding, Origin");
  EXPECT_EQ(header(list, "Cache-Control"), cacheControlFor(0));
  const http::Response details = ask("GET", "/api/v1/topics/3", {origin});
  EXPECT_EQ(header(details, "Access-Control-Allow-Origin"), "https://board.example.com");
  EXPECT_EQ(header(details, "Vary"), "Origin");
  // An unknown path under /api/ still carries the CORS header; without it a browser would hide the
  // 404 from the calling page.
  const http::Response missing = ask("GET", "/api/v1/nothing", {origin});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(header(missing, "Access-Control-Allow-Origin"), "https://board.example.com");
  // An origin that is not allowed gets no Allow-Origin, yet Vary still names Origin. Otherwise a
  // shared cache could hand this answer to an allowed origin, whose browser would then refuse it.
  const http::Response other =
      ask("GET", "/api/v1/topics", {{"Origin", "https://elsewhere.example.org"}});
  EXPECT_EQ(header(other, "Access-Control-Allow-Origin"), "<absent>");
  EXPECT_EQ(header(other, "Vary"), "Accept-Encoding, Origin");

  const http::Response feed = ask("GET", "/feeds/deals.atom", {origin});
  EXPECT_EQ(header(feed, "Access-Control-Allow-Origin"), "https://board.example.com");
  EXPECT_EQ(header(feed, "Vary"), "Accept-Encoding, Origin");

  // The origin is an allowed one, so the missing header comes from the route and not from the
  // origin.
  for (const char* path : {"/healthz", "/metrics"}) {
    EXPECT_EQ(header(ask("GET", path, {origin}), "Access-Control-Allow-Origin"), "<absent>")
        << path;
  }
}

}  // namespace
}  // namespace collection_test
