// The real binary against the bundled sample forum, as `make run` starts
// them: the published list must be the forum's listing less sponsored and
// repeated topics, scored, with every offer link cleaned to the target the
// forum wrapped in it, and details must come from the forum's documents.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "raw_client.hpp"
#include "service.hpp"

namespace json = boost::json;
using testing_support::RawResponse;
using testing_support::requestOnce;
using testing_support::ServiceOnPort;
using namespace std::chrono_literals;

namespace {

// demo/forum.py on a port of its choosing; it prints its address first.
class SampleForum {
 public:
  SampleForum() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const char* argv[] = {DEALFEED_PYTHON, DEALFEED_SOURCE_DIR "/demo/forum.py", "--port", "0",
                            nullptr};
      execv(DEALFEED_PYTHON, const_cast<char**>(argv));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0 &&
           read(out[0], &c, 1) == 1)
      line += c;
    close(out[0]);
    auto colon = line.rfind(':');
    if (colon != std::string::npos) port_ = std::stoi(line.substr(colon + 1));
    address_ = line.substr(0, line.find('\n'));
  }
  ~SampleForum() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  SampleForum(const SampleForum&) = delete;
  SampleForum& operator=(const SampleForum&) = delete;

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string address_;
};

RawResponse get(std::uint16_t port, const std::string& target) {
  return requestOnce(port, "GET " + target);
}

json::value getJSON(std::uint16_t port, const std::string& target) {
  return json::parse(get(port, target).body);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

class SampleForumEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    forum = new SampleForum();
    ASSERT_NE(forum->port(), 0) << "the sample forum did not start";
    service = new ServiceOnPort({{{"FORUM_API_URL", forum->address()},
                                  {"REDIRECT_RULES_URL", forum->address() + "/redirects.json"},
                                  {"NO_PROXY", "*"},
                                  {"no_proxy", "*"}},
                                 std::nullopt});
    port = service->port();
    // The first publication: the list stops being null.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      listBody = get(port, "/api/v1/topics").body;
      if (!listBody.empty() && listBody != "null") break;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(listBody.size() > 1 && listBody[0] == '[') << listBody << "\n" << service->log();
    published = json::parse(listBody).as_array();
    served = getJSON(forum->port(), "/demo/last-listing").as_object();
  }
  void SetUp() override { ASSERT_FALSE(published.empty()) << "no list was published"; }
  static void TearDownTestSuite() {
    // After the tests, so it sees all the service wrote: a sanitizer report
    // in the child would otherwise pass unnoticed.
    if (service != nullptr) {
      EXPECT_FALSE(service->sanitizerReported()) << service->log();
    }
    delete service;
    delete forum;
  }

  static inline SampleForum* forum = nullptr;
  static inline ServiceOnPort* service = nullptr;
  static inline std::uint16_t port = 0;
  static inline std::string listBody;
  static inline json::array published;
  static inline json::object served;  // the listing pages as the forum served them
};

TEST_F(SampleForumEndToEnd, ListIsTheHarvestLessSponsoredAndRepeatedScoredAndCleaned) {
  json::array expected;
  std::set<std::int64_t> seen;
  int sponsored = 0, repeated = 0, rewritten = 0;
  const auto& targets = served.at("targets").as_object();
  for (const char* page : {"1", "2", "3", "4", "5"}) {
    for (const auto& raw : served.at("pages").at(page).at("topics").as_array()) {
      const auto& t = raw.as_object();
      if (startsWith(t.at("title").as_string(), "[Sponsored]")) {
        ++sponsored;
        continue;
      }
      if (!seen.insert(t.at("topic_id").as_int64()).second) {
        ++repeated;
        continue;
      }
      const auto& votes = t.at("votes").as_object();
      const auto& offer = t.at("offer").as_object();
      json::string target = targets.at(std::to_string(t.at("topic_id").as_int64())).as_string();
      if (target != offer.at("url").as_string()) ++rewritten;
      expected.push_back(json::object{
          {"topic_id", t.at("topic_id")},
          {"forum_id", t.at("forum_id")},
          {"title", t.at("title")},
          {"total_views", t.at("total_views")},
          {"total_replies", t.at("total_replies")},
          {"web_path", t.at("web_path")},
          {"post_time", t.at("post_time")},
          {"last_post_time", t.at("last_post_time")},
          {"Votes", votes},
          {"Offer", json::object{{"dealer_name", offer.at("dealer_name")}, {"url", target}}},
          {"score", votes.at("total_up").as_int64() - votes.at("total_down").as_int64()},
      });
    }
  }
  // The sample must hold what the service is there to remove and rewrite.
  EXPECT_GE(sponsored, 3);
  EXPECT_GE(repeated, 3);
  EXPECT_GE(rewritten, 100);

  ASSERT_EQ(published.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("topic " + std::to_string(i));
    EXPECT_EQ(published[i], expected[i]);
  }
}

TEST_F(SampleForumEndToEnd, ScoresAndTextsOfTheEdgeCasesReachTheClient) {
  bool negative = false, beyond32Bits = false;
  for (const auto& t : published) {
    std::int64_t score = t.at("score").as_int64();
    negative |= score < 0;
    beyond32Bits |= score > (std::int64_t{1} << 32);
  }
  EXPECT_TRUE(negative);
  EXPECT_TRUE(beyond32Bits);
  // Titles with "&" and "<" and non-ASCII text, written HTML-safe.
  EXPECT_NE(listBody.find("Tom \\u0026 Jerry \\u003c4K\\u003e"), std::string::npos);
  EXPECT_NE(listBody.find("Café Olé"), std::string::npos);
}

TEST_F(SampleForumEndToEnd, LogShowsTheCycleWithoutWarnings) {
  // Only the harvest: the lost detail document warns when it is asked for.
  std::string log = service->log();
  log = log.substr(0, log.find("error fetching topic details"));
  EXPECT_NE(log.find("INF Refreshing topics\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INF Refreshing redirects\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(" WRN "), std::string::npos) << log;
  EXPECT_EQ(log.find(" ERR "), std::string::npos) << log;
}

TEST_F(SampleForumEndToEnd, DetailsCarryTheDescriptionAndTheExcerptOfTheFirstPost) {
  int cutInsideACharacter = 0, cut = 0, withoutDocument = 0;
  // The forum puts its edge cases (posts ending across the cut, a lost
  // document) among the first topics of page 1.
  for (std::size_t i = 0; i < 8 && i < published.size(); ++i) {
    std::string id = std::to_string(published[i].at("topic_id").to_number<std::uint64_t>());
    SCOPED_TRACE("topic " + id);
    RawResponse answer = get(port, "/api/v1/topics/" + id);
    RawResponse upstream = get(forum->port(), "/api/topics/" + id);
    if (upstream.status != 200) {
      // An upstream failure is no success: the client learns of it.
      ++withoutDocument;
      EXPECT_EQ(answer.status, 500);
      EXPECT_EQ(answer.body, "{\"error\":\"Failed to fetch details\"}");
      continue;
    }
    ASSERT_EQ(answer.status, 200) << answer.body;
    json::object details = json::parse(answer.body).as_object();
    json::value doc = json::parse(upstream.body);
    std::string post(doc.at("posts").at(0).at("body").as_string());
    if (post.size() > 200) {
      ++cut;
      // The excerpt ends with the last whole character within 200 bytes.
      std::size_t end = 200;
      if (isContinuation(post[end])) ++cutInsideACharacter;
      while (end > 0 && isContinuation(post[end])) --end;
      post = post.substr(0, end) + "...";
    }
    EXPECT_EQ(details.at("topic"), published[i]);
    EXPECT_EQ(details.at("description"), doc.at("topic").at("description"));
    EXPECT_EQ(details.at("first_post").as_string(), post);
    EXPECT_EQ(answer.body.find("\\ufffd"), std::string::npos);
  }
  EXPECT_GE(cutInsideACharacter, 2);
  EXPECT_GE(cut, 3);
  EXPECT_EQ(withoutDocument, 1);
}

TEST_F(SampleForumEndToEnd, SponsoredTopicsAreNotServedAsDetails) {
  for (const auto& raw : served.at("pages").at("1").at("topics").as_array()) {
    if (!startsWith(raw.at("title").as_string(), "[Sponsored]")) continue;
    RawResponse answer =
        get(port, "/api/v1/topics/" + std::to_string(raw.at("topic_id").as_int64()));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "{\"error\":\"Topic not found\"}");
    return;
  }
  FAIL() << "page 1 of the sample holds no sponsored topic";
}

}  // namespace
