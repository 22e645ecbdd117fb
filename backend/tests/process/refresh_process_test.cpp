// The real binary pointed at fake upstreams through its two settings: the
// harvested list is published and the cycle's log lines come in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.hpp"
#include "service.hpp"
#include "upstream.hpp"

using testing_support::freePort;
using testing_support::parseResponses;
using testing_support::Reply;
using testing_support::roundTrip;
using testing_support::Service;
using testing_support::ServiceOnPort;
using testing_support::Upstream;
using Fault = Reply::Fault;
using namespace std::chrono_literals;

namespace {

// Used both to script the fake forum and to check what was asked, so it must match the service's
// query exactly, parameter order included.
std::string listingTarget(int page) {
  return "/api/topics?forum_id=9&per_page=40&page=" + std::to_string(page);
}

// Only the vote counts are sent; the score that the tests check is worked out by the service as up
// minus down.
std::string topic(int id, const std::string& title, int up, int down, const std::string& url) {
  return boost::json::serialize(
      boost::json::object{{"topic_id", id},
                          {"forum_id", 9},
                          {"title", title},
                          {"votes", {{"total_up", up}, {"total_down", down}}},
                          {"offer", {{"url", url}}}});
}

// The five pages hold topics 1 and 2, a repeat of 2 with a sponsored 3, a 503, an empty list and
// null. Topics 1 and 2 must remain, and the bad page must not stop the cycle.
TEST(Refresh, TheHarvestIsPublishedWithLinksCleaned) {
  Upstream forum;
  Upstream rules;
  const std::string hop = "https://go.example.net/out?u=https%3A%2F%2Fshop.example.com%2Fp%2F1";
  forum.on(listingTarget(1), Reply::text(R"({"topics":[)" + topic(1, "Widget", 10, 2, hop) + "," +
                                         topic(2, "Gadget", 1, 4, "") + "]}"));
  forum.on(listingTarget(2), Reply::text(R"({"topics":[)" + topic(2, "Gadget again", 9, 0, "") +
                                         "," + topic(3, "[Sponsored] Ad", 0, 0, "") + "]}"));
  // The HTML body is what leads to the "could not unmarshal" warning checked at the end.
  forum.on(listingTarget(3), Reply::text("<html>busy</html>", 503));
  forum.on(listingTarget(4), Reply::text(R"({"topics":[]})"));
  forum.on(listingTarget(5), Reply::text("null"));
  rules.on(
      "/redirects.json",
      Reply::text(
          R"json([{"name":"go","pattern":"^https://go\\.example\\.net/out\\?u=(?<baseUrl>[^&]+)"}])json"));

  // The constructor adds the port and NO_COLOR to these options, so the log lines below can be
  // matched without escapes.
  ServiceOnPort service(
      {{{"FORUM_API_URL", forum.url("")}, {"REDIRECT_RULES_URL", rules.url("/redirects.json")}},
       std::nullopt});
  // Links are cleaned before the list is published, so this line alone does not mean that the
  // topics can be read yet.
  ASSERT_TRUE(service.waitForLog("Setting offer url to: ")) << service.log();

  std::string body;
  // Asks again until the answer is something other than null. If the deadline passes first, the
  // parsing below throws and the test fails.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline && (body.empty() || body == "null");) {
    body = service.get("/api/v1/topics").body;
  }
  const boost::json::array list = boost::json::parse(body).as_array();
  ASSERT_EQ(list.size(), 2u) << body;
  EXPECT_EQ(list[0].at("topic_id"), 1);
  EXPECT_EQ(list[0].at("score"), 8);
  EXPECT_EQ(list[0].at("Offer").at("url"), "https://shop.example.com/p/1");
  // The first copy of a duplicate wins: its score is 1 - 4 = -3, where the copy on page 2 would
  // have given 9.
  EXPECT_EQ(list[1].at("title"), "Gadget");
  EXPECT_EQ(list[1].at("score"), -3);

  // The operator's view of the same run.
  const auto health = service.get("/healthz");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(boost::json::parse(health.body).at("topics"), 2);
  // The cycle is counted once it has published: a moment after the list shows.
  std::string metrics;
  // The leading newline ties the match to the start of a metrics line.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline &&
       metrics.find("\ndealfeed_refresh_cycles_total{outcome=\"published\"} 1") ==
           std::string::npos;) {
    metrics = service.get("/metrics").body;
  }
  // These are line beginnings. The topics count is left open because the polling above asked an
  // unknown number of times, whereas /healthz was asked once. Four 2xx and one 5xx add up to the
  // five pages.
  for (std::string_view line :
       {R"(dealfeed_http_requests_total{route="/api/v1/topics",status="200"} )",
        R"(dealfeed_http_requests_total{route="/healthz",status="200"} 1)",
        R"(dealfeed_upstream_requests_total{kind="listing",status="2xx"} 4)",
        R"(dealfeed_upstream_requests_total{kind="listing",status="5xx"} 1)",  // page 3's 503
        R"(dealfeed_upstream_requests_total{kind="rules",status="2xx"} 1)",
        R"(dealfeed_refresh_cycles_total{outcome="published"} 1)",
        "dealfeed_http_open_connections "}) {  // this one, perhaps one still closing
    EXPECT_NE(metrics.find("\n" + std::string(line)), std::string::npos) << line << "\n" << metrics;
  }

  // On one connection: a compressed answer, a 304 for its tag, then the plain bytes again.
  const auto portNumber = service.port();
  // Left without its closing blank line so that each use can add headers.
  const std::string request = "GET /api/v1/topics HTTP/1.1\r\nHost: localhost\r\n";
  auto first = parseResponses(
      roundTrip(portNumber, request + "Accept-Encoding: gzip, br\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(first.size(), 1u);
  // Brotli is chosen although gzip stands first in the header.
  EXPECT_EQ(first[0].header("Content-Encoding"), "br");
  EXPECT_EQ(first[0].header("Vary"), "Accept-Encoding");
  const std::string tag = first[0].header("ETag");
  // Both requests are sent in one go, and just the last asks to close. The first repeats the
  // encodings and matches the tag; the second offers none, so the tag of the compressed form must
  // not match.
  auto rest = parseResponses(roundTrip(
      portNumber, request + "Accept-Encoding: gzip, br\r\nIf-None-Match: " + tag + "\r\n\r\n" +
                      request + "If-None-Match: " + tag + "\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].status, 304);
  EXPECT_EQ(rest[0].header("Content-Length"), "<absent>");
  EXPECT_EQ(rest[0].header("ETag"), tag);
  EXPECT_EQ(rest[1].status, 200);  // the identity bytes have a tag of their own
  EXPECT_EQ(rest[1].body, body);
  EXPECT_EQ(rest[1].header("Content-Encoding"), "<absent>");

  // Exact equality shows that the pages were asked for in order and that page 3 was not tried
  // again after its 503.
  std::vector<std::string> targets;
  for (const auto& r : forum.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{listingTarget(1), listingTarget(2), listingTarget(3),
                                               listingTarget(4), listingTarget(5)}));
  ASSERT_EQ(rules.requests().size(), 1u);
  EXPECT_EQ(rules.requests()[0].target, "/redirects.json");

  const std::string& log = service.log();
  std::size_t at = 0;
  // Each search starts where the last match ended, so a line that is present but too early counts
  // as missing. Other lines may stand between these.
  for (const std::string& line : std::vector<std::string>{
           "INF Refreshing topics\n",
           "WRN could not unmarshal response body: ", "DBG Removing duplicate topic: 2\n",
           "INF Refreshing redirects\n", "DBG Offer url is : " + hop + "\n",
           "DBG Setting offer url to: https://shop.example.com/p/1\n"}) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << log;
    at = found + line.size();
  }
}

// The serving line is INF and is dropped at this level, so the test waits for a warning instead.
// Nothing is expected to listen on the forum's port, which makes the fetch fail and produces that
// warning.
TEST(Refresh, LogLevelDropsTheLinesBelowIt) {
  Service service({{{"NO_COLOR", "1"},
                    {"HTTP_PORT", "0"},
                    {"LOG_LEVEL", "warn"},
                    {"FORUM_API_URL", "http://127.0.0.1:" + std::to_string(freePort())}},
                   std::nullopt});
  ASSERT_TRUE(service.waitForLog("WRN error fetching deals: ")) << service.log();
  const std::string& log = service.log();
  // The spaces around the label fit the plain format, which is why NO_COLOR is set.
  EXPECT_EQ(log.find(" INF "), std::string::npos) << log;
  EXPECT_EQ(log.find(" DBG "), std::string::npos) << log;
}

// The knobs that let the process tests make a fault cost seconds are read by
// the test build of the binary alone: the installed one keeps its pause
// between cycles (a minute or more) and its 30 s fetch time-out, whether a
// knob comes from the environment or from .env.
TEST(Refresh, OnlyTheTestBuildReadsTheTestKnobs) {
  const struct {
    std::string name, value;
    Reply page;  // every listing page
    // Whether the knob shows, once a cycle has begun.
    std::function<bool(Service&, const Upstream&)> shows;
  } knobs[] = {
      // A cycle asks for five pages; more, and a second cycle has begun.
      {"DEALFEED_TEST_PAUSE_MS", "1", Reply::text(R"({"topics":[]})"),
       [](Service&, const Upstream& forum) { return forum.requests().size() > 5; }},
      {"DEALFEED_TEST_FETCH_TIMEOUT_MS", "200", Reply::broken(Fault::NeverAnswer),
       [](Service& service, const Upstream&) {
         // The installed build could log this too, but not before its 30 s are over, well after
         // the 3 s that the test watches it.
         return service.log().find("Operation timed out after ") != std::string::npos;
       }},
  };
  // The test build shows that a knob has a visible effect at all; without that, seeing nothing in
  // the installed build would prove nothing.
  const struct {
    const char* name;
    bool testBuild, fromDotenv;
  } builds[] = {
      {"the test build", true, false},
      {"the installed build, from the environment", false, false},
      {"the installed build, from .env", false, true},
  };
  for (const auto& knob : knobs) {
    for (const auto& build : builds) {
      SCOPED_TRACE(knob.name + " in " + build.name);
      // New for each combination, so that the request count starts at zero.
      Upstream forum;
      forum.on("/api/topics", knob.page);
      ServiceOnPort::Options options{
          {{"FORUM_API_URL", forum.url("")}}, std::nullopt, build.testBuild};
      if (build.fromDotenv) {
        options.dotenv = knob.name + "=" + knob.value + "\n";
      } else {
        options.env[knob.name] = knob.value;
      }
      ServiceOnPort service(options);
      // The waits below must count from the start of a cycle, not from the start of the process.
      ASSERT_TRUE(service.waitForLog("INF Refreshing topics\n")) << service.log();
      if (build.testBuild) {
        bool shown = false;
        // The sleep is the loop's step, so the knob is checked once before the first pause.
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             !shown && std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(50ms))
          shown = knob.shows(service, forum);
        EXPECT_TRUE(shown) << service.log();
      } else {
        // Were the knob read, it would show many times over in this while;
        // unread, nothing makes it show, however slow the machine.
        std::this_thread::sleep_for(3s);
        EXPECT_FALSE(knob.shows(service, forum)) << service.log();
      }
    }
  }
}

// Settings are checked before anything else is logged, so the error must be the whole log: one
// line, and no serving line.
TEST(Refresh, ABadSettingEndsStartUp) {
  const struct {
    std::string name, value, line;
  } cases[] = {
      {"FORUM_API_URL", "ftp://forum.example.com",
       "ERR invalid FORUM_API_URL \"ftp://forum.example.com\": the scheme must be http or https\n"},
      {"REDIRECT_RULES_URL", "ftp://rules.example.com/redirects.json",
       "ERR invalid REDIRECT_RULES_URL \"ftp://rules.example.com/redirects.json\": the scheme "
       "must be http, https or file\n"},
      {"LOG_LEVEL", "verbose",
       "ERR invalid LOG_LEVEL \"verbose\": must be debug, info, warn or error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service({{{"NO_COLOR", "1"}, {"HTTP_PORT", "0"}, {c.name, c.value}}, std::nullopt});
    // Also reads what the process wrote before it ended, so the log is complete afterwards.
    auto status = service.waitForExit();
    ASSERT_TRUE(status.has_value()) << service.log();
    EXPECT_NE(*status, 0);
    const std::string& log = service.log();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("Serving requests"), std::string::npos) << log;
    // One newline means one line; a refresh that had started would have added its own.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

}  // namespace
