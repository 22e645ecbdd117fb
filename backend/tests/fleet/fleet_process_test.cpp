// Three replicas of the test build of the service on one PostgreSQL, behind
// Debian's nginx configured by deploy/nginx (only the addresses changed),
// against a fake forum: one harvest per cycle for all of them, the same bytes
// everywhere, a harvester killed and replaced with a board resuming through
// nginx, and the store stopped and started again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "front_proxy.hpp"
#include "postgres.hpp"
#include "raw_client.hpp"
#include "service.hpp"
#include "upstream.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::freePort;
using testing_support::FrontProxy;
using testing_support::parseResponses;
using testing_support::Postgres;
using testing_support::PostgresEnvironment;
using testing_support::RawConnection;
using testing_support::RawResponse;
using testing_support::Reply;
using testing_support::roundTrip;
using testing_support::Service;
using testing_support::Upstream;
using testing_support::UpstreamRequest;
using namespace std::chrono_literals;

namespace {

const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

constexpr std::size_t kReplicas = 3;
constexpr auto kPause = 1000ms;  // between a replica's cycles
constexpr auto kWait = 60s;      // a hang guard, never a measure

RawResponse get(std::uint16_t port, const std::string& target, const std::string& headers = "") {
  auto responses =
      parseResponses(roundTrip(port,
                               "GET " + target + " HTTP/1.1\r\nHost: deals.example.com\r\n" +
                                   headers + "Connection: close\r\n\r\n",
                               10s));
  return responses.size() == 1 ? responses[0] : RawResponse{};
}

// Waits for `done` (a hang guard): true when it held in time.
using testing_support::eventually;  // bounded at 60 s, as kWait is

// The forum: its first listing page changes with each harvest (numbered
// from 1), the other pages are empty; a harvest from holdFrom() on waits
// until holdFrom() has moved past it.
class Forum {
 public:
  Forum() {
    upstream.on(listingTarget(1), [this](const UpstreamRequest&) {
      int harvest = 0;
      {
        std::unique_lock lock(mutex_);
        harvest = ++harvests_;
        changed_.notify_all();
        changed_.wait_for(lock, kWait, [&] { return harvest < holdFrom_; });
      }
      json::array topics;
      for (int id = 501; id <= 506; ++id) {
        topics.push_back({{"topic_id", id},
                          {"forum_id", 9},
                          {"title", "Desk lamp <" + std::to_string(id) + "> \u00e9"},
                          {"post_time", "2026-12-31T08:00:00Z"},
                          {"total_views", 10 * harvest + id},
                          {"votes", {{"total_up", harvest * (id - 500)}, {"total_down", 1}}},
                          {"offer",
                           {{"dealer_name", "Northwind"},
                            {"url", "https://shop.example.com/p/" + std::to_string(id)}}}});
      }
      return Reply::text(json::serialize(json::object{{"topics", topics}}));
    });
    for (int page = 2; page <= 5; ++page) upstream.on(listingTarget(page), Reply::text("{}"));
    upstream.on("/redirects.json", Reply::text("[]"));
  }
  ~Forum() { holdFrom(INT_MAX); }

  int harvests() const {
    std::lock_guard lock(mutex_);
    return harvests_;
  }
  void holdFrom(int harvest) {
    {
      std::lock_guard lock(mutex_);
      holdFrom_ = harvest;
    }
    changed_.notify_all();
  }
  // Until harvest `harvest` has been asked for; false when the guard passed first.
  bool waitForHarvest(int harvest) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return harvests_ >= harvest; });
  }

  static std::string listingTarget(int page) {
    return "/api/topics?forum_id=9&per_page=40&page=" + std::to_string(page);
  }

  Upstream upstream;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int harvests_ = 0;
  int holdFrom_ = INT_MAX;
};

// What a replica's /healthz says of its part.
struct Part {
  std::string role;         // empty: no answer
  std::string publication;  // its current one
};

// The first event of a stream: its name and id.
struct FirstEvent {
  std::string name, id, text;
};

class FleetOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FrontProxy::installed()) GTEST_SKIP() << "Debian's nginx is not installed";
    std::string why;
    server = PostgresEnvironment::server(&why);
    if (server == nullptr) GTEST_SKIP() << why;
    database = server->url(Postgres::kPasswordUser, Postgres::kPassword, server->createDatabase());
    for (std::size_t i = 0; i < kReplicas; ++i) {
      ports[i] = freePort();
      startReplica(i);
    }
    for (std::size_t i = 0; i < kReplicas; ++i) {
      ASSERT_TRUE(eventually([&] { return get(ports[i], "/api/v1/topics").status == 200; }))
          << replicas[i]->log();
    }
    ASSERT_TRUE(eventually([&] { return harvesters().size() == 1; })) << logs();
    startNginx();
  }

  void TearDown() override {
    nginx.reset();
    for (auto& replica : replicas) {
      if (replica) {
        EXPECT_FALSE(replica->sanitizerReported()) << replica->log();
      }
      replica.reset();
    }
    if (server != nullptr && !server->running()) server->start();
  }

  void startReplica(std::size_t i) {
    replicas[i] = std::make_unique<Service>(
        Service::Options{{{"HTTP_PORT", std::to_string(ports[i])},
                          {"NO_COLOR", "1"},
                          {"LOG_LEVEL", "info"},
                          {"DATABASE_URL", database},
                          {"DEALFEED_TEST_PAUSE_MS", std::to_string(kPause.count())},
                          {"DEALFEED_TEST_FETCH_TIMEOUT_MS", "15000"},
                          {"FORUM_API_URL", forum.upstream.url("")},
                          {"REDIRECT_RULES_URL", forum.upstream.url("/redirects.json")}},
                         std::nullopt,
                         /*testKnobs=*/true});
  }

  void startNginx() {
    nginx = std::make_unique<FrontProxy>(
        FrontProxy::Options{.deployDir = fs::path(DEALFEED_SOURCE_DIR) / "deploy" / "nginx",
                            .replicas = {ports[0], ports[1], ports[2]},
                            .workers = 1,
                            .connections = 256});
    nginxPort = nginx->port();
  }

  Part partOf(std::size_t i) {
    if (!replicas[i]) return {};
    replicas[i]->log();  // keeps its standard error drained
    const RawResponse health = get(ports[i], "/healthz");
    if (health.status == 0) return {};
    boost::system::error_code ec;
    const json::value parsed = json::parse(health.body, ec);
    if (ec || !parsed.is_object()) return {};
    const json::value* fleet = parsed.as_object().if_contains("fleet");
    if (fleet == nullptr || !fleet->is_object()) return {};
    Part part;
    part.role = json::value_to<std::string>(fleet->at("role"));
    if (fleet->at("publication").is_string()) {
      part.publication = json::value_to<std::string>(fleet->at("publication"));
    }
    return part;
  }

  std::vector<std::size_t> withRole(const std::string& role) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < kReplicas; ++i) {
      if (partOf(i).role == role) found.push_back(i);
    }
    return found;
  }
  std::vector<std::size_t> harvesters() { return withRole("harvester"); }

  // The one publication every live replica shows, or empty.
  std::string sharedPublication() {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < kReplicas; ++i) {
      if (!replicas[i]) continue;
      const Part part = partOf(i);
      if (part.role.empty() || part.publication.empty()) return {};
      seen.insert(part.publication);
    }
    return seen.size() == 1 ? *seen.begin() : std::string();
  }

  // The first event on /events at `port` after a request with `lastEventId`.
  static FirstEvent firstEvent(std::uint16_t port, const std::string& lastEventId) {
    RawConnection connection(port);
    FirstEvent first;
    if (!connection.connected()) return first;
    connection.send(
        "GET /events HTTP/1.1\r\nHost: deals.example.com\r\nAccept: text/event-stream\r\n" +
        (lastEventId.empty() ? "" : "Last-Event-ID: " + lastEventId + "\r\n") + "\r\n");
    std::string received;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline;) {
      received += connection.receive(200ms);
      const std::size_t event = received.find("\nevent: ");
      if (event == std::string::npos) continue;
      const std::size_t end = received.find("\n\n", event);
      if (end == std::string::npos) continue;
      const std::size_t nameAt = event + 8;
      first.name = received.substr(nameAt, received.find('\n', nameAt) - nameAt);
      const std::size_t id = received.rfind("id: ", event);
      if (id != std::string::npos) first.id = received.substr(id + 4, event - id - 4);
      first.text = received;
      break;
    }
    return first;
  }

  static std::string tagsOf(const std::array<RawResponse, kReplicas>& answers) {
    std::string tags;
    for (const RawResponse& answer : answers) {
      tags += std::to_string(answer.status) + " " + answer.header("ETag") + "\n";
    }
    return tags;
  }

  std::string logs() {
    std::string all;
    for (std::size_t i = 0; i < kReplicas; ++i) {
      if (replicas[i]) all += "--- replica " + std::to_string(i) + "\n" + replicas[i]->log();
    }
    return all;
  }

  Forum forum;
  Postgres* server = nullptr;
  std::string database;
  std::array<std::uint16_t, kReplicas> ports{};
  std::array<std::unique_ptr<Service>, kReplicas> replicas;
  std::uint16_t nginxPort = 0;
  std::unique_ptr<FrontProxy> nginx;
};

TEST_F(FleetOnPostgres, OneHarvestPerCycleAndTheSameBytesEverywhere) {
  ASSERT_EQ(withRole("follower").size(), kReplicas - 1) << logs();

  // The harvest after each one held until the replicas have been compared:
  // while it waits every replica must come to the same publication.
  std::set<std::string> shownTags;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int next = forum.harvests() + 1;
    forum.holdFrom(next + 1);
    ASSERT_TRUE(forum.waitForHarvest(next + 1));
    std::array<RawResponse, kReplicas> lists, feeds;
    ASSERT_TRUE(eventually(
        [&] {
          for (std::size_t i = 0; i < kReplicas; ++i) {
            lists[i] = get(ports[i], "/api/v1/topics");
            feeds[i] = get(ports[i], "/feeds/deals.atom");
          }
          for (std::size_t i = 1; i < kReplicas; ++i) {
            if (lists[i].header("ETag") != lists[0].header("ETag") ||
                feeds[i].header("ETag") != feeds[0].header("ETag")) {
              return false;
            }
          }
          return lists[0].status == 200 && lists[0].body.find("Desk lamp") != std::string::npos;
        },
        10s))
        << tagsOf(lists) << tagsOf(feeds) << logs();
    // Taken while the next harvest waits: nothing newer can come.
    for (std::size_t i = 1; i < kReplicas; ++i) {
      EXPECT_EQ(lists[i].body, lists[0].body);
      EXPECT_EQ(lists[i].header("Last-Modified"), lists[0].header("Last-Modified"));
      EXPECT_EQ(feeds[i].body, feeds[0].body);
      for (const char* coding : {"gzip", "br"}) {
        const std::string accept = std::string("Accept-Encoding: ") + coding + "\r\n";
        const RawResponse mine = get(ports[i], "/api/v1/topics", accept);
        const RawResponse first = get(ports[0], "/api/v1/topics", accept);
        EXPECT_EQ(mine.header("Content-Encoding"), coding);
        EXPECT_EQ(mine.header("ETag"), first.header("ETag")) << coding;
        EXPECT_EQ(mine.body, first.body) << coding;
      }
    }
    // nginx keeps an answer as long as its Cache-Control says: one of the
    // fleet's publications, the same whichever replica it came from.
    shownTags.insert(lists[0].header("ETag"));
    const RawResponse through = get(nginxPort, "/api/v1/topics");
    EXPECT_TRUE(shownTags.contains(through.header("ETag"))) << through.header("ETag");
    // The forum was asked for each harvest once, by the fleet's harvester.
    EXPECT_EQ(forum.harvests(), next + 1);
    forum.holdFrom(INT_MAX);
  }
  // The cycles' pages come in sets of one harvest each: five pages and the rules.
  const auto requests = forum.upstream.requests();
  std::size_t firstPages = 0, otherPages = 0;
  for (const auto& r : requests) {
    if (r.target == Forum::listingTarget(1))
      ++firstPages;
    else if (r.target.starts_with("/api/topics?"))
      ++otherPages;
  }
  EXPECT_LE(otherPages, 4 * firstPages);
  EXPECT_EQ(harvesters().size(), 1u);
}

TEST_F(FleetOnPostgres, AnotherTakesOverFromAKilledHarvesterAndABoardResumesThroughNginx) {
  const std::vector<std::size_t> found = harvesters();
  ASSERT_EQ(found.size(), 1u);
  const std::size_t killed = found[0];

  // No harvest gets through until the old harvester is gone.
  const int next = forum.harvests() + 1;
  forum.holdFrom(next);
  ASSERT_TRUE(forum.waitForHarvest(next));
  ASSERT_TRUE(eventually([&] { return !sharedPublication().empty(); })) << logs();
  const std::string shown = sharedPublication();
  ASSERT_EQ(kill(replicas[killed]->pid(), SIGKILL), 0);
  replicas[killed]->waitForExit();
  replicas[killed].reset();

  // One harvest, by the new harvester, and then none until the board has resumed.
  forum.holdFrom(next + 2);
  ASSERT_TRUE(eventually([&] { return harvesters().size() == 1; })) << logs();
  ASSERT_TRUE(eventually([&] {
    const std::string now = sharedPublication();
    return !now.empty() && now != shown;
  })) << logs();
  const std::string latest = sharedPublication();

  // A board that showed the publication before reconnects, through nginx and
  // to each replica left: the change, never a reset.
  const FirstEvent throughNginx = firstEvent(nginxPort, shown);
  EXPECT_EQ(throughNginx.name, "publication") << throughNginx.text;
  EXPECT_EQ(throughNginx.id, latest) << throughNginx.text;
  EXPECT_NE(throughNginx.text.find("\"previous\":\"" + shown + "\""), std::string::npos)
      << throughNginx.text;
  for (std::size_t i = 0; i < kReplicas; ++i) {
    if (!replicas[i]) continue;
    const FirstEvent direct = firstEvent(ports[i], shown);
    EXPECT_EQ(direct.name, "publication") << i << ": " << direct.text;
    EXPECT_EQ(direct.id, latest);
  }
  forum.holdFrom(INT_MAX);
}

TEST_F(FleetOnPostgres, WithoutTheStoreEachHarvestsAloneAndOneHarvesterIsChosenWhenItIsBack) {
  ASSERT_TRUE(eventually([&] { return !sharedPublication().empty(); })) << logs();
  const std::string before = get(ports[0], "/api/v1/topics").body;
  server->stop();

  // Served all along: the last publication, then each one's own.
  for (std::size_t i = 0; i < kReplicas; ++i) {
    EXPECT_EQ(get(ports[i], "/api/v1/topics").status, 200) << i;
  }
  ASSERT_TRUE(eventually([&] { return withRole("alone").size() == kReplicas; })) << logs();
  for (std::size_t i = 0; i < kReplicas; ++i) {
    EXPECT_TRUE(replicas[i]->waitForLog("harvesting alone")) << replicas[i]->log();
  }
  const int aloneFrom = forum.harvests();
  ASSERT_TRUE(
      eventually([&] { return forum.harvests() >= aloneFrom + static_cast<int>(kReplicas); }));
  for (std::size_t i = 0; i < kReplicas; ++i) {
    const RawResponse list = get(ports[i], "/api/v1/topics");
    EXPECT_EQ(list.status, 200) << i;
    EXPECT_NE(list.body, "null") << i;
  }

  server->start();
  ASSERT_TRUE(eventually([&] {
    return harvesters().size() == 1 && withRole("follower").size() == kReplicas - 1;
  })) << logs();
  for (std::size_t i = 0; i < kReplicas; ++i) {
    EXPECT_TRUE(replicas[i]->waitForLog("stops harvesting alone")) << replicas[i]->log();
  }
  // And they share its publications again.
  ASSERT_TRUE(eventually([&] { return !sharedPublication().empty(); })) << logs();
  EXPECT_NE(get(ports[0], "/api/v1/topics").body, before);
}

}  // namespace
