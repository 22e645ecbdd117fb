// The alerts through the real binary: a rules file, a forum the test
// controls and a json:// receiver on a local port.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <string>
#include <thread>

#include "eventually.hpp"
#include "scratch_dir.hpp"
#include "service.hpp"
#include "upstream.hpp"

namespace {

using testing_support::Reply;
using testing_support::ScratchDir;
using testing_support::ServiceOnPort;
using testing_support::Upstream;
using namespace std::chrono_literals;

std::string listingTarget(int page) {
  return "/api/topics?forum_id=9&per_page=40&page=" + std::to_string(page);
}

std::string listing() {
  boost::json::array topics;
  const std::pair<int, const char*> titles[] = {{1, "Office chair"}, {2, "Desk lamp"}};
  for (const auto& [id, title] : titles) {
    topics.push_back(boost::json::object{{"topic_id", id},
                                         {"forum_id", 9},
                                         {"title", title},
                                         {"web_path", "/t/" + std::to_string(id)},
                                         {"votes", {{"total_up", 10}, {"total_down", 0}}}});
  }
  return boost::json::serialize(boost::json::object{{"topics", topics}});
}

// POSTs that reached `path`.
std::size_t postsTo(const Upstream& receiver, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : receiver.requests()) n += r.method == "POST" && r.target == path;
  return n;
}

bool eventually(const std::function<bool()>& done) {
  return testing_support::eventually(done, 30s);
}

std::string rule(const std::string& q, const std::string& hook) {
  return R"({"rules": [{"name": ")" + q + R"(", "match": {"q": ")" + q + R"("}, "notify": [")" +
         hook + R"("]}]})";
}

TEST(AlertsProcess, MatchesAreDeliveredAndSighupReadsTheRulesAgain) {
  Upstream forum, receiver;
  forum.on(listingTarget(1), Reply::text(listing()));
  for (int page = 2; page <= 5; ++page)
    forum.on(listingTarget(page), Reply::text(R"({"topics":[]})"));
  forum.on("/redirects.json", Reply::text("[]"));
  receiver.on("/chairs", Reply::text("", 204));
  receiver.on("/lamps", Reply::text("", 204));
  const std::string base = "json://127.0.0.1:" + std::to_string(receiver.port());

  ScratchDir dir;
  const std::string rules = dir.write("rules.json", rule("chair", base + "/chairs"));
  ServiceOnPort service({.env = {{"FORUM_API_URL", forum.url("")},
                                 {"REDIRECT_RULES_URL", forum.url("/redirects.json")},
                                 {"ALERTS_FILE", rules},
                                 {"DEALFEED_TEST_PAUSE_MS", "100"}},
                         .dotenv = std::nullopt,
                         .testKnobs = true});
  ASSERT_TRUE(eventually([&] { return postsTo(receiver, "/chairs") == 1; })) << service.log();

  dir.write("rules.json", rule("lamp", base + "/lamps"));
  ASSERT_EQ(kill(service.pid(), SIGHUP), 0);
  ASSERT_TRUE(service.waitForLog("SIGHUP: reading the alert rules again")) << service.log();
  ASSERT_TRUE(eventually([&] { return postsTo(receiver, "/lamps") == 1; })) << service.log();

  // Further cycles publish the same topics: nothing more is sent.
  const auto health = service.get("/healthz");
  EXPECT_EQ(boost::json::parse(health.body).at("alerts").at("delivered"), 2) << health.body;
  EXPECT_EQ(postsTo(receiver, "/chairs"), 1u);
  const std::string metrics = service.get("/metrics").body;
  for (const std::string line :
       {R"(dealfeed_alerts_attempts_total{kind="json",outcome="delivered"} 2)",
        R"(dealfeed_alerts_matches_total{rule="chair"} 1)",
        R"(dealfeed_alerts_matches_total{rule="lamp"} 1)"}) {
    EXPECT_NE(metrics.find("\n" + line + "\n"), std::string::npos) << line << "\n" << metrics;
  }
  EXPECT_FALSE(service.sanitizerReported()) << service.log();
}

TEST(AlertsProcess, AnInvalidRulesFileStopsStartUpWithOneLine) {
  ScratchDir dir;
  const std::string rules =
      dir.write("rules.json", R"({"rules": [{"name": "x", "match": {"min_score": "lots"},
                                   "notify": ["json://127.0.0.1:9/x"]}]})");
  ServiceOnPort service(
      {.env = {{"ALERTS_FILE", rules}}, .dotenv = std::nullopt, .testKnobs = true});
  EXPECT_EQ(service.waitForExit(), 1);
  EXPECT_NE(service.log().find(
                "ERR invalid ALERTS_FILE: rules[0].match.min_score: must be a whole number\n"),
            std::string::npos)
      << service.log();
}

}  // namespace
