// The real binary against a forum and a rules host that misbehave in every way
// we could think of, one refresh cycle per fault. Throughout, the list keeps
// being served (unchanged when a cycle harvested nothing), the cycle logs what
// went wrong, and the next cycle still starts.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pki.hpp"
#include "raw_client.hpp"
#include "service.hpp"
#include "upstream.hpp"

using testing_support::freePort;
using testing_support::RawResponse;
using testing_support::Reply;
using testing_support::ServiceOnPort;
using testing_support::TestPki;
using testing_support::Upstream;
using testing_support::UpstreamRequest;
using namespace std::chrono_literals;
using Fault = Reply::Fault;

namespace {

const std::string kHop = "https://go.example.net/out?u=https%3A%2F%2Fshop.example.com%2Fp%2F1";
// Nested quantifiers over a run of "a" that cannot end the way the pattern wants.
const std::string kSlowLink = "https://slow.example.org/" + std::string(40, 'a') + "!";

std::string topicJSON(std::uint64_t id, const std::string& url) {
  return boost::json::serialize(boost::json::object{{"topic_id", id},
                                                    {"forum_id", 9},
                                                    {"title", "Deal " + std::to_string(id)},
                                                    {"votes", {{"total_up", 3}, {"total_down", 1}}},
                                                    {"offer", {{"url", url}}}});
}

std::string pageOf(std::uint64_t first, std::uint64_t count) {
  std::string body = R"({"topics":[)";
  for (std::uint64_t id = first; id < first + count; ++id) {
    if (id != first) body += ',';
    body += topicJSON(id, id == first ? kHop : (id == first + 1 ? kSlowLink : ""));
  }
  return body + "]}";
}

std::string ruleJSON(const std::string& pattern) {
  return boost::json::serialize(boost::json::object{{"name", "r"}, {"pattern", pattern}});
}

const std::string kGoodRule = R"(^https://go\.example\.net/out\?u=(?<baseUrl>[^&]+))";

std::size_t countOf(const std::string& text, const std::string& part, std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part, from); at != std::string::npos;
       at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// How the fake forum and rules host behave in the cycle under test.
struct Behaviour {
  std::function<Reply(const UpstreamRequest&)> page;  // every listing page
  std::function<Reply(const UpstreamRequest&)> rules;
};

class UpstreamFaults : public ::testing::Test {
 public:
  void SetUp() override {
    forum.on("/api/topics", [this](const UpstreamRequest& r) { return current()->page(r); });
    rules.on("/redirects.json", [this](const UpstreamRequest& r) { return current()->rules(r); });
    use(good());
  }

  // The service, cycling quickly. Its fetches keep the installed time-outs
  // unless a test waits for them to run out: a short one would cut the
  // transfers of large bodies short on a slow machine.
  void start(std::optional<std::string> fetchTimeoutMs = std::nullopt) {
    ServiceOnPort::Options options{{{"FORUM_API_URL", forum.url("")},
                                    {"REDIRECT_RULES_URL", rules.url("/redirects.json")},
                                    {"SSL_CERT_FILE", pki.caFile()},
                                    {"DEALFEED_TEST_PAUSE_MS", "100"}},
                                   std::nullopt,
                                   /*testKnobs=*/true};
    if (fetchTimeoutMs) options.env["DEALFEED_TEST_FETCH_TIMEOUT_MS"] = *fetchTimeoutMs;
    service = std::make_unique<ServiceOnPort>(options);
  }

  RawResponse currentList() { return service->get("/api/v1/topics"); }

  // The first page holds two topics, the others none; one rule that applies.
  static Behaviour good() {
    return {[](const UpstreamRequest& r) {
              return r.target.ends_with("&page=1") ? Reply::text(pageOf(1, 2))
                                                   : Reply::text(R"({"topics":[]})");
            },
            [](const UpstreamRequest&) { return Reply::text("[" + ruleJSON(kGoodRule) + "]"); }};
  }

  void use(Behaviour b) {
    auto next = std::make_shared<Behaviour>(std::move(b));
    std::lock_guard lock(mutex_);
    behaviour_.swap(next);
  }
  std::shared_ptr<Behaviour> current() {
    std::lock_guard lock(mutex_);
    return behaviour_;
  }

  // Switches to `b`, then watches one whole cycle run under it and the next
  // one start, asking for the list all the while. Returns that cycle's log.
  std::string cycleUnder(Behaviour b, const std::function<void(const RawResponse&)>& checkList) {
    const std::size_t from = service->log().size();
    use(std::move(b));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (countOf(service->log(), "INF Refreshing topics\n", from) < 3) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no next cycle began\n" << service->log().substr(from);
        return "";
      }
      checkList(currentList());
      std::this_thread::sleep_for(20ms);
    }
    // The cycle that began after the switch ran wholly under it.
    const std::string& log = service->log();
    const std::size_t begin =
        log.find("INF Refreshing topics\n", log.find("INF Refreshing topics\n", from) + 1);
    const std::size_t end = log.find("INF Refreshing topics\n", begin + 1);
    return log.substr(begin, end - begin);
  }

  // A cycle in which every listing page fails as `page` makes it: the list
  // stays as it was, each of `lines` is logged once per page, and no rules
  // are fetched.
  void expectEveryPageFails(const std::string& list,
                            std::function<Reply(const UpstreamRequest&)> page,
                            const std::vector<std::string>& lines) {
    Behaviour b = good();
    b.page = std::move(page);
    const std::string cycle = cycleUnder(b, [&](const RawResponse& answer) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, list);
    });
    for (const std::string& line : lines) EXPECT_EQ(countOf(cycle, line), 5u) << cycle;
    EXPECT_EQ(cycle.find("Refreshing redirects"), std::string::npos) << cycle;
  }

  // The list once the good cycles have published it, or "" if they did not.
  std::string firstList() {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      const std::string body = currentList().body;
      if (body.find("https://shop.example.com/p/1") != std::string::npos) return body;
    }
    return "";
  }

  // Before the upstreams, so that it outlives their threads, which read it.
  std::mutex mutex_;
  std::shared_ptr<Behaviour> behaviour_;
  TestPki pki;
  Upstream forum;
  Upstream rules;
  std::unique_ptr<ServiceOnPort> service;
};

TEST_F(UpstreamFaults, TheListSurvivesEveryFaultOfTheForum) {
  start();
  // The first cycles publish the good list.
  const std::string list = firstList();
  ASSERT_NE(list, "") << service->log();

  // Shared with the forum's handlers, which may still be running one when the
  // test ends.
  TestPki stranger;
  auto untrusted = std::make_shared<Upstream>(stranger.issue({"127.0.0.1"}));
  auto wrongName = std::make_shared<Upstream>(pki.issue({"forum.example.com"}));
  untrusted->on("/api/topics", Reply::text(pageOf(1, 2)));
  wrongName->on("/api/topics", Reply::text(pageOf(1, 2)));
  const std::uint16_t closed = freePort();
  auto huge = std::make_shared<const std::string>(100 * 1024 * 1024, ' ');

  const struct {
    const char* name;
    std::function<Reply(const UpstreamRequest&)> page;
    std::vector<std::string> lines;  // each logged once per page
  } cases[] = {
      {"connection refused",
       [closed](const UpstreamRequest& r) {
         return Reply::redirect("http://127.0.0.1:" + std::to_string(closed) + r.target);
       },
       {"WRN error fetching deals: ", "Couldn't connect to server\n"}},
      {"reset in the middle of the body",
       [](const UpstreamRequest&) { return Reply::broken(Fault::ResetMidBody, pageOf(1, 2)); },
       {"WRN could not read response body: ", "Connection reset by peer\n",
        "WRN could not unmarshal response body: "}},
      {"a body that never ends",
       [](const UpstreamRequest&) { return Reply::broken(Fault::EndlessBody); },
       {"WRN could not read response body: ", "body longer than 16777216 bytes\n",
        "WRN could not unmarshal response body: "}},
      {"a 100 MiB body",
       [huge](const UpstreamRequest&) { return Reply::text(*huge); },
       {"WRN could not read response body: ", "body longer than 16777216 bytes\n",
        "WRN could not unmarshal response body: "}},
      {"a redirect loop",
       [](const UpstreamRequest& r) { return Reply::redirect(r.target); },
       {"WRN error fetching deals: ", ": stopped after 10 redirects\n"}},
      {"a certificate from an unknown authority",
       [untrusted](const UpstreamRequest& r) { return Reply::redirect(untrusted->url(r.target)); },
       {"WRN error fetching deals: ", "SSL certificate problem"}},
      {"a certificate for another host name",
       [wrongName](const UpstreamRequest& r) { return Reply::redirect(wrongName->url(r.target)); },
       {"WRN error fetching deals: ", "no alternative certificate subject name matches"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectEveryPageFails(list, c.page, c.lines);
    if (HasFailure()) return;
  }
  // The TLS failures were the client's refusal, not a failure to connect.
  EXPECT_GT(untrusted->connections(), 0u);
  EXPECT_GT(wrongName->connections(), 0u);
  EXPECT_TRUE(untrusted->requests().empty());
  EXPECT_TRUE(wrongName->requests().empty());
}

TEST_F(UpstreamFaults, HugeListingsAndHostileRulesCostOneCycle) {
  start();
  ASSERT_NE(firstList(), "") << service->log();

  const auto anyList = [](const RawResponse& answer) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body.starts_with("[{")) << answer.body.substr(0, 200);
  };

  {
    SCOPED_TRACE("a listing page of 10,000 topics");
    Behaviour b = good();
    b.page = [](const UpstreamRequest& r) {
      return r.target.ends_with("&page=1") ? Reply::text(pageOf(1, 10'000))
                                           : Reply::text(R"({"topics":[]})");
    };
    const std::string cycle = cycleUnder(b, anyList);
    EXPECT_NE(cycle.find("INF Refreshing redirects\n"), std::string::npos) << cycle;
    EXPECT_EQ(countOf(cycle, "WRN"), 1u) << cycle;
    EXPECT_EQ(countOf(cycle, "WRN listing page 1 holds 10000 topics: only the first 2000 are used"),
              1u);
    const auto list = boost::json::parse(currentList().body).as_array();
    EXPECT_EQ(list.size(), 2'000u);
  }
  {
    SCOPED_TRACE("a pattern built for catastrophic backtracking");
    Behaviour b = good();
    b.rules = [](const UpstreamRequest&) {
      return Reply::text("[" + ruleJSON(R"(^https://slow\.example\.org/(?<baseUrl>(a+)+)$)") + "," +
                         ruleJSON(kGoodRule) + "]");
    };
    const std::string cycle = cycleUnder(b, anyList);
    EXPECT_EQ(
        countOf(cycle, "WRN redirect rule passed over for this cycle, its search hit a limit"), 1u)
        << cycle;
    // The rules after it still apply.
    EXPECT_NE(cycle.find("DBG Setting offer url to: https://shop.example.com/p/1\n"),
              std::string::npos)
        << cycle;
    const auto list = boost::json::parse(currentList().body).as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].at("Offer").at("url").as_string(), kSlowLink);
  }
  {
    SCOPED_TRACE("2,000 rules (as many as are used), only the last of which applies");
    Behaviour b = good();
    b.rules = [](const UpstreamRequest&) {
      std::string doc = "[";
      for (int i = 0; i < 1'999; ++i)
        doc += ruleJSON(R"(^https://r)" + std::to_string(i) + R"(\.example\.net/(?<baseUrl>.+))") +
               ",";
      return Reply::text(doc + ruleJSON(kGoodRule) + "]");
    };
    const std::string cycle = cycleUnder(b, anyList);
    EXPECT_EQ(cycle.find("WRN"), std::string::npos) << cycle;
    EXPECT_NE(cycle.find("DBG Setting offer url to: https://shop.example.com/p/1\n"),
              std::string::npos)
        << cycle;
  }
}

TEST_F(UpstreamFaults, SilentUpstreamsCostATimeOutEach) {
  start("2000");
  const std::string list = firstList();
  ASSERT_NE(list, "") << service->log();
  {
    SCOPED_TRACE("the forum never answers");
    // The time libcurl reports is when its timer fired, which may be late.
    expectEveryPageFails(list,
                         [](const UpstreamRequest&) { return Reply::broken(Fault::NeverAnswer); },
                         {"WRN error fetching deals: ", "Operation timed out after "});
  }
  {
    SCOPED_TRACE("the rules host never answers");
    Behaviour b = good();
    b.rules = [](const UpstreamRequest&) { return Reply::broken(Fault::NeverAnswer); };
    const std::string cycle = cycleUnder(b, [](const RawResponse& answer) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_TRUE(answer.body.starts_with("[{")) << answer.body.substr(0, 200);
    });
    EXPECT_EQ(countOf(cycle, "WRN error fetching redirects: "), 1u) << cycle;
    EXPECT_EQ(countOf(cycle, "Operation timed out after "), 1u) << cycle;
    // Published without rules: the link as harvested.
    const auto published = boost::json::parse(currentList().body).as_array();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].at("Offer").at("url").as_string(), kHop);
  }
}

}  // namespace
