// The store through the real binary: what a restart keeps, what a kill in
// the middle of a write costs, how each store that cannot be opened ends
// start-up, and the list going on while the store is out and the archive
// catching up after it. The fake forum's votes change at every harvest, so
// that the archive's series tells which harvest each of its rows came from.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "eventually.hpp"
#include "platform/store/database.hpp"
#include "postgres.hpp"
#include "scratch_dir.hpp"
#include "service.hpp"
#include "upstream.hpp"

extern char** environ;

namespace json = boost::json;
using testing_support::Postgres;
using testing_support::PostgresEnvironment;
using testing_support::Reply;
using testing_support::ScratchDir;
using testing_support::ServiceOnPort;
using testing_support::Upstream;
using testing_support::UpstreamRequest;
using namespace std::chrono_literals;

namespace {

const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

constexpr auto kWait = 60s;  // a hang guard, never a measure

std::string listingTarget(int page) {
  return "/api/topics?forum_id=9&per_page=40&page=" + std::to_string(page);
}

json::object topic(std::int64_t id, const std::string& title, std::int64_t up,
                   std::int64_t down = 0) {
  return {{"topic_id", id},
          {"forum_id", 9},
          {"title", title},
          {"post_time", "2026-12-30T08:00:00Z"},
          {"total_views", 10 * up},
          {"votes", {{"total_up", up}, {"total_down", down}}},
          {"offer",
           {{"dealer_name", "Northwind"},
            {"url", "https://shop.example.com/p/" + std::to_string(id)}}}};
}

// The fake forum and its rules document. Each harvest (a request for the
// first listing page) is numbered from 1 and listed by `page`; a harvest
// from holdFrom() on is answered only once holdFrom() has moved past it, so
// that the service waits in that fetch with every publication before it made.
class Forum {
 public:
  using Page = std::function<json::array(int harvest)>;

  explicit Forum(Page page) : page_(std::move(page)) {
    forum_.on(listingTarget(1), [this](const UpstreamRequest&) {
      int harvest = 0;
      {
        std::unique_lock lock(mutex_);
        harvest = ++harvests_;
        changed_.notify_all();
        changed_.wait_for(lock, kWait, [&] { return harvest < holdFrom_; });
      }
      return Reply::text(json::serialize(json::object{{"topics", page_(harvest)}}));
    });
    for (int page = 2; page <= 5; ++page) forum_.on(listingTarget(page), Reply::text("{}"));
    rules_.on("/redirects.json", Reply::text("[]"));
  }
  ~Forum() { holdFrom(INT_MAX); }

  ServiceOnPort::Options options(const std::string& databaseUrl, int pauseMs) const {
    ServiceOnPort::Options options;
    options.env = {{"FORUM_API_URL", forum_.url("")},
                   {"REDIRECT_RULES_URL", rules_.url("/redirects.json")},
                   {"DATABASE_URL", databaseUrl},
                   {"DEALFEED_TEST_PAUSE_MS", std::to_string(pauseMs)}};
    options.testKnobs = true;
    return options;
  }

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

 private:
  Page page_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int harvests_ = 0;
  int holdFrom_ = INT_MAX;
  Upstream forum_;
  Upstream rules_;
};

// Until `done` holds; false when the guard passed first.
using testing_support::eventually;  // bounded at 60 s, as kWait is

// /archive/topics/{id} as the service shows it now; nullopt while it answers otherwise.
std::optional<json::object> archived(ServiceOnPort& service, std::int64_t id) {
  const auto r = service.get("/archive/topics/" + std::to_string(id));
  if (r.status != 200) return std::nullopt;
  return json::parse(r.body).as_object();
}

std::vector<std::int64_t> seriesScores(const json::object& topic) {
  std::vector<std::int64_t> scores;
  for (const auto& row : topic.at("series").as_array()) {
    scores.push_back(row.at("score").to_number<std::int64_t>());
  }
  return scores;
}

// Milliseconds since the epoch of an archive time ("2026-12-31T08:00:00Z",
// or with ".123" before the Z).
std::int64_t millisOf(std::string_view text) {
  const auto number = [&](std::size_t at, std::size_t digits) {
    return std::stoi(std::string(text.substr(at, digits)));
  };
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(number(5, 2)),
                                         std::chrono::day(number(8, 2))};
  auto at = std::chrono::sys_days(date) + std::chrono::hours(number(11, 2)) +
            std::chrono::minutes(number(14, 2)) + std::chrono::seconds(number(17, 2));
  std::chrono::milliseconds fraction{text[19] == '.' ? number(20, 3) : 0};
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch() + fraction)
      .count();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// PRAGMA integrity_check's rows, on a connection of the test's own.
std::string integrity(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out = std::string("cannot open: ") + sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return out;
  }
  sqlite3_busy_timeout(db, 10000);
  char* error = nullptr;
  const auto collect = [](void* text, int, char** values, char**) {
    auto& rows = *static_cast<std::string*>(text);
    if (!rows.empty()) rows += '\n';
    rows += values[0] != nullptr ? values[0] : "NULL";
    return 0;
  };
  if (sqlite3_exec(db, "PRAGMA integrity_check", collect, &out, &error) != SQLITE_OK) {
    out += std::string("failed: ") + (error != nullptr ? error : sqlite3_errmsg(db));
  }
  sqlite3_free(error);
  sqlite3_close_v2(db);
  return out;
}

// A restart on the same file: the series from before is there, and the first
// publications after it have the score_per_hour that an unbroken run would
// have. That rate compares a topic's score with its oldest sample of the last
// hour, which is the first publication's; after the restart that sample can
// only come from the archive, so it is checked against the archive's series,
// exact but for the archive's millisecond times. The votes grow by 1,000 a
// harvest before the restart and by 1 after it, so a rate measured from the
// samples after the restart alone would be far off.
TEST(StoreRestart, KeepsTheSeriesAndScorePerHour) {
  ScratchDir dir;
  const std::string url = "sqlite://" + dir.path("deals.db");
  std::atomic<int> restartAfter{INT_MAX};
  Forum forum([&](int harvest) {
    const int before = std::min(harvest, restartAfter.load());
    return json::array{topic(1, "Standing desk", 1000 * before + (harvest - before)),
                       topic(2, "Desk mat", 3, 1)};
  });

  json::object kept;
  {
    ServiceOnPort first(forum.options(url, 300));
    ASSERT_TRUE(eventually([&] {
      const auto shown = archived(first, 1);
      if (shown && shown->at("series").as_array().size() >= 3) kept = *shown;
      return !kept.empty();
    })) << first.log();
    restartAfter = forum.harvests();
    kill(first.pid(), SIGTERM);
    ASSERT_TRUE(first.waitForExit().has_value());
  }

  ServiceOnPort service(forum.options(url, 300));
  ASSERT_TRUE(service.listening()) << service.log();
  std::optional<json::object> deal;
  ASSERT_TRUE(eventually([&] {
    const auto r = service.get("/feeds/deals.json");
    if (r.status != 200) return false;
    const json::value feed = json::parse(r.body);
    for (const auto& item : feed.at("items").as_array()) {
      if (item.at("_deal").at("topic_id") == 1) deal = item.at("_deal").as_object();
    }
    return deal.has_value();
  })) << service.log();
  const std::int64_t score = deal->at("score").to_number<std::int64_t>();
  ASSERT_GT(score, 1000 * restartAfter.load()) << "a harvest from before the restart";

  // The feed's publication, once the archive has it too.
  json::object now;
  ASSERT_TRUE(eventually([&] {
    const auto shown = archived(service, 1);
    if (!shown) return false;
    const auto scores = seriesScores(*shown);
    if (std::find(scores.begin(), scores.end(), score) == scores.end()) return false;
    now = *shown;
    return true;
  })) << service.log();
  const json::array& before = kept.at("series").as_array();
  const json::array& after = now.at("series").as_array();
  ASSERT_GE(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()))
      << json::serialize(before) << "\n"
      << json::serialize(after);
  EXPECT_EQ(now.at("first_seen"), kept.at("first_seen"));

  const json::value& oldest = after.front();
  const std::int64_t oldestAt = millisOf(oldest.at("at").as_string());
  std::int64_t at = 0;
  for (const auto& row : after) {
    if (row.at("score") == score) at = millisOf(row.at("at").as_string());
  }
  // The publication's own time lies within the millisecond the archive gives;
  // the feed rounds to hundredths.
  const double gained = static_cast<double>(score - oldest.at("score").to_number<std::int64_t>());
  const double fastest = gained * 3.6e6 / static_cast<double>(at - oldestAt);
  const double slowest = gained * 3.6e6 / static_cast<double>(at + 1 - oldestAt);
  const double shown = deal->at("score_per_hour").to_number<double>();
  EXPECT_GE(shown, slowest - 0.005) << json::serialize(*deal) << "\n" << json::serialize(now);
  EXPECT_LE(shown, fastest + 0.005) << json::serialize(*deal) << "\n" << json::serialize(now);
  EXPECT_FALSE(service.sanitizerReported()) << service.log();
}

// SIGKILL at a random moment after a publication, when the archive's writer
// may be anywhere in its transaction, several times over on one file. The
// service is killed while it waits in harvest H's first fetch, so H - 1 was
// its last publication; after each kill the next start is held in its first
// fetch, its store opened and nothing new written, and shows what the kill
// left: a sound file, every publication but perhaps the last, and the last
// one kept whole. Every topic's votes change at every harvest, so that each
// write touches all 200 topics and takes a while.
TEST(StoreCrash, AKillMidWriteCostsAtMostTheLastPublication) {
  ScratchDir dir;
  const std::string url = "sqlite://" + dir.path("deals.db");
  const std::string padding(2000, 'x');
  constexpr int kTopics = 200;
  Forum forum([&](int harvest) {
    json::array topics;
    for (int id = 1; id <= kTopics; ++id) {
      topics.push_back(topic(id, "Deal " + std::to_string(id) + " " + padding, harvest + id - 1));
    }
    return topics;
  });

  std::mt19937 random(std::random_device{}());
  // The harvests the archive holds, as topic 1's series (its score is the harvest's number) tells.
  std::vector<std::int64_t> kept;
  forum.holdFrom(1);
  auto service = std::make_unique<ServiceOnPort>(forum.options(url, 1));
  ASSERT_TRUE(forum.waitForHarvest(1)) << service->log();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int first = forum.harvests();  // held until now
    const int held = first + 2 + static_cast<int>(random() % 4);
    forum.holdFrom(held);
    ASSERT_TRUE(forum.waitForHarvest(held)) << service->log();
    // The writer may trail the cycles where the machine is slow (a sanitizer
    // on two CPUs): the kill must find at most the last publication unwritten.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      const auto shown = archived(*service, 1);
      const auto scores = shown ? seriesScores(*shown) : std::vector<std::int64_t>{};
      if (!scores.empty() && scores.back() >= held - 2) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 12000));
    kill(service->pid(), SIGKILL);
    ASSERT_TRUE(service->waitForExit().has_value());
    EXPECT_FALSE(service->sanitizerReported()) << service->log();

    forum.holdFrom(held + 1);
    service = std::make_unique<ServiceOnPort>(forum.options(url, 1));
    ASSERT_TRUE(forum.waitForHarvest(held + 1)) << service->log();
    ASSERT_TRUE(service->listening()) << service->log();
    EXPECT_EQ(integrity(dir.path("deals.db")), "ok");
    const auto shown = archived(*service, 1);
    ASSERT_TRUE(shown.has_value()) << service->log();
    const std::vector<std::int64_t> series = seriesScores(*shown);
    // Published: first .. held - 1; the last of them may be missing, nothing else.
    for (int harvest = first; harvest < held - 1; ++harvest) kept.push_back(harvest);
    if (series.back() == held - 1) kept.push_back(held - 1);
    EXPECT_EQ(series, kept) << json::serialize(*shown);
    // The last publication kept is whole: the topic's last sight (the
    // archive's latest publication) is its last series row, and every topic
    // shows that harvest's votes.
    EXPECT_EQ(shown->at("last_seen"), shown->at("series").as_array().back().at("at"));
    std::string cursor;
    int seen = 0;
    for (int page = 0; page < 3 && (page == 0 || !cursor.empty()); ++page) {
      const auto r =
          service->get("/archive/topics?limit=100" + (cursor.empty() ? "" : "&cursor=" + cursor));
      ASSERT_EQ(r.status, 200) << r.body;
      const json::value body = json::parse(r.body);
      for (const auto& t : body.at("topics").as_array()) {
        const auto id = t.at("topic_id").to_number<std::int64_t>();
        EXPECT_EQ(t.at("score").to_number<std::int64_t>(), series.back() + id - 1)
            << "topic " << id;
        ++seen;
      }
      cursor =
          body.at("next_cursor").is_string() ? std::string(body.at("next_cursor").as_string()) : "";
    }
    EXPECT_EQ(seen, kTopics);
  }

  // Writes go on on the same file.
  forum.holdFrom(INT_MAX);
  const std::int64_t last = kept.back();
  ASSERT_TRUE(eventually([&] {
    const auto shown = archived(*service, 1);
    return shown && seriesScores(*shown).back() > last;
  })) << service->log();
  EXPECT_FALSE(service->sanitizerReported()) << service->log();
}

// How a run that ended by itself went.
struct Ended {
  std::optional<int> status;
  std::string log;
  std::string skipped;  // why it could not run as wanted
};

const uid_t kNobody = 65534;

// The installed build run as the user nobody, whom file permissions bind
// (they do not bind root), from the root folder; until it ends.
Ended runAsNobody(const ServiceOnPort::Env& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!env.contains(std::string(entry.substr(0, entry.find('='))))) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const char* binary = STORE_TEST_INSTALLED_BINARY;
  char* argv[] = {const_cast<char*>(binary), nullptr};

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {std::nullopt, "", "pipe2 failed"};
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(ends[1], STDERR_FILENO);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(125);
    if (chdir("/") != 0) _exit(126);
    execve(binary, argv, envp.data());
    _exit(127);
  }
  close(ends[1]);
  Ended ended;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (pollfd p{ends[0], POLLIN, 0}; std::chrono::steady_clock::now() < deadline;) {
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    ended.log.append(buffer, static_cast<std::size_t>(n));
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);  // still running: a silent run
      waitpid(child, &status, 0);
      return ended;
    }
    std::this_thread::sleep_for(10ms);
  }
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (ended.status == 125) ended.skipped = "cannot become nobody";
  if (ended.status == 127) ended.skipped = std::string("nobody cannot run ") + binary;
  return ended;
}

struct StartUpFailure {
  const char* name;
  // Makes what the address names in `dir`; the address, and how the log must name it.
  std::function<std::pair<std::string, std::string>(const ScratchDir& dir, Postgres* server)> store;
  const char* cause;
  bool unprivileged = false;  // root would open it anyway
};

std::pair<std::string, std::string> sqliteFile(const std::string& path) {
  return {"sqlite://" + path, "sqlite://" + path};
}

// A table of the archive's schema saying it is at `version`.
void setSchemaVersion(const std::string& url, int version) {
  const auto address = std::get<platform::store::Address>(platform::store::parseAddress(url));
  platform::store::open(address)->executeScript(
      "CREATE TABLE archive_schema (version INTEGER NOT NULL); INSERT INTO archive_schema VALUES "
      "(" +
      std::to_string(version) + ")");
}

const std::string kSecretUrl = std::string(Postgres::kPasswordUser) + ":open%20sesame%2F42@";
const std::string kRedactedUrl = std::string(Postgres::kPasswordUser) + ":***@";

const StartUpFailure kFailures[] = {
    {"a directory",
     [](const ScratchDir& dir, Postgres*) {
       std::filesystem::create_directory(dir.path("deals.db"));
       return sqliteFile(dir.path("deals.db"));
     },
     "is a directory"},
    {"a file that cannot be written",
     [](const ScratchDir& dir, Postgres*) {
       const std::string path = dir.path("deals.db");
       sqlite3* db = nullptr;
       sqlite3_open(path.c_str(), &db);
       sqlite3_exec(db, "CREATE TABLE kept (x INTEGER)", nullptr, nullptr, nullptr);
       sqlite3_close(db);
       chmod(path.c_str(), 0444);
       chmod(dir.path("").c_str(), 0755);  // nobody may reach the file
       return sqliteFile(path);
     },
     "attempt to write a readonly database", true},
    {"a file of random bytes",
     [](const ScratchDir& dir, Postgres*) {
       std::mt19937 bytes(7);
       std::string junk(8192, '\0');
       for (char& c : junk) c = static_cast<char>(bytes());
       return sqliteFile(dir.write("deals.db", junk));
     },
     "file is not a database"},
    {"a SQLite schema newer than the build",
     [](const ScratchDir& dir, Postgres*) {
       const auto names = sqliteFile(dir.path("deals.db"));
       setSchemaVersion(names.first, 99);
       return names;
     },
     "schema version 99 is newer than this build knows"},
    {"a PostgreSQL that refuses",
     [](const ScratchDir&, Postgres*) {
       const std::string at = "127.0.0.1:" + std::to_string(testing_support::freePort()) + "/deals";
       return std::pair{"postgresql://" + kSecretUrl + at, "postgresql://" + kRedactedUrl + at};
     },
     "Connection refused"},
};

const StartUpFailure kServerFailures[] = {
    {"a PostgreSQL schema newer than the build",
     [](const ScratchDir&, Postgres* server) {
       const std::string database = server->createDatabase();
       const std::string url = server->url(Postgres::kPasswordUser, Postgres::kPassword, database);
       setSchemaVersion(url, 99);
       return std::pair{url, "postgresql://" + kRedactedUrl +
                                 "127.0.0.1:" + std::to_string(server->port()) + "/" + database};
     },
     "schema version 99 is newer than this build knows"},
};

// Exit status 1 and one line, the ERR that names the address without its
// password and the cause: never a crash, never a run without the store.
void expectStartUpFails(const StartUpFailure& c, Postgres* server) {
  SCOPED_TRACE(c.name);
  ScratchDir dir;
  const auto [url, redacted] = c.store(dir, server);
  Ended ended;
  if (c.unprivileged && geteuid() == 0) {
    ended = runAsNobody({{"DATABASE_URL", url},
                         {"NO_COLOR", "1"},
                         {"HTTP_PORT", std::to_string(testing_support::freePort())},
                         {"FORUM_API_URL", "http://127.0.0.1:1"},
                         {"REDIRECT_RULES_URL", "http://127.0.0.1:1/redirects.json"}});
    if (!ended.skipped.empty()) {
      std::cout << "skipped " << c.name << ": " << ended.skipped << "\n";
      return;
    }
  } else {
    ServiceOnPort service({{{"DATABASE_URL", url}}, std::nullopt});
    ended.status = service.waitForExit();
    ended.log = service.log();
  }
  ASSERT_EQ(ended.status, std::optional<int>(1)) << ended.log;
  const std::string& log = ended.log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  const std::string head = " ERR could not open the store: " + redacted + ": ";
  const auto at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(c.cause, at + head.size()), std::string::npos) << log;
  EXPECT_EQ(log.find("sesame"), std::string::npos) << log;
}

TEST(StoreStartUp, EachStoreThatCannotBeOpenedEndsItWithOneLine) {
  for (const StartUpFailure& c : kFailures) expectStartUpFails(c, nullptr);
}

TEST(StoreStartUp, APostgresSchemaNewerThanTheBuildEndsItWithOneLine) {
  std::string why;
  Postgres* server = PostgresEnvironment::server(&why);
  if (server == nullptr) GTEST_SKIP() << why;
  for (const StartUpFailure& c : kServerFailures) expectStartUpFails(c, server);
}

// Requests for the list, one after another on a thread of their own, until stopped.
class ListLoad {
 public:
  explicit ListLoad(std::uint16_t port)
      : thread_([this, port] {
          while (!stopping_) {
            const auto r = testing_support::requestOnce(port, "GET /api/v1/topics");
            {
              std::lock_guard lock(mutex_);
              if (r.status == 200) {
                ++answered_;
              } else {
                others_.push_back(r.status);
              }
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~ListLoad() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  std::vector<int> others() {
    std::lock_guard lock(mutex_);
    return others_;
  }

 private:
  std::mutex mutex_;
  int answered_ = 0;
  std::vector<int> others_;  // statuses other than 200; 0 for none
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// dealfeed_store_writes_total{outcome="failed"} on /metrics.
double failedWrites(ServiceOnPort& service) {
  const std::string series = "\ndealfeed_store_writes_total{outcome=\"failed\"} ";
  const std::string text = service.get("/metrics").body;
  const auto at = text.find(series);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size()));
}

// `count` requests for `target` at once, each on a connection of its own; their statuses.
std::vector<int> atOnce(ServiceOnPort& service, const std::string& target, int count) {
  std::vector<int> statuses(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  for (auto& status : statuses) {
    threads.emplace_back([&service, &target, &status] { status = service.get(target).status; });
  }
  for (std::thread& t : threads) t.join();
  return statuses;
}

// A store that stops taking writes for a while.
class Outage {
 public:
  virtual ~Outage() = default;
  virtual std::string url() const = 0;
  virtual void begin(pid_t service) = 0;
  virtual void end(pid_t service) = 0;
};

// SQLite on a disk of the test's own that fills up: a tmpfs whose free space
// a file takes, where mounting works (root); else the service's file size
// limit lowered to what its log of writes holds (SIGXFSZ ignored here before
// the service starts, which it inherits), which fails the same writes.
class FullDisk final : public Outage {
 public:
  FullDisk() : disk_(dir_.path("disk")) {
    std::filesystem::create_directory(disk_);
    mounted_ = geteuid() == 0 && mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=16m") == 0;
    if (!mounted_) previous_ = signal(SIGXFSZ, SIG_IGN);
  }
  ~FullDisk() override {
    if (mounted_) {
      umount2(disk_.c_str(), MNT_DETACH);
    } else {
      signal(SIGXFSZ, previous_);
    }
  }
  std::string url() const override { return "sqlite://" + disk_ + "/deals.db"; }
  void begin(pid_t service) override {
    if (!mounted_) {
      const rlim_t written = std::filesystem::file_size(disk_ + "/deals.db-wal");
      prlimit(service, RLIMIT_FSIZE, nullptr, &saved_);
      const rlimit lower{std::max<rlim_t>(written, 1), saved_.rlim_max};
      ASSERT_EQ(prlimit(service, RLIMIT_FSIZE, &lower, nullptr), 0) << std::strerror(errno);
      return;
    }
    const int fd = open((disk_ + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 16, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    close(fd);
  }
  void end(pid_t service) override {
    if (mounted_) {
      std::filesystem::remove(disk_ + "/filler");
    } else {
      ASSERT_EQ(prlimit(service, RLIMIT_FSIZE, &saved_, nullptr), 0) << std::strerror(errno);
    }
  }

 private:
  ScratchDir dir_;
  std::string disk_;
  bool mounted_ = false;
  sighandler_t previous_ = SIG_DFL;
  rlimit saved_{};
};

// PostgreSQL stopped and started again.
class StoppedServer final : public Outage {
 public:
  explicit StoppedServer(Postgres& server)
      : server_(server),
        url_(server.url(Postgres::kPasswordUser, Postgres::kPassword, server.createDatabase())) {}
  ~StoppedServer() override {
    if (!server_.running()) server_.start();
  }
  std::string url() const override { return url_; }
  void begin(pid_t) override { server_.stop(); }
  void end(pid_t) override { server_.start(); }

 private:
  Postgres& server_;
  std::string url_;
};

class StoreOutage : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Engines, StoreOutage, ::testing::Values("Sqlite", "Postgres"),
                         [](const auto& info) { return info.param; });

// While the store takes no writes the list answers every request, the store's
// failure and its return are told once each, and afterwards the archive
// holds every publication made meanwhile and the ones after. Each harvest
// lists ten topics of its own with long titles, so that every write needs
// room that a full disk does not have.
TEST_P(StoreOutage, TheListGoesOnAndTheArchiveCatchesUp) {
  std::unique_ptr<Outage> outage;
  if (GetParam() == "Sqlite") {
    outage = std::make_unique<FullDisk>();
  } else {
    std::string why;
    Postgres* server = PostgresEnvironment::server(&why);
    if (server == nullptr) GTEST_SKIP() << why;
    outage = std::make_unique<StoppedServer>(*server);
  }
  const std::string padding(2000, 'x');
  const auto idOf = [](int harvest, int i) { return 1000 * harvest + i; };
  Forum forum([&](int harvest) {
    json::array topics{topic(1, "Standing desk", harvest)};
    for (int i = 1; i <= 10; ++i) {
      topics.push_back(topic(idOf(harvest, i), "Lamp " + padding, i));
    }
    return topics;
  });
  ServiceOnPort service(forum.options(outage->url(), 200));
  ASSERT_TRUE(service.listening()) << service.log();
  ListLoad load(service.port());
  ASSERT_TRUE(eventually([&] { return archived(service, idOf(2, 1)).has_value(); }))
      << service.log();
  // Every reader of the archive has a connection of its own now.
  const std::vector<int> answered(16, 200);
  EXPECT_EQ(atOnce(service, "/archive/topics?limit=1", 16), answered);

  outage->begin(service.pid());
  if (HasFatalFailure()) return;
  const int down = forum.harvests();
  ASSERT_TRUE(service.waitForLog("WRN store unavailable: ")) << service.log();
  // Retried, and failed again, while publications went on.
  ASSERT_TRUE(eventually([&] { return failedWrites(service) >= 2; })) << service.log();
  ASSERT_TRUE(forum.waitForHarvest(down + 3)) << service.log();
  outage->end(service.pid());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(service.waitForLog("WRN store available again")) << service.log();
  // Once the store is back, so is the archive: no reader answers from a
  // connection the outage broke.
  EXPECT_EQ(atOnce(service, "/archive/topics?limit=1", 16), answered) << service.log();
  const int back = forum.harvests();
  ASSERT_TRUE(eventually([&] { return archived(service, idOf(back + 1, 1)).has_value(); }))
      << service.log();
  load.stop();

  // Written in order: all that was published before the one just found is there.
  for (int harvest = down + 1; harvest < back; ++harvest) {
    EXPECT_TRUE(archived(service, idOf(harvest, 1)).has_value()) << "harvest " << harvest;
  }
  EXPECT_GT(load.answered(), 0);
  EXPECT_EQ(load.others(), std::vector<int>{});
  const std::string& log = service.log();
  EXPECT_EQ(occurrences(log, "store unavailable"), 1u) << log;
  EXPECT_EQ(occurrences(log, "store available again"), 1u) << log;
  EXPECT_EQ(log.find("sesame"), std::string::npos) << log;
  EXPECT_FALSE(service.sanitizerReported()) << log;
}

}  // namespace
