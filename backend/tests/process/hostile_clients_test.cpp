// The real binary against clients that misbehave: many that never finish their
// header, some that never read, and requests built to confuse the framing.
// Each gets its own answer or a 4xx and a close; nobody else waits for them,
// and every descriptor they cost comes back.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.hpp"
#include "service.hpp"

using testing_support::parseResponses;
using testing_support::raiseOwnFileLimit;
using testing_support::RawConnection;
using testing_support::RawResponse;
using testing_support::ServiceOnPort;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// How many answers at the start of `received` have come whole.
std::size_t wholeAnswers(const std::string& received) {
  std::size_t n = 0;
  for (const RawResponse& r : parseResponses(received)) {
    const std::string length = r.header("Content-Length");
    if (r.body.size() != (length == "<absent>" ? 0 : std::stoul(length))) break;
    ++n;
  }
  return n;
}

// Sends `bytes` (as much as the server reads before it closes), then reads
// until the server closes, or, with `answers`, until that many answers have
// come whole and a moment has passed without more. Waits are deadlines for
// the server to act, so `closed` tells what it did however slow the machine.
std::string exchange(RawConnection& client, std::string_view bytes, bool& closed,
                     std::optional<std::size_t> answers = std::nullopt) {
  client.send(bytes);
  std::string received;
  for (;;) {
    const std::string next = client.receive(30s, 1);
    if (next.empty()) break;  // closed, reset, or silent all that time
    received += next + client.receive(0ms);
    if (answers && wholeAnswers(received) >= *answers) {
      received += client.receive(300ms);
      break;
    }
  }
  closed = client.end() != RawConnection::End::Open;
  return received;
}

// Sends what the kernel takes at once; the rest is dropped.
void sendSome(RawConnection& client, std::string_view bytes) {
  client.send(bytes, 0ms);
}

const std::string kList = "GET /api/v1/topics HTTP/1.1\r\nHost: a\r\n\r\n";
// Asks for a topic that is not listed: its answer is easy to tell from any other.
const std::string kProbe = "GET /api/v1/topics/77 HTTP/1.1\r\nHost: a\r\n\r\n";

class HostileClients : public ::testing::Test {
 protected:
  // Thousands of client sockets live in this process at once.
  static void SetUpTestSuite() { raiseOwnFileLimit(); }

  void SetUp() override {
    service = std::make_unique<ServiceOnPort>();
    ASSERT_TRUE(service->listening()) << service->log();
    port = service->port();
    ASSERT_TRUE(service->warmUp()) << service->log();
    expectListServed();
    baseline = descriptors();
  }

  std::size_t descriptors() const { return service->descriptors(); }

  // The service holds no more descriptors than before the test's clients came.
  void expectDescriptorsBackToBaseline() {
    std::size_t now = descriptors();
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         now > baseline && std::chrono::steady_clock::now() < deadline; now = descriptors())
      std::this_thread::sleep_for(50ms);
    EXPECT_LE(now, baseline);
  }

  // A well-behaved client asks for the list and gets it.
  void expectListServed() {
    const RawResponse answer = service->get("/api/v1/topics");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "null");
  }

  void TearDown() override {
    // Whatever the clients did, the process is still there and still serving.
    EXPECT_FALSE(service->waitForExit(0ms).has_value()) << service->log();
  }

  std::uint16_t port = 0;
  std::unique_ptr<ServiceOnPort> service;
  std::size_t baseline = 0;
};

TEST_F(HostileClients, ThousandsOfUnfinishedHeadersHoldUpNobody) {
  // 3,000, or as many as this process may open with some to spare.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const int count = static_cast<int>(std::min<rlim_t>(3000, limit.rlim_cur - 100));
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(c->connected()) << i;
    sendSome(*c, "GET /api/v1/topics HTTP/1.1\r\nHost: a\r\nX-Slow: ");
    slow.push_back(std::move(c));
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (auto& c : slow) sendSome(*c, "x");  // still coming, byte by byte
    expectListServed();
  }
  // The baseline may still count a warm-up connection in its lingering close,
  // or one of the refresh task's short-lived upstream sockets.
  constexpr std::size_t kTransient = 4;
  EXPECT_GE(descriptors() + kTransient, baseline + slow.size());
  slow.clear();
  expectDescriptorsBackToBaseline();
}

TEST_F(HostileClients, ClientsThatNeverReadHoldUpNobody) {
  std::string pipeline;
  for (int i = 0; i < 2000; ++i) pipeline += kList;
  std::vector<std::unique_ptr<RawConnection>> deaf;
  for (int i = 0; i < 50; ++i) {
    auto c = std::make_unique<RawConnection>(port, 4096);
    ASSERT_TRUE(c->connected());
    sendSome(*c, pipeline);
    deaf.push_back(std::move(c));
  }
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    expectListServed();
  }
  deaf.clear();
  expectDescriptorsBackToBaseline();
}

// Each request is followed on its connection by kProbe. A refused request is
// answered once, 4xx, and the connection closes unanswered for the probe;
// an accepted one is answered, then the probe gets its own 404.
TEST_F(HostileClients, HostileRequestsGetTheirOwnAnswerOrA4xxAndAClose) {
  const std::string big(20 * 1024, 'a');
  std::string manyFields = "GET /api/v1/topics HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 2000; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  manyFields += "\r\n";
  const struct {
    const char* name;
    std::string request;
    // 0: any 4xx, then a close; 200 or 405 (-1: any status): answered, then the probe too
    int status;
  } cases[] = {
      // sizes
      {"2,000 header fields", manyFields, 431},
      {"a 20 KiB target", "GET /" + big + " HTTP/1.1\r\nHost: a\r\n\r\n", 431},
      {"a 20 KiB method", big + " / HTTP/1.1\r\nHost: a\r\n\r\n", 431},
      // framing
      {"chunk size not hex",
       "POST /api/v1/topics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0},
      {"chunk size past 64 bits",
       "POST /api/v1/topics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10000000000000000\r\n",
       0},
      {"negative chunk size",
       "POST /api/v1/topics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", 0},
      {"chunk longer than its size",
       "POST /api/v1/topics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nabcdef\r\n0\r\n\r\n",
       0},
      {"two Content-Lengths that differ",
       "POST /api/v1/topics HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 40\r\n\r\n"
       "abc",
       0},
      {"a negative Content-Length",
       "POST /api/v1/topics HTTP/1.1\r\nHost: a\r\nContent-Length: -3\r\n\r\n", 0},
      {"bare LF line ends", "GET /api/v1/topics HTTP/1.1\nHost: a\n\n", 0},
      {"a bare CR", "GET /api/v1/topics HTTP/1.1\rHost: a\r\n\r\n", 0},
      // Folding may be read as a space or refused; this server reads it as a space.
      {"obsolete line folding", "GET /api/v1/topics HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n",
       200},
      // A proxy in front may frame these otherwise: refused, however read.
      {"Transfer-Encoding: identity, chunked",
       "POST /api/v1/topics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity, chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"Transfer-Encoding folded",
       "POST /api/v1/topics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"NUL in a field value", "GET /api/v1/topics HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s, 0},
      {"NUL in the target", "GET /api/v1/top\0ics HTTP/1.1\r\nHost: a\r\n\r\n"s, 0},
      {"space before the colon", "GET /api/v1/topics HTTP/1.1\r\nHost : a\r\n\r\n", 0},
      // methods, targets, versions
      {"a control character in the method", "G\x01T /api/v1/topics HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"no method", " /api/v1/topics HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"lower-case get", "get /api/v1/topics HTTP/1.1\r\nHost: a\r\n\r\n", 405},
      {"an unknown method", "BREW /api/v1/topics HTTP/1.1\r\nHost: a\r\n\r\n", 405},
      // Read as some other kind of target; what matters is that it is answered alone.
      {"CONNECT to a host", "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", -1},
      {"GET *", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"a target that is not a path", "GET topics HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"a broken escape", "GET /api/v1/topics/%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bytes above 0x7F in the target", "GET /api/v1/\xff\xfe HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"an HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0},
      {"HTTP/1.2, read as HTTP/1.1", "GET /api/v1/topics HTTP/1.2\r\nHost: a\r\n\r\n", 200},
      {"HTTP/1.x", "GET /api/v1/topics HTTP/1.x\r\nHost: a\r\n\r\n", 0},
      {"HTTP/2.0", "GET /api/v1/topics HTTP/2.0\r\nHost: a\r\n\r\n", 0},
      {"HTTP/0.9", "GET /api/v1/topics\r\n\r\n", 0},
      {"a version that is not one", "GET /api/v1/topics HTTP/x.y\r\nHost: a\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(port);
    ASSERT_TRUE(client.connected());
    bool closed = false;
    const bool accepted = c.status == 200 || c.status == 405 || c.status == -1;
    const std::string out = exchange(client, c.request + kProbe, closed,
                                     accepted ? std::optional<std::size_t>(2) : std::nullopt);
    const std::vector<RawResponse> responses = parseResponses(out);
    if (accepted) {
      // Taken as a request, and the probe behind it answered as itself.
      ASSERT_EQ(responses.size(), 2u) << out;
      if (c.status != -1) {
        EXPECT_EQ(responses[0].status, c.status);
        EXPECT_EQ(responses[0].head.substr(0, 9), "HTTP/1.1 ");
      }
      EXPECT_EQ(responses[1].body, R"({"error":"Topic not found"})");
      EXPECT_FALSE(closed);
      continue;
    }
    ASSERT_EQ(responses.size(), 1u) << out;
    if (c.status != 0) {
      EXPECT_EQ(responses[0].status, c.status) << out;
    } else {
      EXPECT_GE(responses[0].status, 400) << out;
      EXPECT_LT(responses[0].status, 500) << out;
    }
    EXPECT_TRUE(closed) << out;
  }
  expectListServed();
  expectDescriptorsBackToBaseline();
}

TEST_F(HostileClients, AnswersFollowTheirRequestsInOrder) {
  const struct {
    const char* name;
    std::string requests;
    std::vector<int> statuses;
    bool closed;
  } cases[] = {
      {"pipelined, mixed",
       kProbe + kList + "GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n" +
           "DELETE /api/v1/topics HTTP/1.1\r\nHost: a\r\n\r\n" + kList,
       {404, 200, 404, 405, 200},
       false},
      {"HTTP/1.0 closes after one answer",
       "GET /api/v1/topics HTTP/1.0\r\n\r\n" + kProbe,
       {200},
       true},
      {"HTTP/1.0 kept alive",
       "GET /api/v1/topics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kProbe,
       {200, 404},
       false},
      {"HTTP/1.1 asking to close",
       "GET /api/v1/topics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + kProbe,
       {200},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(port);
    ASSERT_TRUE(client.connected());
    bool closed = false;
    const std::string out =
        exchange(client, c.requests, closed,
                 c.closed ? std::nullopt : std::optional<std::size_t>(c.statuses.size()));
    const std::vector<RawResponse> responses = parseResponses(out);
    std::vector<int> statuses;
    for (const auto& r : responses) statuses.push_back(r.status);
    EXPECT_EQ(statuses, c.statuses) << out;
    EXPECT_EQ(closed, c.closed) << out;
    // The probe's answer is its own: the JSON not-found body, never the list.
    for (const auto& r : responses) {
      if (r.status == 404 && r.body.starts_with("{")) {
        EXPECT_EQ(r.body, R"({"error":"Topic not found"})");
      }
    }
  }
}

}  // namespace

namespace {

// CPU seconds the process has used, user and system.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The service with 512 descriptors.
struct Limited : ServiceOnPort {
  explicit Limited(Env env) : ServiceOnPort({std::move(env), std::nullopt}, 512) {}

  bool served() { return get("/api/v1/topics").status != 0; }
};

TEST(Descriptors, OutOfDescriptorsTheServiceWaitsAndServesOn) {
  raiseOwnFileLimit();
  // A cap above the descriptor limit (512): accepting runs out first.
  Limited limited(Limited::Env{{"HTTP_MAX_CONNECTIONS", "1000"}});
  ASSERT_TRUE(limited.listening()) << limited.log();
  RawConnection regular(limited.port());
  bool closed = false;
  ASSERT_EQ(parseResponses(exchange(regular, kList, closed, 1)).size(), 1u);

  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 700; ++i) flood.push_back(std::make_unique<RawConnection>(limited.port()));
  std::this_thread::sleep_for(300ms);
  const double before = cpuSeconds(limited.pid());
  std::this_thread::sleep_for(1s);
  // Backing off, not spinning on accept: a spinning loop would use the whole second.
  EXPECT_LT(cpuSeconds(limited.pid()) - before, 0.5);
  // The connection it had is served as before.
  EXPECT_EQ(parseResponses(exchange(regular, kList, closed, 1)).size(), 1u);

  flood.clear();
  bool served = false;
  // The service lets the flood go at its own pace; a newcomer is turned away until then.
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    served = limited.served();
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  EXPECT_FALSE(limited.waitForExit(0ms).has_value()) << limited.log();
}

TEST(Descriptors, TheDefaultCapKeepsDescriptorsInReserve) {
  raiseOwnFileLimit();
  // 512 descriptors: the cap is at most 384 (less the loop threads' page
  // pipes on a machine of many CPUs), so the service closes the rest itself
  // instead of running out (the oldest, which have sent nothing, make room
  // for the newcomers as the service accepts them).
  Limited limited(Limited::Env{});
  ASSERT_TRUE(limited.listening()) << limited.log();
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 450; ++i) flood.push_back(std::make_unique<RawConnection>(limited.port()));
  // The server closes those it turns away as it accepts them, at its own pace.
  std::vector<bool> closed(flood.size(), false);
  std::size_t turnedAway = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       turnedAway < 450u - 384u && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (closed[i]) continue;
      flood[i]->receive(0ms);
      closed[i] = flood[i]->end() != RawConnection::End::Open;
      turnedAway += closed[i];
    }
  }
  EXPECT_GE(turnedAway, 450u - 384u);
  EXPECT_LT(turnedAway, 450u);
  flood.clear();
  bool served = false;
  // The service lets the flood go at its own pace; a newcomer is turned away until then.
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    served = limited.served();
    if (!served) std::this_thread::sleep_for(100ms);
  }
  const std::string& log = limited.log();
  EXPECT_TRUE(served) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

}  // namespace
