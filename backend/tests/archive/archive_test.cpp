// The archive against both engines: SQLite in a scratch folder, PostgreSQL
// from the tests' own server. Publications go through a real Publications
// on a test clock; answers are read through the archive's routes.

#include "archive/archive.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "archive/query.hpp"
#include "archive/storage.hpp"
#include "capture.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "platform/http/negotiate.hpp"
#include "postgres.hpp"
#include "scratch_dir.hpp"
#include "test_clock.hpp"

namespace http = platform::http;
namespace json = boost::json;
namespace store = platform::store;
using dealfeed::Archive;
using dealfeed::Topic;
using namespace std::chrono_literals;

namespace {

// The tests rely on this policy where they expect * in Access-Control-Allow-Origin, on errors as
// well as on answers.
http::CorsPolicy anyOrigin() {
  http::CorsPolicy policy;
  policy.anyOrigin = true;
  return policy;
}

// Registered while the program's globals are set up, which is before the tests run. GoogleTest
// takes ownership of the environment, so nothing here deletes it.
const auto* const kPostgres =
    ::testing::AddGlobalTestEnvironment(new testing_support::PostgresEnvironment);

using TimePoint = std::chrono::system_clock::time_point;
// 08:00 UTC on the last day of 2026. The times written out in the tests are counted from it, as
// are the post times an hour earlier in topic(), so moving it means changing them all.
const TimePoint kT0 = std::chrono::sys_days(std::chrono::year(2026) / 12 / 31) + 8h;
constexpr auto kWait = 60s;  // a hang guard

// The votes are the score up and none down, so up minus down agrees with Score. A test that
// changes one of them later has to change the other too.
Topic topic(std::uint64_t id, std::string title, std::int64_t score, std::string dealer = "Shop") {
  Topic t;
  t.TopicID = id;
  t.ForumID = 9;
  t.Title = std::move(title);
  t.Views = 100;
  t.Replies = 1;
  t.WebPath = "/topics/" + std::to_string(id);
  t.PostTime = "2026-12-31T07:00:00Z";
  t.LastPostTime = "2026-12-31T07:30:00Z";
  t.Votes = {score, 0};
  t.Offer = {std::move(dealer), "https://shop.example.org/p/" + std::to_string(id)};
  t.Score = score;
  return t;
}

// A clock the test moves, read from the archive's threads too.
class MovedClock {
 public:
  // Both hooks capture this, so the object has to stay where it was made. The values are atomic
  // because the test changes them while the archive's threads may be reading.
  MovedClock() {
    clock.wall = [this] { return TimePoint(std::chrono::milliseconds(wall_.load())); };
    clock.steady = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_.load()));
    };
  }
  // Moves the wall clock alone. The steady clock stands still until advanceSteady(), so a test
  // decides separately what time a publication carries and when retention falls due.
  void set(TimePoint at) { wall_ = dealfeed::toMillis(at); }
  void advanceSteady(std::chrono::milliseconds by) { steady_ += by.count(); }

  testing_support::TestClock clock;

 private:
  std::atomic<std::int64_t> wall_{dealfeed::toMillis(kT0)};
  std::atomic<std::int64_t> steady_{1'000'000'000};
};

// A store of each engine, new for each test.
class StoreUnderTest {
 public:
  // Without a PostgreSQL server the constructor returns early, leaving the reason in unavailable_
  // and address_ unset. A caller must look at unavailable() before it uses the address.
  explicit StoreUnderTest(store::Engine engine) : engine_(engine) {
    if (engine == store::Engine::Sqlite) {
      url_ = "sqlite://" + dir_.path("archive.db");
    } else {
      server_ = testing_support::PostgresEnvironment::server(&unavailable_);
      if (server_ == nullptr) return;
      // The server is shared by the tests, so a database created for this object is what keeps
      // their rows apart.
      url_ = server_->url(testing_support::Postgres::kPasswordUser,
                          testing_support::Postgres::kPassword, server_->createDatabase());
    }
    // std::get throws if the url did not parse, which ends the test here rather than at the first
    // query.
    address_ = std::get<store::Address>(store::parseAddress(url_));
  }
  const std::string& unavailable() const { return unavailable_; }
  const store::Address& address() const { return address_; }
  store::Engine engine() const { return engine_; }
  testing_support::Postgres* server() const { return server_; }
  const testing_support::ScratchDir& dir() const { return dir_; }

 private:
  store::Engine engine_;
  testing_support::ScratchDir dir_;
  testing_support::Postgres* server_ = nullptr;
  std::string unavailable_, url_;
  store::Address address_;
};

// Writes that extend a file past `limit` bytes fail while it lives (EFBIG,
// SIGXFSZ ignored): a disk that is full for this process, root or not.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, not for the store's files alone. SIGXFSZ would end the
  // process by default; ignored, it lets the write return an error that the store can report.
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    // Starts from the saved limits so that the hard one stays as it was. A process without
    // privileges could not raise that again, and lift() would fail.
    rlimit lower = saved_;
    lower.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() { lift(); }
  // May be called early by a test and then again by the destructor; the second call does nothing.
  // The limit goes back before the signal handler, so no write meets the low limit with the
  // default action in place.
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
  bool lifted_ = false;
};

// GoogleTest takes letters, digits and underscores in these names, and they have to differ between
// parameters.
std::string engineName(const ::testing::TestParamInfo<store::Engine>& info) {
  return info.param == store::Engine::Sqlite ? "Sqlite" : "Postgres";
}

class ArchiveTest : public ::testing::TestWithParam<store::Engine> {
 public:
  void SetUp() override {
    storeUnderTest_ = std::make_unique<StoreUnderTest>(GetParam());
    // A skipped test does not reach open(), so archive, mux and publications stay null. TearDown()
    // still runs and has to cope with that.
    if (!storeUnderTest_->unavailable().empty()) {
      GTEST_SKIP() << "no PostgreSQL here: " << storeUnderTest_->unavailable();
    }
    open();
  }
  void TearDown() override {
    // The archive goes first, so that its work on the store has ended before the server is
    // touched. Starting a stopped server again matters when a test fails between stop() and
    // start(): the tests after it share that server.
    archive.reset();
    if (server() != nullptr && !server()->running()) server()->start();
  }

  // Reads historyDays and maxQueued at the moment of the call. A test that changes them has to
  // call open() again before the archive sees the new values. The short retry times keep the
  // failure tests quick.
  Archive::Inputs inputs() {
    Archive::Inputs in{.publications = *publications, .address = storeUnderTest_->address()};
    in.historyDays = historyDays;
    in.clock = &clock.clock;
    in.metrics = &metrics;
    in.maxQueued = maxQueued;
    in.firstRetry = 10ms;
    in.longestRetry = 100ms;
    return in;
  }
  // A new process, as far as the archive can tell: new publications, a new archive.
  void open() {
    // The old archive is destroyed before the publications it was given are replaced. The store,
    // the clock and the metrics carry over, so what the new archive knows of the past comes from
    // the store.
    archive.reset();
    mux = std::make_unique<http::ServeMux>();
    publications = std::make_unique<dealfeed::Publications>(
        dealfeed::Publications::Options{.clock = &clock.clock});
    archive = std::make_unique<Archive>(inputs());
    archive->registerOn(*mux, cors);
  }

  // The clock is set before publishing so that the publication carries the time at. Waiting for
  // the queue to drain means that a read right after this call finds the publication written.
  std::shared_ptr<const dealfeed::Publication> publish(std::vector<Topic> topics, TimePoint at) {
    clock.set(at);
    auto published = publications->publish(std::move(topics));
    EXPECT_TRUE(archive->drain(kWait));
    return published;
  }

  http::Response get(const std::string& target, std::map<std::string, std::string> headers = {},
                     std::string method = "GET") {
    http::Request r;
    r.method = std::move(method);
    // Without a ? find() gives npos, and substr() then takes the whole target as path. The path is
    // not percent-decoded here, so targets have to be written with plain paths.
    const auto mark = target.find('?');
    r.rawPath = r.path = target.substr(0, mark);
    r.hasQuery = mark != std::string::npos;
    if (r.hasQuery) r.query = target.substr(mark + 1);
    for (auto& [name, value] : headers) r.addHeader(name, value);
    // The answer need not be there when serve() returns, so the sink is waited on.
    auto sink = std::make_shared<testing_support::AwaitedAnswer>();
    mux->serve(r, http::Responder(sink));
    return sink->wait();
  }
  // A failed request is recorded as a test failure and gives an empty object. A caller that goes
  // on to at() then gets an exception, which ends that test.
  json::value body(const std::string& target) {
    const http::Response r = get(target);
    EXPECT_EQ(r.status, 200u) << target << ": " << (r.body ? *r.body : "");
    if (r.status != 200 || !r.body) return json::object();
    return json::parse(*r.body);
  }
  // The topic ids of one page, in order.
  std::vector<std::int64_t> ids(const std::string& target) {
    std::vector<std::int64_t> out;
    const json::value page = body(target);
    if (!page.is_object() || !page.as_object().contains("topics")) return out;
    for (const auto& t : page.at("topics").as_array()) out.push_back(t.at("topic_id").as_int64());
    return out;
  }

  // Null for SQLite, and also before SetUp() has made the store, so callers check it before they
  // stop or start anything.
  testing_support::Postgres* server() const {
    return storeUnderTest_ ? storeUnderTest_->server() : nullptr;
  }
  store::Engine engine() const { return GetParam(); }

  MovedClock clock;
  platform::metrics::Registry metrics;
  http::CorsPolicy cors = anyOrigin();
  int historyDays = 90;
  std::size_t maxQueued = 16;
  std::unique_ptr<StoreUnderTest> storeUnderTest_;
  std::unique_ptr<dealfeed::Publications> publications;
  std::unique_ptr<http::ServeMux> mux;
  // Declared last and so destroyed first, while the publications, the metrics and the clock that
  // it uses still exist.
  std::unique_ptr<Archive> archive;
};

// Runs every TEST_P of this fixture once for each engine, so an expectation that holds for one
// engine alone needs a check of engine() in the test.
INSTANTIATE_TEST_SUITE_P(Engines, ArchiveTest,
                         ::testing::Values(store::Engine::Sqlite, store::Engine::Postgres),
                         engineName);

std::vector<std::string> seriesTimes(const json::value& details) {
  std::vector<std::string> times;
  for (const auto& row : details.at("series").as_array()) {
    times.emplace_back(row.at("at").as_string());
  }
  return times;
}

TEST_P(ArchiveTest, KeepsWhatEachPublicationShows) {
  // Four publications a minute apart, followed below by a fifth. Topic 1 stays throughout the four
  // with one change, topic 2 leaves and returns with a lower score, and topic 3 comes in with the
  // third.
  Topic a = topic(1, "Office chair", 10), b = topic(2, "Desk lamp", 5);
  publish({a, b}, kT0);
  a.Votes.Up = a.Score = 12;
  publish({a, b}, kT0 + 1min);  // a's votes moved, b's did not
  Topic c = topic(3, "Monitor arm", 1);
  publish({a, c}, kT0 + 2min);  // b left the list
  b.Score = b.Votes.Up = 3;
  b.Views = 140;
  publish({a, b, c}, kT0 + 3min);  // b back, lower than before

  const json::value first = body("/archive/topics/1");
  EXPECT_EQ(first.at("title"), "Office chair");
  EXPECT_EQ(first.at("score"), 12);
  EXPECT_EQ(first.at("Votes").at("total_up"), 12);
  EXPECT_EQ(first.at("first_seen"), "2026-12-31T08:00:00Z");
  EXPECT_EQ(first.at("last_seen"), "2026-12-31T08:03:00Z");
  EXPECT_TRUE(first.at("ended_at").is_null());
  EXPECT_EQ(first.at("peak_score"), 12);
  // A row is added when a topic's numbers change, not for each publication: topic 1 was listed
  // four times and has two rows. last_seen moves on without a row, here to 08:03.
  EXPECT_EQ(seriesTimes(first),
            (std::vector<std::string>{"2026-12-31T08:00:00Z", "2026-12-31T08:01:00Z"}));
  const json::value row = first.at("series").as_array()[1];
  EXPECT_EQ(row, json::parse(R"({"at":"2026-12-31T08:01:00Z","up":12,"down":0,"score":12,)"
                             R"("views":100,"replies":1})"));

  const json::value second = body("/archive/topics/2");
  EXPECT_EQ(second.at("first_seen"), "2026-12-31T08:00:00Z");
  EXPECT_EQ(second.at("last_seen"), "2026-12-31T08:03:00Z");
  EXPECT_TRUE(second.at("ended_at").is_null());  // listed again
  // The peak stays at 5 although the topic came back with 3, while score follows the latest
  // publication.
  EXPECT_EQ(second.at("peak_score"), 5);
  EXPECT_EQ(second.at("score"), 3);
  EXPECT_EQ(second.at("total_views"), 140);
  EXPECT_EQ(seriesTimes(second),
            (std::vector<std::string>{"2026-12-31T08:00:00Z", "2026-12-31T08:03:00Z"}));

  // Topics 1 and 2 both drop out here. ended_at is the time of the first publication without the
  // topic, a minute after last_seen, which is that of the last one with it.
  publish({c}, kT0 + 4min);
  const json::value gone = body("/archive/topics/2");
  EXPECT_EQ(gone.at("ended_at"), "2026-12-31T08:04:00Z");
  EXPECT_EQ(gone.at("last_seen"), "2026-12-31T08:03:00Z");
  // Topic 3 is still listed and so has no place in this order. The other two ended together, and
  // the higher id goes first.
  EXPECT_EQ(ids("/archive/topics?order=ended"), (std::vector<std::int64_t>{2, 1}));

  const http::Response missing = get("/archive/topics/99");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(*missing.body, R"({"error":"Topic not found"})");
}

TEST_P(ArchiveTest, FiltersAndOrders) {
  // Topic 10 is last seen at 08:00, 11 and 12 at 08:10, 13 and 14 at 08:20. Scores change on the
  // way, so the score order has to use 80 for topic 12 and not the 75 it began with.
  publish({topic(10, "Tom & Jerry <4K> box set", 114, "Bricks & Bytes"),
           topic(11, "Wireless headphones 🎧", 40, "Sound Shop"),
           topic(12, "4K monitor, 27 inch", 75, "bricks & BYTES")},
          kT0);
  publish({topic(11, "Wireless headphones 🎧", 50, "Sound Shop"),
           topic(12, "4K monitor, 27 inch", 80, "bricks & BYTES"),
           topic(13, "Café table — oak", -4, "Möbel Haus")},
          kT0 + 10min);
  publish({topic(13, "Café table — oak", -2, "Möbel Haus"), topic(14, "Jerrycan 20 l", 7, "Shop")},
          kT0 + 20min);
  using Ids = std::vector<std::int64_t>;
  // since and until both compare with last_seen and include their own instant. That is why
  // until=08:10 leaves out topic 13, first seen at 08:10 but last seen at 08:20, and why since and
  // until both at 08:00 leave topic 10. A dealer has to match as a whole name, without regard to
  // case, whereas q matches the beginnings of words.
  const struct {
    std::string query;
    Ids ids;
  } cases[] = {
      {"", {14, 13, 12, 11, 10}},  // first seen, newest first; a tie by the higher id
      {"order=score", {10, 12, 11, 14, 13}},
      {"order=ended", {12, 11, 10}},  // 10 ended at +10min; 11 and 12 at +20min
      {"q=jerry", {14, 10}},          // a word's prefix: "Jerrycan" too
      {"q=JERRY+box", {10}},
      {"q=tom%26jerry", {10}},  // one word of two terms
      {"q=erry", {}},           // prefixes, not inner parts of words
      {"q=4k", {12, 10}},
      {"q=bytes", {12, 10}},  // the dealer is searched too
      {"q=%F0%9F%8E%A7", {11}},
      {"q=caf%C3%A9", {13}},
      {"q=M%C3%96BEL", {13}},               // folded beyond ASCII
      {"q=%22box%22+OR+x", {}},             // query syntax is only ever text
      {"q=%27+%5C", {14, 13, 12, 11, 10}},  // words of no term select nothing out
      {"dealer=BRICKS+%26+bytes", {12, 10}},
      {"dealer=bricks", {}},
      {"dealer=m%C3%B6bel+haus", {13}},
      {"min_score=75", {12, 10}},
      {"min_score=-3", {14, 13, 12, 11, 10}},
      {"since=2026-12-31T08:10:00Z", {14, 13, 12, 11}},
      {"since=2026-12-31T08:10:00.001Z", {14, 13}},
      {"until=2026-12-31T08:10:00Z", {12, 11, 10}},
      {"since=2026-12-31T08:00:00Z&until=2026-12-31T08:00:00Z", {10}},
      {"q=4k&min_score=100&order=score", {10}},
      {"order=score&limit=2", {10, 12}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids("/archive/topics?" + c.query), c.ids) << c.query;
  }
  // Five topics are stored. A page of two leaves more to read and carries a cursor; a page of five
  // is full but is also the end, so its cursor is null.
  const json::value page = body("/archive/topics?limit=2");
  EXPECT_TRUE(page.at("next_cursor").is_string());
  EXPECT_TRUE(body("/archive/topics?limit=5").at("next_cursor").is_null());
  const json::value shown = body("/archive/topics?q=tom").at("topics").as_array()[0];
  EXPECT_EQ(shown.at("peak_score"), 114);
  EXPECT_EQ(shown.at("ended_at"), "2026-12-31T08:10:00Z");
  EXPECT_EQ(shown.at("Offer").at("dealer_name"), "Bricks & Bytes");
}

// Walks every page of `query` and returns the ids in order.
std::vector<std::int64_t> walk(ArchiveTest& test, const std::string& query,
                               const std::function<void()>& betweenPages = {}) {
  // Follows next_cursor until it is null. The limit of 100 pages ends the walk if a cursor were to
  // lead back to itself. The cursor goes into the url unescaped, so it must consist of characters
  // that a query can carry.
  std::vector<std::int64_t> all;
  std::string cursor;
  for (int page = 0; page < 100; ++page) {
    std::string target = "/archive/topics?limit=7&" + query;
    if (!cursor.empty()) target += "&cursor=" + cursor;
    const http::Response r = test.get(target);
    EXPECT_EQ(r.status, 200u) << target;
    if (r.status != 200) break;
    const json::value v = json::parse(*r.body);
    for (const auto& t : v.at("topics").as_array()) all.push_back(t.at("topic_id").as_int64());
    if (v.at("next_cursor").is_null()) break;
    cursor = std::string(v.at("next_cursor").as_string());
    // Called when another page is still to come, not after the last one.
    if (betweenPages) betweenPages();
  }
  return all;
}

TEST_P(ArchiveTest, PagesNeitherRepeatNorSkip) {
  // Many ties: topics first seen together, scores shared, ended together.
  std::vector<Topic> early, late;
  // 25 topics that share a first time and, once the late ones replace them, an end time too; the
  // scores have just four values. Pages of seven therefore break inside runs of equal keys, where
  // a cursor without the id would repeat or skip rows.
  for (std::uint64_t id = 100; id < 125; ++id) early.push_back(topic(id, "Item", id % 4));
  for (std::uint64_t id = 200; id < 212; ++id) late.push_back(topic(id, "Item", id % 3));
  publish(early, kT0);
  publish(late, kT0 + 1min);
  for (const std::string order : {"new", "score", "ended"}) {
    const std::vector<std::int64_t> whole = ids("/archive/topics?limit=100&order=" + order);
    // All 37 topics have a first time and a score, but the 12 late ones are still listed and have
    // not ended.
    EXPECT_EQ(whole.size(), order == "ended" ? 25u : 37u);
    EXPECT_EQ(walk(*this, "order=" + order), whole) << order;
  }
  // Topics that come while a reader pages through the newest do not shift its pages.
  const std::vector<std::int64_t> before = ids("/archive/topics?limit=100");
  std::uint64_t next = 300;
  // 37 topics in pages of seven make six pages, so five new topics arrive during the walk. They
  // sort ahead of what has been read, and a cursor that names a position by key is not moved by
  // them as a row offset would be.
  const auto seen = walk(*this, "", [&] { publish({topic(next++, "Item", 1)}, kT0 + 5min); });
  EXPECT_EQ(seen, before);
}

TEST_P(ArchiveTest, AnswersAreTaggedAndCached) {
  publish({topic(1, "Office chair", 10)}, kT0);
  // Starts a pause so that there is a cache time to compare: the archive has to send the same
  // Cache-Control as the publications give for a view.
  publications->pauseBegins(60s);
  for (const std::string target : {"/archive/topics?q=office", "/archive/topics/1"}) {
    const http::Response r = get(target, {{"Origin", "https://reader.example.net"}});
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("ETag"), http::strongETag(*r.body));
    EXPECT_EQ(r.header("Cache-Control"), publications->cacheControl().view);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    // Asking again with the tag just received gives 304 without a body but with the tag, so that a
    // cache can go on using it. A tag that does not match gets the full answer.
    const http::Response again = get(target, {{"If-None-Match", std::string(*r.header("ETag"))}});
    EXPECT_EQ(again.status, 304u);
    EXPECT_EQ(again.header("ETag"), r.header("ETag"));
    EXPECT_EQ(again.body, nullptr);
    EXPECT_EQ(get(target, {{"If-None-Match", "\"other\""}}).status, 200u);
    EXPECT_EQ(get(target, {}, "HEAD").status, 200u);
  }
  // A new publication changes what the topic shows, and so its tag.
  const auto tag = std::string(*get("/archive/topics/1").header("ETag"));
  publish({topic(1, "Office chair", 11)}, kT0 + 1min);
  EXPECT_NE(get("/archive/topics/1").header("ETag"), tag);
}

// A parameter that cannot be read is a 400 that names the parameter. An id that cannot be one is a
// 404 with the same text as an unknown topic: letters, a leading zero, nothing at all, or
// 99999999999999999999, which is too large for 64 bits.
TEST_P(ArchiveTest, BadRequestsAnsweredWithoutTheStore) {
  const struct {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/archive/topics?min_score=x", 400, R"({"error":"min_score must be a whole number"})"},
      {"/archive/topics?limit=500", 400,
       R"({"error":"limit must be a whole number from 1 to 100"})"},
      {"/archive/topics?since=now", 400, R"({"error":"since must be an RFC 3339 time"})"},
      {"/archive/topics?max_age=soon", 400,
       R"({"error":"max_age must be a duration like 90m, 6h or 2d"})"},
      {"/archive/topics?min_score_per_hour=2&q=lamp", 400,
       R"({"error":"min_score_per_hour is not kept in the archive"})"},
      {"/archive/topics?cursor=zzz", 400,
       R"({"error":"cursor must be a next_cursor given for the same order"})"},
      {"/archive/topics/abc", 404, R"({"error":"Topic not found"})"},
      {"/archive/topics/0123", 404, R"({"error":"Topic not found"})"},
      {"/archive/topics/", 404, R"({"error":"Topic not found"})"},
      {"/archive/topics/99999999999999999999", 404, R"({"error":"Topic not found"})"},
  };
  for (const auto& c : cases) {
    const http::Response r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body ? *r.body : "", c.body) << c.target;
    // The errors carry the CORS header too; without it a browser would hide the message from a
    // page of another origin.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.target;
  }
  EXPECT_EQ(get("/archive/topics/1/series").status, 404u);
  const http::Response post = get("/archive/topics", {}, "POST");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
}

TEST_P(ArchiveTest, ARestartKeepsTheHistoryAndTheTrend) {
  // A reference that lives through all the rounds with no archive behind it. It reads the same
  // clock, which publish() has just set, so both get each round at the same time.
  dealfeed::Publications unbroken{{.clock = &clock.clock}};
  const std::vector<std::vector<Topic>> rounds = {
      {topic(1, "Office chair", 10), topic(2, "Desk lamp", 4)},
      {topic(1, "Office chair", 15), topic(2, "Desk lamp", 4)},
      {topic(1, "Office chair", 15), topic(2, "Desk lamp", 4), topic(3, "Monitor arm", 2)},
      {topic(1, "Office chair", 30), topic(2, "Desk lamp", 6), topic(3, "Monitor arm", 2)},
  };
  std::shared_ptr<const dealfeed::Publication> restarted, expected;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const TimePoint at = kT0 + std::chrono::minutes(i);
    // The new Publications object starts empty. It can only agree with the unbroken one on the
    // last round if the archive hands back the earlier scores from the store.
    if (i + 1 == rounds.size()) open();  // the process restarts before the last
    restarted = publish(rounds[i], at);
    expected = unbroken.publish(rounds[i]);
  }
  ASSERT_EQ(restarted->scorePerHour.size(), 3u);
  EXPECT_EQ(restarted->scorePerHour, expected->scorePerHour);
  EXPECT_DOUBLE_EQ(restarted->scorePerHour[0], 400.0);  // 10 to 30 in three minutes
  const json::value kept = body("/archive/topics/1");
  EXPECT_EQ(kept.at("first_seen"), "2026-12-31T08:00:00Z");
  // Four rounds but three rows, since topic 1 had 15 in both the second and the third.
  EXPECT_EQ(seriesTimes(kept).size(), 3u);
}

TEST_P(ArchiveTest, RetentionKeepsExactlyHistoryDays) {
  historyDays = 1;
  // SetUp() already opened an archive with the default of 90 days; this one takes over with one
  // day.
  open();
  std::vector<Topic> first;
  // More old topics than one statement deletes.
  for (std::uint64_t id = 1000; id < 1000 + 2 * Archive::kRetentionBatch + 17; ++id) {
    first.push_back(topic(id, "Old item", 1));
  }
  first.push_back(topic(1, "Kept item", 5));
  publish(first, kT0);
  publish({topic(1, "Kept item", 6)}, kT0 + 1ms);  // the others end, last seen at kT0
  // Retention is timed by the steady clock, so moving the wall clock by a day would not make it
  // due.
  clock.advanceSteady(Archive::kRetentionEvery);
  // A day after the second publication: its rows are exactly a day old.
  publish({topic(2, "New item", 1)}, kT0 + 24h + 1ms);

  EXPECT_EQ(get("/archive/topics/1000").status, 404u);  // last seen a day and a millisecond ago
  EXPECT_EQ(get("/archive/topics/3016").status, 404u);
  EXPECT_EQ(ids("/archive/topics?limit=100"), (std::vector<std::int64_t>{2, 1}));
  const json::value kept = body("/archive/topics/1");
  // The limit is now kT0 + 1ms. The row at kT0 is older and goes, while the row exactly at the
  // limit stays. first_seen belongs to the topic and not to its rows, so it still shows kT0.
  EXPECT_EQ(seriesTimes(kept), std::vector<std::string>{"2026-12-31T08:00:00.001Z"});
  EXPECT_EQ(kept.at("first_seen"), "2026-12-31T08:00:00Z");
  // The search has to forget deleted topics as well, not just the lookup by id.
  EXPECT_EQ(body("/archive/topics?q=old").at("topics").as_array().size(), 0u);

  // Not again within kRetentionEvery: rows that age meanwhile wait.
  publish({topic(2, "New item", 1)}, kT0 + 48h);
  // Topic 1 is by now almost two days old but still there, because the steady clock has not moved
  // since the last deletion.
  EXPECT_EQ(get("/archive/topics/1").status, 200u);
  clock.advanceSteady(Archive::kRetentionEvery);
  publish({topic(2, "New item", 1)}, kT0 + 48h + 1s);
  EXPECT_EQ(get("/archive/topics/1").status, 404u);
}

std::vector<testing_support::LogLine> warnings(const testing_support::LogCapture& log) {
  std::vector<testing_support::LogLine> out;
  for (auto& line : log.lines()) {
    if (line.level == "WRN") out.push_back(line);
  }
  return out;
}

// Looks for the series at the start of a line and followed by a blank, so a longer name that
// merely contains it does not match. The 2 skips the newline and the blank. -1 stands for a series
// not yet rendered, which keeps a test such as failed() >= 2 false.
double sample(const platform::metrics::Registry& registry, const std::string& series) {
  const std::string text = registry.render();
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// Until `done` holds; false when the guard passed first.
bool eventually(const std::function<bool()>& done) {
  return testing_support::eventually(done, kWait, 5ms);
}

// Breaks the store while publications keep coming, then repairs it. A full disk is acted out for
// SQLite and a stopped server for PostgreSQL; the expectations about the queue are the same for
// both.
TEST_P(ArchiveTest, AStoreThatFailsHoldsTheQueueAndCatchesUp) {
  maxQueued = 2;
  open();
  testing_support::LogCapture log;
  publish({topic(1, "Office chair", 1)}, kT0);

  // Titles long enough that a publication needs new pages of the files.
  const std::string padding(2000, 'x');
  std::optional<FileSizeLimit> full;
  if (engine() == store::Engine::Sqlite) {
    full.emplace(64 * 1024);
  } else {
    server()->stop();
  }
  const auto failed = [&] {
    return sample(metrics, R"(dealfeed_store_writes_total{outcome="failed"})");
  };
  clock.set(kT0 + 1min);
  std::vector<Topic> big;
  for (std::uint64_t id = 2; id < 200; ++id) big.push_back(topic(id, "Lamp " + padding, 1));
  // Published without the helper publish(), which would wait for a queue that cannot drain yet.
  // 198 topics with 2000 characters of padding need far more than the 64 KiB allowed.
  publications->publish(big);
  ASSERT_TRUE(eventually([&] { return failed() >= 2; }));  // retried
  EXPECT_EQ(sample(metrics, "dealfeed_store_up"), 0);
  // The live list goes on; four more publications wait for two places.
  for (int i = 2; i <= 5; ++i) {
    clock.set(kT0 + std::chrono::minutes(i));
    const auto published = publications->publish({topic(1000 + i, "Shelf " + padding, i)});
    // Compares pointers: readers of the live list get the new publication at once, however far
    // behind the store is.
    ASSERT_EQ(publications->load(), published);
  }
  EXPECT_EQ(sample(metrics, "dealfeed_store_dropped_publications_total"), 2);
  // The drain gives up after its wait and says so, as the big publication is still being retried.
  EXPECT_FALSE(archive->drain(50ms));
  // With the server down, reads fail too. The SQLite case limits the growth of files and leaves
  // reading alone, so it is not checked here.
  if (engine() == store::Engine::Postgres) {
    const http::Response r = get("/archive/topics");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.header("Retry-After"), "5");
  }

  if (full) full->lift();
  if (server() != nullptr) server()->start();
  ASSERT_TRUE(archive->drain(kWait));
  EXPECT_EQ(sample(metrics, "dealfeed_store_up"), 1);
  // The one being written and the two newest are kept; 1003 and 1002 were dropped.
  EXPECT_EQ(ids("/archive/topics?limit=100&q=shelf"), (std::vector<std::int64_t>{1005, 1004}));
  // Topic 2 was gone from the live list at 08:02, but that publication was dropped. The first one
  // the store saw without it is that of 08:04, so a gap in the store moves the end to a later
  // time.
  EXPECT_EQ(body("/archive/topics/2").at("ended_at"), "2026-12-31T08:04:00Z");
  EXPECT_EQ(get("/archive/topics/1003").status, 404u);

  // Many failed attempts leave a single line for the outage, one for the dropped publications and
  // one for the recovery, so the log does not grow with the retries.
  const auto lines = warnings(log);
  ASSERT_EQ(lines.size(), 3u) << log.text();
  EXPECT_TRUE(lines[0].message.starts_with("store unavailable: ")) << lines[0].message;
  EXPECT_TRUE(lines[1].message.starts_with("store behind: ")) << lines[1].message;
  EXPECT_EQ(lines[2].message, "store available again");
  EXPECT_EQ(log.text().find(testing_support::Postgres::kPassword), std::string::npos);
  EXPECT_EQ(log.text().find("sesame"), std::string::npos);
}

TEST_P(ArchiveTest, QuotedTermsAreOnlyText) {
  // Terms that q cannot make, straight to the engine: still a search, never syntax.
  const auto db = store::open(storeUnderTest_->address());
  publish({topic(1, "say \"cheese\" it's", 1)}, kT0);
  for (const std::vector<std::string>& terms :
       {std::vector<std::string>{"\"cheese\""}, {"it's"}, {"a\\"}, {"x\" OR \"y"}, {"':*|'"}}) {
    dealfeed::ArchiveQuery query;
    query.search.terms = terms;
    EXPECT_NO_THROW(dealfeed::archive::listTopics(*db, query, dealfeed::toMillis(kT0))) << terms[0];
  }
  dealfeed::ArchiveQuery say;
  // Both terms are beginnings of words in the title, say and cheese, and both have to be found.
  say.search.terms = {"sa", "chee"};
  EXPECT_NE(dealfeed::archive::listTopics(*db, say, dealfeed::toMillis(kT0)).find("\"topic_id\":1"),
            std::string::npos);
  // The same for alternatives and excluded groups, which go in queries of their own.
  dealfeed::ArchiveQuery either;
  // Two groups that must both be met, by one of their alternatives each. The second alternatives
  // do it: chee begins cheese and it begins it's. The first ones are full of query syntax and must
  // do no harm.
  either.search.alternatives = {{{"\" OR \""}, {"chee"}}, {{"':*|'", "x"}, {"it"}}};
  either.search.excluded = {{"\") OR (\""}, {"'!'", "\\"}};
  EXPECT_NE(
      dealfeed::archive::listTopics(*db, either, dealfeed::toMillis(kT0)).find("\"topic_id\":1"),
      std::string::npos);
  // An excluded group outweighs the alternatives: they still match, yet the topic is gone.
  either.search.excluded.push_back({"chee"});
  EXPECT_EQ(
      dealfeed::archive::listTopics(*db, either, dealfeed::toMillis(kT0)).find("\"topic_id\":1"),
      std::string::npos);
}

TEST_P(ArchiveTest, SearchesWithTheFeedsGrammar) {
  // The topics come in one publication, so the default order is by falling id and the scores play
  // no part in the lists below.
  publish({topic(1, "Office chair, mesh", 10, "Northwind"), topic(2, "Gaming chair", 20, "Sakura"),
           topic(3, "Standing desk", 30, "Bricks"), topic(4, "Desk lamp 4-pack", 40, "Northwind"),
           topic(5, "Refurb office desk", 50, "Other")},
          kT0);
  using Ids = std::vector<std::int64_t>;
  // In the query %7C is the bar between alternatives, which binds tighter than the blank:
  // office|standing desk asks for desk and one of the other two, so topic 1 with office but no
  // desk is out. Dealers given twice are alternatives as well, and one that nobody has adds
  // nothing.
  const struct {
    std::string query;
    Ids ids;
  } cases[] = {
      {"q=chair+-gaming", {1}},
      {"q=-chair", {5, 4, 3}},
      {"q=-chair+-refurb", {4, 3}},
      {"q=-chair%7Crefurb", {4, 3}},  // both excluded
      {"q=-4-pack", {5, 3, 2, 1}},    // a word of two terms: out when both are there
      {"q=-lamp-x", {5, 4, 3, 2, 1}},
      {"q=chair%7Clamp", {4, 2, 1}},
      {"q=office%7Cstanding+desk", {5, 3}},
      {"q=chair%7C4-pack", {4, 2, 1}},           // an alternative of two terms
      {"q=mesh%7C%24%24", {5, 4, 3, 2, 1}},      // an alternative of no term: any title
      {"q=-%24%24", {5, 4, 3, 2, 1}},            // nothing to exclude
      {"q=desk%7Cchair+-northwind", {5, 3, 2}},  // the dealer is searched too
      {"dealer=northwind&dealer=SAKURA", {4, 2, 1}},
      {"dealer=northwind&dealer=nobody", {4, 1}},
      {"dealer=northwind&q=-lamp", {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids("/archive/topics?" + c.query), c.ids) << c.query;
  }
}

TEST_P(ArchiveTest, KeepsThePriceAndOrdersByIt) {
  // The titles try out the reading of prices: the current one before the old one in brackets, a
  // comma as decimal mark and as thousands mark, and free as zero without a currency. Topic 6,
  // with $5 off $25, counts as having no price.
  publish({topic(1, "Kettle for $19.99 (was $40)", 1), topic(2, "Toaster €19,99", 2),
           topic(3, "Mixer, no price", 3), topic(4, "FREE recipe ebook", 4),
           topic(5, "Oven $1,299.00", 5), topic(6, "Whisk $5 off $25", 6),
           topic(7, "Kettle $19.99", 7)},
          kT0);
  const json::value kettle = body("/archive/topics/1");
  EXPECT_EQ(kettle.at("price"), json::parse(R"({"amount":"19.99","currency":"USD"})"));
  EXPECT_EQ(body("/archive/topics/5").at("price"),
            json::parse(R"({"amount":"1299.00","currency":"USD"})"));
  EXPECT_EQ(body("/archive/topics/4").at("price"), json::parse(R"({"amount":"0","currency":""})"));
  EXPECT_TRUE(body("/archive/topics/3").at("price").is_null());
  EXPECT_EQ(body("/archive/topics?q=toaster").at("topics").as_array()[0].at("price"),
            json::parse(R"({"amount":"19.99","currency":"EUR"})"));
  using Ids = std::vector<std::int64_t>;
  // Amounts are compared without regard to currency, so the toaster in euros ties with the
  // kettles. Topics 3 and 6 have no price: they come last in the price order and do not pass
  // max_price, however large it is.
  const struct {
    std::string query;
    Ids ids;
  } cases[] = {
      // Cheapest first, equal prices to the higher id, no price last.
      {"order=price", {4, 7, 2, 1, 5, 6, 3}},
      {"order=price&limit=3", {4, 7, 2}},
      {"max_price=19.99", {7, 4, 2, 1}},
      {"max_price=19.98", {4}},
      {"max_price=19.999", {7, 4, 2, 1}},
      {"max_price=0", {4}},
      {"max_price=1299", {7, 5, 4, 2, 1}},
      {"max_price=99999999999999999999", {7, 5, 4, 2, 1}},  // past int64 cents: any price
      {"max_price=20&q=kettle&order=price", {7, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids("/archive/topics?" + c.query), c.ids) << c.query;
  }
  // Pages of the price order neither repeat nor skip, across the topics without one.
  const Ids whole = ids("/archive/topics?order=price&limit=100");
  // Pages of two over seven topics: the first break falls between equal prices, the third page
  // goes from topic 5 with a price to topic 6 without one, and the last break lies between the two
  // topics without.
  std::vector<std::int64_t> paged;
  std::string cursor;
  for (int page = 0; page < 10; ++page) {
    const json::value v =
        body("/archive/topics?order=price&limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
    for (const auto& t : v.at("topics").as_array()) paged.push_back(t.at("topic_id").as_int64());
    if (v.at("next_cursor").is_null()) break;
    cursor = std::string(v.at("next_cursor").as_string());
  }
  EXPECT_EQ(paged, whole);
  // The cursor is well formed but was made for the newest-first order. Its key would mean nothing
  // among prices, so it is refused.
  EXPECT_EQ(get("/archive/topics?order=price&cursor=" +
                dealfeed::encodeCursor({dealfeed::ArchiveOrder::New, 1, 1}))
                .status,
            400u);
}

// A store kept before prices were: its rows get one when next written, even
// when nothing else about them changed.
TEST_P(ArchiveTest, RowsKeptBeforePricesGetOne) {
  // The archive that SetUp() opened has already migrated its store. It is closed before that store
  // is replaced by a fresh one.
  archive.reset();
  storeUnderTest_ = std::make_unique<StoreUnderTest>(engine());  // one not yet migrated
  {
    const auto db = store::open(storeUnderTest_->address());
    // Applies the first migration alone, which gives the table as it was without prices; migrate()
    // returns how many it applied. The connection closes with this block, before open() applies
    // the rest.
    ASSERT_EQ(store::migrate(*db, dealfeed::archive::kSchemaTable,
                             {dealfeed::archive::migrations().front()}),
              1);
    const Topic old = topic(1, "Lamp $12", 3);
    // The numbers are those that topic() gives for a score of 3, so the publication below finds
    // nothing changed. Without ended_at the row counts as still listed.
    db->execute(
        "INSERT INTO archive_topics (topic_id, record, search_text, dealer, score, peak_score, up, "
        "down, views, replies, first_seen, last_seen) VALUES (1, ?1, 'lamp 12', 'shop', 3, 3, 3, "
        "0, 100, 1, ?2, ?2)",
        {dealfeed::toJSON(old), dealfeed::toMillis(kT0)});
  }
  open();
  // Opening the archive does not fill in the price by itself; the next write of the row does. A
  // writer that skips unchanged topics must therefore not skip a row like this one.
  EXPECT_TRUE(body("/archive/topics/1").at("price").is_null());
  publish({topic(1, "Lamp $12", 3)}, kT0 + 1min);
  EXPECT_EQ(body("/archive/topics/1").at("price"),
            json::parse(R"({"amount":"12","currency":"USD"})"));
  EXPECT_EQ(ids("/archive/topics?max_price=12"), (std::vector<std::int64_t>{1}));
}

// max_age counts back from the archive's clock, whatever the order, and
// pages as the whole answer does.
TEST_P(ArchiveTest, MaxAgeFromTheArchivesClock) {
  const struct {
    std::uint64_t id;
    std::string posted, title;
    std::int64_t score;
  } kept[] = {
      {1, "2026-12-31T07:00:00Z", "Item $5", 10},
      {2, "2026-12-31T06:00:00Z", "Item $3", 50},       // exactly 2h before kT0
      {3, "2026-12-31T05:59:59.999Z", "Item", 40},      // 2h and 1ms
      {4, "2026-12-30T08:00:00Z", "Item $1", 90},       // exactly a day
      {5, "yesterday", "Item $2", 70},                  // never passes
      {6, "2026-12-31T08:00:00+01:00", "Item $9", 20},  // 07:00 UTC
      {7, "2026-12-31T07:59:59Z", "Item $4", 30},
      {8, "2026-12-31T08:00:00Z", "Item $7", 60},  // posted at kT0 itself
  };
  // Topics 2 and 4 are left out of the second publication to give the ended order something to
  // list.
  std::vector<Topic> all, listed;
  for (const auto& k : kept) {
    Topic t = topic(k.id, k.title, k.score);
    t.PostTime = k.posted;
    all.push_back(t);
    if (k.id != 2 && k.id != 4) listed.push_back(t);
  }
  publish(all, kT0 - 1min);
  publish(listed, kT0);  // 2 and 4 ended

  using Ids = std::vector<std::int64_t>;
  // The limit includes its own instant: at kT0 two hours reach back to 06:00, so topic 2 is in and
  // topic 3, a millisecond older, is out. Topic 5 has a time that cannot be read and shows up only
  // when no max_age is given.
  const struct {
    TimePoint now;
    std::string query;
    Ids ids;
  } cases[] = {
      {kT0, "max_age=2h", {8, 7, 6, 2, 1}},
      {kT0, "max_age=7200", {8, 7, 6, 2, 1}},
      {kT0, "max_age=120m&order=score", {8, 2, 7, 6, 1}},
      {kT0, "max_age=2h&order=price", {2, 7, 1, 8, 6}},
      {kT0, "max_age=2h&order=ended", {2}},
      {kT0, "max_age=1h", {8, 7, 6, 1}},
      {kT0, "max_age=0s", {8}},
      {kT0, "max_age=1d", {8, 7, 6, 4, 3, 2, 1}},
      {kT0, "max_age=1d&order=ended", {4, 2}},
      {kT0, "max_age=1d&order=price", {4, 2, 7, 1, 8, 6, 3}},
      {kT0, "max_age=2h&min_score=30&order=score", {8, 2, 7}},
      {kT0, "max_age=106751d", {8, 7, 6, 4, 3, 2, 1}},
      {kT0, "", {8, 7, 6, 5, 4, 3, 2, 1}},
      // The age counts from now, not from the last publication.
      {kT0 + 1h, "max_age=2h", {8, 7, 6, 1}},
      {kT0 + 1h + 1ms, "max_age=2h", {8, 7}},
      {kT0 + 1min, "max_age=1d&order=ended", {2}},
  };
  for (const auto& c : cases) {
    // The clock moves without a new publication, so the results can change only through the time
    // of the request. At kT0 + 1h topics 1 and 6 are exactly two hours old, and a millisecond
    // later they are gone.
    clock.set(c.now);
    // An empty query would leave a bare & at the end of the url; order=new names the default order
    // instead.
    const std::string query = c.query.empty() ? "order=new" : c.query;
    EXPECT_EQ(ids("/archive/topics?limit=100&" + query), c.ids) << query;
    EXPECT_EQ(walk(*this, query + "&limit=2"), c.ids) << query << ", by pages";
  }
}

// A store kept before post times were: the ended rows get theirs from their
// records when it migrates, read only where the feeds would read them.
TEST_P(ArchiveTest, RowsKeptBeforePostTimesGetOne) {
  archive.reset();
  storeUnderTest_ = std::make_unique<StoreUnderTest>(engine());  // one not yet migrated
  {
    const auto db = store::open(storeUnderTest_->address());
    const auto& known = dealfeed::archive::migrations();
    // Two migrations give the table with prices but without post times. The remaining ones run in
    // open() below and have these rows to work on.
    ASSERT_EQ(store::migrate(*db, dealfeed::archive::kSchemaTable, {known[0], known[1]}), 2);
    const std::pair<std::int64_t, std::string> posted[] = {
        {1, "2026-12-31T07:30:00.250Z"},
        {2, "2026-12-31T09:00:00+02:00"},  // 07:00 UTC
        {3, "2026-11-31T07:50:00Z"},       // no such day
        {4, "2026-12-31 07:50:00Z"},       // a blank for the T, as the feeds allow
        {5, "2026-12-31T07:50:00"},        // no zone
        {6, "yesterday"},
    };
    for (const auto& [id, time] : posted) {
      Topic old = topic(static_cast<std::uint64_t>(id), "Lamp", 3);
      old.PostTime = time;
      // The rows are marked as ended, so no later publication would rewrite them. Their post time
      // can come from nowhere but the record, read during the migration.
      db->execute(
          "INSERT INTO archive_topics (topic_id, record, search_text, dealer, score, peak_score, "
          "up, down, views, replies, first_seen, last_seen, ended_at) VALUES (?1, ?2, 'lamp', "
          "'shop', 3, 3, 3, 0, 100, 1, ?3, ?3, ?3)",
          {id, dealfeed::toJSON(old), dealfeed::toMillis(kT0 - 1h)});
    }
  }
  open();
  using Ids = std::vector<std::int64_t>;
  // Topic 2 was posted at 07:00 and is in at one hour but out at 59 minutes. Topic 1 was posted at
  // 07:30:00.250, so at kT0 + 250ms it is exactly 30 minutes old. On the 1st of December the
  // listed topics lie in the future, which max_age lets through; topic 3 would join them if the
  // 31st of November were read as that day.
  const struct {
    TimePoint now;
    std::string maxAge;
    Ids ids;
  } cases[] = {
      {kT0, "1d", {4, 2, 1}},
      {kT0, "1h", {4, 2, 1}},
      {kT0, "59m", {4, 1}},
      {kT0, "10m", {4}},
      {kT0 + 250ms, "30m", {4, 1}},  // milliseconds kept
      {kT0 + 251ms, "30m", {4}},
      // Not a day after the 31st of November, nor any day.
      {std::chrono::sys_days(std::chrono::year(2026) / 12 / 1) + 8h, "1d", {4, 2, 1}},
  };
  for (const auto& c : cases) {
    clock.set(c.now);
    EXPECT_EQ(ids("/archive/topics?max_age=" + c.maxAge), c.ids) << c.maxAge;
  }
}

// The constructor itself has to throw, so that a service with an unusable store stops at start-up.
// One store lies in a folder that does not exist, the next is a text file, and the last refuses
// the password.
TEST(ArchiveStartUp, FailsWithTheCauseAndNoPassword) {
  testing_support::ScratchDir dir;
  dealfeed::Publications publications;
  const auto missing =
      std::get<store::Address>(store::parseAddress("sqlite://" + dir.path("none/archive.db")));
  EXPECT_THROW(Archive({.publications = publications, .address = missing}), store::StoreError);
  const auto notADatabase = std::get<store::Address>(store::parseAddress(
      "sqlite://" + dir.write("text.db", "hello, this is text, not a database at all")));
  EXPECT_THROW(Archive({.publications = publications, .address = notADatabase}), store::StoreError);

  std::string why;
  auto* server = testing_support::PostgresEnvironment::server(&why);
  // The SQLite half has run by now, so its failures are reported even where there is no
  // PostgreSQL.
  if (server == nullptr) GTEST_SKIP() << why;
  const auto wrong = std::get<store::Address>(store::parseAddress(
      server->url(testing_support::Postgres::kPasswordUser, "wrong secret", "postgres")));
  try {
    Archive archive({.publications = publications, .address = wrong});
    ADD_FAILURE() << "opened with a wrong password";
  } catch (const store::StoreError& e) {
    // The password was part of the address, so an error that quoted the address in full would give
    // it away.
    EXPECT_EQ(std::string(e.what()).find("wrong secret"), std::string::npos) << e.what();
  }
}

TEST(ArchiveOff, BothPathsSaySo) {
  http::ServeMux mux;
  dealfeed::serveArchiveOff(mux, anyOrigin());
  for (const std::string path : {"/archive/topics", "/archive/topics/12"}) {
    http::Request r;
    r.method = "GET";
    r.rawPath = r.path = path;
    // A plain Capture is enough, as this answer is there by the time serve() returns; nothing has
    // to be read from a store.
    auto sink = std::make_shared<testing_support::Capture>();
    mux.serve(r, http::Responder(sink));
    ASSERT_TRUE(sink->response);
    EXPECT_EQ(sink->response->status, 404u);
    EXPECT_EQ(*sink->response->body, R"({"error":"the archive is off"})");
    EXPECT_EQ(sink->response->header("Access-Control-Allow-Origin"), "*");
  }
}

}  // namespace
