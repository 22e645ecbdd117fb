// The real binary with standard error a pipe that nobody reads: logging must
// cost lines, never the refresh cycle or an answer.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "exposition.hpp"
#include "raw_client.hpp"
#include "service.hpp"
#include "upstream.hpp"

using testing_support::freePort;
using testing_support::parseExposition;
using testing_support::parseResponses;
using testing_support::RawResponse;
using testing_support::Reply;
using testing_support::roundTrip;
using testing_support::Service;
using testing_support::Upstream;
using testing_support::UpstreamRequest;
using namespace std::chrono_literals;

namespace {

constexpr int kTopics = 1000;  // on each of the five pages, each with a long link

// One listing page; the titles name the generation, so a change shows in the list.
std::string pageOf(int page, const std::string& generation) {
  boost::json::array topics;
  const std::string padding(400, 'q');
  for (int n = 0; n < kTopics; ++n) {
    const int id = page * kTopics + n;
    topics.push_back(boost::json::object{
        {"topic_id", id},
        {"title", generation + " " + std::to_string(id)},
        {"offer", {{"url", "https://shop.example.com/p/" + std::to_string(id) + "?" + padding}}}});
  }
  return boost::json::serialize(boost::json::object{{"topics", std::move(topics)}});
}

RawResponse get(std::uint16_t port, const std::string& path) {
  auto responses = parseResponses(roundTrip(
      port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 30s));
  return responses.empty() ? RawResponse{} : responses.front();
}

// Asks until `done` holds for what is asked, for at most `patience`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds patience = 60s) {
  return testing_support::eventually(done, patience, 100ms);
}

TEST(BlockedStandardError, TheCycleStillPublishesAndDetailsStillAnswer) {
  Upstream forum;
  std::atomic<bool> changed{false};
  forum.on("/api/topics", [&](const UpstreamRequest& r) {
    const int page = r.target.back() - '0';
    return Reply::text(pageOf(page, changed ? "after" : "before"));
  });
  // Details documents that do not decode: a warn line each, on a client lane.
  constexpr int kDetails = 20;
  for (int n = 0; n < kDetails; ++n) {
    forum.on("/api/topics/" + std::to_string(kTopics + n), Reply::text("<html>busy</html>"));
  }

  const std::uint16_t port = freePort();
  Service::Options options{{{"HTTP_PORT", std::to_string(port)},
                            {"NO_COLOR", "1"},
                            {"LOG_LEVEL", "debug"},
                            {"DEALFEED_TEST_PAUSE_MS", "200"},
                            {"FORUM_API_URL", forum.url("")}},
                           std::nullopt};
  options.testKnobs = true;
  options.holdStderr = true;
  Service service(options);

  const auto firstTitle = [&] {
    const RawResponse list = get(port, "/api/v1/topics");
    if (list.status != 200 || !list.body.starts_with("[{")) return std::string();
    return std::string(boost::json::parse(list.body).as_array()[0].at("title").as_string());
  };
  const auto dropped = [&] {
    const auto value =
        parseExposition(get(port, "/metrics").body).value("dealfeed_log_lines_dropped_total");
    return value.value_or(0);
  };
  ASSERT_TRUE(eventually([&] { return firstTitle().starts_with("before "); }));
  // Each cycle logs megabytes of debug lines: the pipe is full, and the logger drops.
  ASSERT_TRUE(eventually([&] { return dropped() > 0; }));

  changed = true;
  EXPECT_TRUE(eventually([&] { return firstTitle().starts_with("after "); }))
      << "the refresh cycle stopped publishing";
  for (int n = 0; n < kDetails; ++n) {
    const RawResponse details = get(port, "/api/v1/topics/" + std::to_string(kTopics + n));
    EXPECT_EQ(details.status, 500) << n;
    EXPECT_EQ(details.body, R"({"error":"Failed to parse response"})") << n;
  }
  EXPECT_EQ(get(port, "/healthz").status, 200);

  // Read again, the log tells how many lines it lost.
  service.releaseStderr();
  EXPECT_TRUE(service.waitForLog("WRN log: lines dropped, the log output did not keep up: ", 60s))
      << service.log().substr(0, 2000);
}

}  // namespace
