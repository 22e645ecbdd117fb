// The binary as an operator meets it: the port the system chose, health
// times under another time zone, rules from a file, and metrics that
// Prometheus's own checker accepts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "raw_client.hpp"
#include "scratch_dir.hpp"
#include "service.hpp"
#include "upstream.hpp"

using testing_support::freePort;
using testing_support::parseResponses;
using testing_support::RawResponse;
using testing_support::Reply;
using testing_support::roundTrip;
using testing_support::ScratchDir;
using testing_support::Service;
using testing_support::Upstream;
using namespace std::chrono_literals;

namespace {

// Runs the service as a separate process and judges it from outside, by its log and its HTTP
// answers. The port test launches its services directly, while the Operated tests share a fixture:
// start() scripts the forum, writes the rules file and launches the service, then published()
// polls the health endpoint until it answers 200. start() has to come first, because the service
// member is empty until then. get() makes one request and returns a default RawResponse when no
// answer could be parsed.
RawResponse get(std::uint16_t port, const std::string& path) {
  auto responses = parseResponses(
      roundTrip(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  return responses.empty() ? RawResponse{} : responses.front();
}

TEST(Operator, OnlyAPortTheSystemChoseIsNamedOnceListening) {
  // All three spellings must lead to a port chosen by the system: empty, zero, and zero written
  // with several digits.
  for (const std::string port : {"", "0", "000"}) {
    SCOPED_TRACE("HTTP_PORT=\"" + port + "\"");
    Service service({{{"HTTP_PORT", port}, {"NO_COLOR", "1"}}, std::nullopt});
    ASSERT_TRUE(service.waitForLog("(a port the system chose)\n")) << service.log();
    const auto bound = service.listeningPort();
    ASSERT_TRUE(bound.has_value());
    // The serving line repeats the setting as it was written, so "000" stays "000" and an empty
    // value leaves nothing after "port ". Only the listening line carries the real number.
    const std::string serving = "INF Serving requests on port " + port + "\n";
    const std::string listening =
        "INF Listening on :" + std::to_string(*bound) + " (a port the system chose)\n";
    const std::string& log = service.log();
    ASSERT_NE(log.find(serving), std::string::npos) << log;
    EXPECT_GT(log.find(listening), log.find(serving)) << log;
  }

  const std::string fixed = std::to_string(freePort());
  Service service({{{"HTTP_PORT", fixed}, {"NO_COLOR", "1"}}, std::nullopt});
  ASSERT_TRUE(service.listeningPort().has_value()) << service.log();
  // Answering means serving has begun, and the line would have come before.
  EXPECT_EQ(get(static_cast<std::uint16_t>(std::stoi(fixed)), "/api/v1/topics").status, 200);
  EXPECT_EQ(service.log().find("Listening on"), std::string::npos) << service.log();
}

// Accepts only text that the format consumes to its end: strptime returns null on a mismatch, and
// anything left after the Z is refused too. timegm reads the fields as UTC where mktime would
// apply this process's own zone, so "1970-01-02T00:00:00Z" gives 86400 seconds.
std::optional<std::chrono::system_clock::time_point> parseUTC(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// One fake forum page with a redirecting link, the rules in a file, and the
// service on a port of its own.
class Operated : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::optional<std::string>> env) {
    forum.on("/api/topics?forum_id=9&per_page=40&page=1",
             Reply::text(R"({"topics":[{"topic_id":7,"title":"Widget","offer":{"url":")" + kHop +
                         R"("}}]})"));
    // Pages 2 to 5 carry no topics, so the published list holds just the one from page 1.
    for (int page = 2; page <= 5; ++page) {
      forum.on("/api/topics?forum_id=9&per_page=40&page=" + std::to_string(page),
               Reply::text("{}"));
    }
    // The file name has a space on purpose: the URL below spells it %20, so the service must
    // decode the path to find the file. In the raw string, "\\." is JSON's escape for the regex
    // "\.".
    scratch.write(
        "my rules.json",
        R"json([{"name":"hop","pattern":"^https://go\\.example\\.net/\\?u=(?<baseUrl>.+)"}])json");
    port = freePort();
    // emplace keeps a key that is already there, so a test's own value wins over these. An
    // HTTP_PORT passed in would therefore no longer match the port that get() is given.
    env.emplace("HTTP_PORT", std::to_string(port));
    env.emplace("NO_COLOR", "1");
    env.emplace("FORUM_API_URL", forum.url(""));
    env.emplace("REDIRECT_RULES_URL", "file://" + scratch.path("my%20rules.json"));
    service.emplace(Service::Options{std::move(env), std::nullopt});
  }

  // The health answer once a list is published.
  boost::json::object published() {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      const RawResponse health = get(port, "/healthz");
      if (health.status == 200) return boost::json::parse(health.body).as_object();
    }
    // ASSERT macros need a void function, so this records the failure and returns an empty object,
    // which callers must check before reading fields.
    ADD_FAILURE() << "no list published\n" << service->log();
    return {};
  }

  const std::string kHop = "https://go.example.net/?u=https%3A%2F%2Fshop.example.com%2Fw";
  Upstream forum;
  ScratchDir scratch;
  std::uint16_t port = 0;
  // Declared last and so destroyed first: the forum and the scratch directory outlive the service
  // that uses them.
  std::optional<Service> service;
};

TEST_F(Operated, HealthTimesAreUTCUnderAnotherZoneAndRulesComeFromTheFile) {
  // New York's zone written out, so that no time zone database is needed.
  start({{"TZ", "EST5EDT,M3.2.0,M11.1.0"}});
  const boost::json::object health = published();
  ASSERT_FALSE(health.empty());
  const auto now = std::chrono::system_clock::now();
  for (const char* key : {"published_at", "last_cycle_at"}) {
    const auto at = parseUTC(std::string(health.at(key).as_string()));
    ASSERT_TRUE(at.has_value()) << key << ": " << health.at(key);
    // Hours off would be the zone's offset; the tolerance is for a slow machine.
    EXPECT_LT(std::chrono::abs(now - *at), 30min) << key << ": " << health.at(key);
  }
  EXPECT_EQ(health.at("version"), DEALFEED_VERSION);
  // regex_match must cover the whole string, so 11 or 13 hex digits fail.
  EXPECT_TRUE(std::regex_match(std::string(health.at("commit").as_string()),
                               std::regex("[0-9a-f]{12}|unknown")))
      << health.at("commit");

  const auto list = boost::json::parse(get(port, "/api/v1/topics").body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("Offer").at("url"), "https://shop.example.com/w");
  EXPECT_EQ(service->log().find("WRN"), std::string::npos) << service->log();
}

TEST_F(Operated, MetricsPassPrometheussOwnCheck) {
  const char* promtool = "/usr/bin/promtool";  // Debian's prometheus package
  // Checked before start(), so a skipped run launches no service.
  if (access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed here";
  start({});
  ASSERT_FALSE(published().empty());
  get(port, "/api/v1/topics/7");  // the forum has no details for it: a 404 upstream
  get(port, "/nowhere");
  // Read after the two requests above, since the details counter expected below comes from the
  // first of them.
  const RawResponse metrics = get(port, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  for (const std::string line :
       {"dealfeed_upstream_requests_total{kind=\"details\",status=\"4xx\"} 1", "process_open_fds ",
        "process_start_time_seconds ", "dealfeed_build_info{version=\""}) {
    // The leading newline ties each match to the start of a line, so a name inside a HELP or TYPE
    // comment does not count.
    EXPECT_NE(metrics.body.find("\n" + line), std::string::npos) << line;
  }
  const std::string exposition = scratch.write("metrics.txt", metrics.body);
  const std::string report = scratch.path("promtool.txt");
  // The quotes keep the shell from splitting the paths, and 2>&1 comes after the file redirection
  // so that both streams land in the report.
  const int status = std::system(
      (std::string(promtool) + " check metrics < '" + exposition + "' > '" + report + "' 2>&1")
          .c_str());
  std::ifstream in(report);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << said;
  // The report must be empty as well: a remark from the checker fails the test even when its exit
  // status is zero.
  EXPECT_EQ(said, "") << said;
}

}  // namespace
