// Three replicas of the real service behind Debian's nginx, configured by the
// files of deploy/nginx with only the addresses changed: readers keep getting
// answers while a replica dies and comes back, the list comes from nginx's
// cache with a replica's bytes, and the forum sees nothing but each replica's
// own cycles and the detail fetches.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "front_proxy.hpp"
#include "raw_client.hpp"
#include "service.hpp"
#include "upstream.hpp"

namespace fs = std::filesystem;
using testing_support::freePort;
using testing_support::FrontProxy;
using testing_support::parseResponses;
using testing_support::RawResponse;
using testing_support::Reply;
using testing_support::roundTrip;
using testing_support::Service;
using testing_support::Upstream;
using namespace std::chrono_literals;

namespace {

constexpr int kPages = 5, kPerPage = 3;  // 15 topics, ids 101 to 115
constexpr std::size_t kReplicas = 3;

RawResponse get(std::uint16_t port, const std::string& target, const std::string& headers = "") {
  auto responses =
      parseResponses(roundTrip(port,
                               "GET " + target + " HTTP/1.1\r\nHost: deals.example.com\r\n" +
                                   headers + "Connection: close\r\n\r\n",
                               10s));
  return responses.size() == 1 ? responses[0] : RawResponse{};
}

std::uint64_t topicId(int page, int slot) {
  return 100 + static_cast<std::uint64_t>((page - 1) * kPerPage + slot + 1);
}

// The forum: five listing pages of three topics, no rules, a detail
// document per topic; it records every request.
class Forum {
 public:
  Forum() {
    for (int page = 1; page <= kPages; ++page) {
      boost::json::array topics;
      for (int slot = 0; slot < kPerPage; ++slot) {
        const std::uint64_t id = topicId(page, slot);
        topics.push_back(
            {{"topic_id", id},
             {"forum_id", 9},
             {"title", "Deal " + std::to_string(id)},
             {"votes", {{"total_up", 10 + id}, {"total_down", 1}}},
             {"offer", {{"url", "https://shop.example.com/p/" + std::to_string(id)}}}});
        upstream.on("/api/topics/" + std::to_string(id),
                    Reply::text(R"({"topic":{"description":"about )" + std::to_string(id) +
                                R"("},"posts":[{"body":"first"}]})"));
      }
      upstream.on("/api/topics?forum_id=9&per_page=40&page=" + std::to_string(page),
                  Reply::text(boost::json::serialize(boost::json::object{{"topics", topics}})));
    }
    upstream.on("/redirects.json", Reply::text("[]"));
  }

  // Requests of the cycles (listing pages and the rules), and detail fetches.
  std::pair<std::size_t, std::size_t> counts() const {
    std::size_t cycle = 0, details = 0;
    for (const auto& r : upstream.requests()) {
      if (r.target.starts_with("/api/topics?") || r.target == "/redirects.json") {
        ++cycle;
      } else if (r.target.starts_with("/api/topics/")) {
        ++details;
      } else {
        ADD_FAILURE() << "the forum was asked for " << r.target;
      }
    }
    return {cycle, details};
  }

  Upstream upstream;
};

class ScaleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FrontProxy::installed()) GTEST_SKIP() << "Debian's nginx is not installed";
    for (std::size_t i = 0; i < kReplicas; ++i) {
      ports[i] = freePort();
      startReplica(i);
    }
    for (std::size_t i = 0; i < kReplicas; ++i) {
      ASSERT_TRUE(published(i)) << replicas[i]->log();
    }
    startNginx();
  }

  void TearDown() override { nginx.reset(); }

  // A replica harvests once and then pauses for ten minutes, longer than the
  // test: the forum's count of cycle requests is exact.
  void startReplica(std::size_t i) {
    replicas[i] = std::make_unique<Service>(
        Service::Options{{{"HTTP_PORT", std::to_string(ports[i])},
                          {"NO_COLOR", "1"},
                          {"LOG_LEVEL", "info"},
                          {"DEALFEED_TEST_PAUSE_MS", "600000"},
                          {"FORUM_API_URL", forum.upstream.url("")},
                          {"REDIRECT_RULES_URL", forum.upstream.url("/redirects.json")}},
                         std::nullopt,
                         /*testKnobs=*/true});
  }

  // Waits until replica `i` answers a list and has begun its pause, so that
  // its answers may be cached (a hang guard, not a timing check): between a
  // publication and the pause, which follows the feeds' compression, a list
  // answer says max-age=0.
  bool published(std::size_t i) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      const RawResponse list = get(ports[i], "/api/v1/topics");
      if (list.status == 200 && list.body != "null" &&
          !list.header("Cache-Control").starts_with("public, max-age=0,")) {
        return true;
      }
      replicas[i]->log();  // keeps its standard error drained
    }
    return false;
  }

  void startNginx() {
    nginx = std::make_unique<FrontProxy>(
        FrontProxy::Options{.deployDir = fs::path(DEALFEED_SOURCE_DIR) / "deploy" / "nginx",
                            .replicas = {ports[0], ports[1], ports[2]},
                            .workers = 2,
                            .connections = 1024});
    nginxPort = nginx->port();
  }

  RawResponse through(const std::string& target, const std::string& headers = "") {
    return get(nginxPort, target, headers);
  }

  // Answers of replica `i` to the details route, from its own metrics.
  std::size_t detailsServedBy(std::size_t i) {
    const std::string metrics = get(ports[i], "/metrics").body;
    std::size_t total = 0;
    const std::string key = "dealfeed_http_requests_total{route=\"/api/v1/topics/{id}\"";
    for (std::size_t at = metrics.find(key); at != std::string::npos;
         at = metrics.find(key, at + 1)) {
      const std::size_t value = metrics.find("} ", at) + 2;
      total += std::stoul(metrics.substr(value, metrics.find('\n', value) - value));
    }
    return total;
  }

  Forum forum;
  std::array<std::uint16_t, kReplicas> ports{};
  std::array<std::unique_ptr<Service>, kReplicas> replicas;
  std::uint16_t nginxPort = 0;
  std::unique_ptr<FrontProxy> nginx;
};

TEST_F(ScaleOut, TheListAndFeedsComeFromTheCacheWithAReplicasBytes) {
  for (const std::string coding : {"", "gzip", "br"}) {
    SCOPED_TRACE("Accept-Encoding: " + coding);
    const std::string accept = coding.empty() ? "" : "Accept-Encoding: " + coding + "\r\n";
    const RawResponse direct = get(ports[1], "/api/v1/topics", accept);
    const RawResponse first = through("/api/v1/topics", accept);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, direct.body);
    EXPECT_EQ(first.header("Content-Encoding"), direct.header("Content-Encoding"));
    EXPECT_EQ(first.header("ETag"), direct.header("ETag"));
    EXPECT_EQ(first.header("Cache-Control").rfind("public, max-age=", 0), 0u)
        << first.header("Cache-Control");
    const RawResponse again = through("/api/v1/topics", accept);
    EXPECT_EQ(again.body, direct.body);
    EXPECT_EQ(again.header("X-Cache-Status"), "HIT");
  }

  // A feed names its publication's time, so each replica's bytes are its own.
  const RawResponse feed = through("/feeds/deals.atom");
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(through("/feeds/deals.atom").header("X-Cache-Status"), "HIT");
  std::size_t sameAsOne = 0;
  for (std::size_t i = 0; i < kReplicas; ++i) {
    sameAsOne += get(ports[i], "/feeds/deals.atom").body == feed.body;
  }
  EXPECT_GE(sameAsOne, 1u) << feed.body;

  std::size_t detailsAsked = 0;
  for (int round = 0; round < 3; ++round) {
    for (int page = 1; page <= kPages; ++page) {
      const std::uint64_t id = topicId(page, round);
      const RawResponse details = through("/api/v1/topics/" + std::to_string(id));
      ++detailsAsked;
      EXPECT_EQ(details.status, 200) << id;
      EXPECT_NE(details.body.find("\"description\":\"about " + std::to_string(id) + "\""),
                std::string::npos)
          << details.body;
      EXPECT_EQ(details.header("Cache-Control"), "no-cache");
      EXPECT_EQ(details.header("X-Cache-Status"), "<absent>") << "details are not cached";
    }
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(through("/api/v1/topics").status, 200);

  const RawResponse health = through("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Cache-Control"), "no-store");
  EXPECT_EQ(through("/metrics").status, 404) << "each replica is scraped on its own";

  const auto [cycle, details] = forum.counts();
  EXPECT_EQ(cycle, 6 * kReplicas) << "one cycle of each replica, nothing for readers";
  EXPECT_LE(details, detailsAsked);
  EXPECT_GE(details, 1u);
}

TEST_F(ScaleOut, EveryRequestIsAnsweredWhileAReplicaDiesAndComesBack) {
  struct Ask {
    std::string target, headers;
  };
  std::vector<Ask> asks = {{"/api/v1/topics", ""},
                           {"/api/v1/topics", "Accept-Encoding: gzip, br\r\n"},
                           {"/healthz", ""}};
  for (int page = 1; page <= kPages; ++page) {
    asks.push_back({"/api/v1/topics/" + std::to_string(topicId(page, page % kPerPage)), ""});
  }

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> answered{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (std::size_t n = t; !stop.load(); ++n) {
        const Ask& ask = asks[n % asks.size()];
        const RawResponse r = through(ask.target, ask.headers);
        if (r.status == 200) {
          answered.fetch_add(1);
        } else {
          std::lock_guard lock(mutex);
          failures.push_back(ask.target + ": " + std::to_string(r.status) + " " + r.body);
        }
      }
    });
  }
  const auto waitForAnswers = [&](std::size_t more) {
    const std::size_t until = answered.load() + more;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         answered.load() < until && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    return answered.load() >= until;
  };

  EXPECT_TRUE(waitForAnswers(100));
  kill(replicas[1]->pid(), SIGKILL);
  replicas[1]->waitForExit();
  EXPECT_TRUE(waitForAnswers(300)) << "while one replica is gone";

  startReplica(1);
  EXPECT_TRUE(published(1)) << replicas[1]->log();
  // nginx tries it again once its fail_timeout has passed.
  bool back = false;
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       !back && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    back = detailsServedBy(1) > 0;
  }
  EXPECT_TRUE(back) << "nginx never came back to the replica";
  EXPECT_TRUE(waitForAnswers(100)) << "with the replica back";
  stop.store(true);
  for (auto& r : readers) r.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  const auto [cycle, details] = forum.counts();
  EXPECT_EQ(cycle, 6 * (kReplicas + 1)) << "the replica's second start harvested once more";
  EXPECT_GE(details, 1u);
}

}  // namespace
