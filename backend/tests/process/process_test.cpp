// The real binary, started as a user would start it, spoken to in raw HTTP.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "raw_client.hpp"
#include "service.hpp"

using testing_support::canConnect;
using testing_support::freePort;
using testing_support::parseResponses;
using testing_support::RawResponse;
using testing_support::requestOnce;
using testing_support::roundTrip;
using testing_support::Service;
using testing_support::ServiceOnPort;
using namespace std::chrono_literals;

namespace {

// Tests that append a port and a newline get an exact match, as 808 would otherwise be found in
// 8080. The newline follows the number directly when colours are off; a coloured line has a reset
// escape between them.
const std::string kServing = "Serving requests on port ";

// A variable mapped to nullopt is left out of the service's environment, while an empty string is
// passed on as present but empty. Without dotenv text no .env file is written.
Service::Options options(std::map<std::string, std::optional<std::string>> env,
                         std::optional<std::string> dotenv = std::nullopt) {
  return {std::move(env), std::move(dotenv)};
}

TEST(Startup, DefaultPortIs8080) {
  // The default cannot be moved to a free port, so a machine where 8080 is taken skips the test
  // instead of failing it.
  if (canConnect(8080)) GTEST_SKIP() << "something else listens on 8080 here";
  Service service(options({{"NO_COLOR", "1"}}));
  ASSERT_TRUE(service.waitForLog(kServing + "8080\n")) << service.log();
  // The log line is written before the service tries to listen, so the socket has to be checked
  // separately.
  EXPECT_EQ(service.listeningPort(), 8080);
}

// Each source names a port picked for it, so the port that ends up open tells which source was
// used. Service drops any HTTP_PORT inherited from the test run, which keeps the "file only" case
// free of an environment value.
TEST(Startup, PortComesFromEnvironmentThenDotenv) {
  struct Case {
    std::string name;
    bool inEnv;
    bool inFile;
    bool expectEnv;  // else the file's port
  } cases[] = {
      {"file only", false, true, false},
      {"environment wins", true, true, true},
      {"environment only", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t envPort = freePort(), filePort = freePort();
    Service::Options options;
    options.env["NO_COLOR"] = "1";
    if (c.inEnv) options.env["HTTP_PORT"] = std::to_string(envPort);
    if (c.inFile) options.dotenv = "HTTP_PORT=" + std::to_string(filePort) + "\n";
    Service service(options);
    std::uint16_t expected = c.expectEnv ? envPort : filePort;
    ASSERT_TRUE(service.waitForLog(kServing + std::to_string(expected) + "\n")) << service.log();
    EXPECT_EQ(service.listeningPort(), expected);
    EXPECT_EQ(requestOnce(expected, "GET /api/v1/topics").status, 200);
  }
}

TEST(Startup, DotenvStatementsThatSetThePort) {
  // The percent sign marks where the port goes. A comment after a space is cut off, as in
  // "HTTP_PORT = 9000 # local"; without the space it stays part of the value, which a later test
  // relies on.
  for (std::string statement : {"export HTTP_PORT=%", "HTTP_PORT: %", "HTTP_PORT = % # local",
                                "HTTP_PORT='%'", "# comment\n\nHTTP_PORT=\"%\"\n"}) {
    std::string port = std::to_string(freePort());
    statement.replace(statement.find('%'), 1, port);
    SCOPED_TRACE(statement);
    Service service(options({{"NO_COLOR", "1"}}, statement));
    ASSERT_TRUE(service.waitForLog(kServing + port + "\n")) << service.log();
    EXPECT_EQ(service.listeningPort(), std::stoi(port));
  }
}

// An empty HTTP_PORT still counts as set, so the file's port 1 is not applied. The service then
// listens on a port the system picks, which the log does not tell and the test has to look up.
TEST(Startup, EmptyPortTextLetsTheSystemChoose) {
  Service service(options({{"HTTP_PORT", ""}, {"NO_COLOR", "1"}}, "HTTP_PORT=1\n"));
  // With no port text, the newline comes straight after the trailing space of the prefix.
  ASSERT_TRUE(service.waitForLog(kServing + "\n")) << service.log();
  auto port = service.listeningPort();
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 1);
  // The list is still null because Service points an unnamed upstream at a local port where
  // nothing listens.
  EXPECT_EQ(requestOnce(*port, "GET /api/v1/topics").body, "null");
}

// The port text is logged as given before it is used, so a bad one shows up in both the serving
// line and the listen error, and the process then ends with a non-zero status.
TEST(Startup, UnusablePortsEndTheProcessAfterTheFirstLine) {
  std::uint16_t busy = freePort();
  // Declared outside the loop so that it holds its port until the last case has run.
  Service holder(options({{"HTTP_PORT", std::to_string(busy)}, {"NO_COLOR", "1"}}));
  ASSERT_TRUE(holder.waitForLog(kServing)) << holder.log();
  // Waiting for the log alone is not enough: the line precedes the listen call, and the "in use"
  // case could then take the port first.
  ASSERT_TRUE(holder.listeningPort().has_value());

  // Used as "::" plus the number. For 9000 the error line then starts "ERR listen tcp :::9000: ",
  // one colon from the message and two from the value.
  const std::string freeText = std::to_string(freePort());
  struct Case {
    std::string name;
    Service::Options options;
    std::string port;
  } cases[] = {
      {"out of range", options({{"HTTP_PORT", "99999"}, {"NO_COLOR", "1"}}), "99999"},
      {"in use", options({{"HTTP_PORT", std::to_string(busy)}, {"NO_COLOR", "1"}}),
       std::to_string(busy)},
      {"comment glued to value", options({{"NO_COLOR", "1"}}, "HTTP_PORT=9000# local\n"),
       "9000# local"},
      {"an address, not a port", options({{"HTTP_PORT", "::" + freeText}, {"NO_COLOR", "1"}}),
       "::" + freeText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service(c.options);
    auto status = service.waitForExit();
    // No status means that the process was still running at the time-out.
    ASSERT_TRUE(status.has_value()) << service.log();
    EXPECT_NE(*status, 0);
    // The refresh task logs alongside, so the serving line need not be the very first.
    const std::string& log = service.log();
    const auto serving = log.find("INF " + kServing + c.port + "\n");
    const auto failure = log.find("ERR listen tcp :" + c.port + ": ");
    ASSERT_NE(serving, std::string::npos) << log;
    ASSERT_NE(failure, std::string::npos) << log;
    // Both are offsets into the same log, so the smaller one was written earlier.
    EXPECT_LT(serving, failure) << log;
  }
}

// In both files NO_COLOR=1 is a valid first line and the fault comes later. Colours in the log
// therefore show that the lines before the fault were dropped too. The port comes from the
// environment, so the service still starts.
TEST(Startup, MalformedDotenvAppliesNothingAndSaysSo) {
  // Each added line doubles A: 16 bytes doubled 30 times are 16 x 2^30 bytes.
  std::string doubling = "NO_COLOR=1\nA=xxxxxxxxxxxxxxxx\n";
  for (int i = 0; i < 30; ++i) doubling += "A=$A$A\n";  // toward 16 GiB without a cap
  for (const std::string& file : {std::string("NO_COLOR=1\nTWO WORDS\nMORE=1\n"), doubling}) {
    SCOPED_TRACE(file.substr(0, 30));
    std::string port = std::to_string(freePort());
    Service service(options({{"HTTP_PORT", port}}, file));
    // No newline after the port here, since the coloured line has its reset escape there.
    ASSERT_TRUE(service.waitForLog(kServing + port)) << service.log();
    const std::string& log = service.log();
    EXPECT_NE(log.find("could not load .env file: "), std::string::npos) << log;
    EXPECT_NE(log.find("\x1b[90m"), std::string::npos) << "NO_COLOR must not have been applied";
  }
}

// The three services use the same port one after another. Each block ends its service before the
// next one starts, so the braces are needed.
TEST(Logging, LinesCarryTimeLabelAndColours) {
  std::string port = std::to_string(freePort());
  {
    Service coloured(options({{"HTTP_PORT", port}, {"TZ", "UTC"}}));
    ASSERT_TRUE(coloured.waitForLog(kServing + port)) << coloured.log();
    // Grey time, green label and bold message, each closed by a reset. The hour runs from 1 to 12
    // without a leading zero, so 9:05AM matches and 09:05AM does not.
    std::regex line(
        "\x1b\\[90m(1[0-2]|[1-9]):[0-5][0-9](AM|PM)\x1b\\[0m \x1b\\[32mINF\x1b\\[0m "
        "\x1b\\[1mServing requests on port " +
        port + "\x1b\\[0m\n");
    EXPECT_TRUE(std::regex_search(coloured.log(), line)) << coloured.log();
  }
  {
    Service plain(options({{"TZ", "UTC"}}, "HTTP_PORT=" + port + "\nNO_COLOR=1\n"));
    ASSERT_TRUE(plain.waitForLog(kServing + port)) << plain.log();
    // Anchored to the start of a line, so an escape left before the hour would make the match
    // fail.
    std::regex line("(^|\n)(1[0-2]|[1-9]):[0-5][0-9](AM|PM) INF Serving requests on port " + port +
                    "\n");
    EXPECT_TRUE(std::regex_search(plain.log(), line)) << plain.log();
  }
  {
    // Present but empty: colours stay on and the file's value is not applied.
    Service empty(options({{"HTTP_PORT", port}, {"NO_COLOR", ""}}, "NO_COLOR=1\n"));
    ASSERT_TRUE(empty.waitForLog(kServing + port)) << empty.log();
    EXPECT_NE(empty.log().find("\x1b[32mINF"), std::string::npos) << empty.log();
  }
}

// One service is started for the whole suite and shared by its tests through the static members,
// so a test here must not stop it or depend on what another test sent.
class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new ServiceOnPort();
    ASSERT_TRUE(service->waitForLog(kServing)) << service->log();
    // The log line comes before the socket is open; without this check the first request could be
    // refused.
    ASSERT_TRUE(service->listening()) << service->log();
    port = service->port();
  }
  // Runs the Service destructor, which kills the process and removes its directory.
  static void TearDownTestSuite() { delete service; }
  static inline ServiceOnPort* service = nullptr;
  static inline std::uint16_t port = 0;
};

TEST_F(Routing, AnswersOfTheMultiplexerAndRouter) {
  // An untidy path as sent is answered with 307, while dots hidden as %2e are found after decoding
  // and answered with 301. Both keep the query: "/api/%2e%2e?x" becomes "/?x". The value
  // "<absent>" stands for a header that the answer does not have.
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string header, value;  // one header to check, if named
  } cases[] = {
      {"GET /api/v1/topics", 200, "null", "Content-Type", "application/json"},
      {"GET /api/v1/topics?page=2", 200, "null", "Content-Type", "application/json"},
      {"GET /api//v1/./topics?x=1", 307, "", "Location", "/api/v1/topics?x=1"},
      {"GET /api/v1/topics/%2e%2e", 301, "", "Location", "/api/v1"},
      {"GET /%2e", 301, "", "Location", "/"},
      {"GET /api/%2e%2e?x", 301, "", "Location", "/?x"},
      {"GET /api/v1", 404, "404 page not found\n", "X-Content-Type-Options", "nosniff"},
      {"GET /api/v1/topics/", 404, "404 page not found\n", "Content-Type",
       "text/plain; charset=utf-8"},
      {"GET /api/v1/topics/12%2F3", 404, "404 page not found\n", "", ""},
      {"GET /", 307, "", "Location", "board/"},
      {"GET /nothing-here", 404, "404 page not found\n", "", ""},
      {"POST /api/v1/topics", 405, "", "Allow", "<absent>"},
      {"DELETE /api/v1/topics/5", 405, "", "Content-Type", "<absent>"},
      {"get /api/v1/topics", 405, "", "", ""},
      {"GET /api/v1/topics/123", 404, "{\"error\":\"Topic not found\"}", "Content-Type",
       "application/json"},
      {"GET /api/v1/topics/%31%32%33", 404, "{\"error\":\"Topic not found\"}", "", ""},
      {"OPTIONS *", 200, "", "Content-Length", "0"},
      {"GET *", 400, "", "Connection", "close"},
      {"GET /api/v1/topics/%zz", 400, "", "Connection", "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawResponse r = service->request(c.request);
    EXPECT_EQ(r.status, c.status) << r.head;
    // The body of a 307 is left unchecked, so the empty strings in those rows assert nothing.
    if (c.status != 307) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.header.empty()) {
      EXPECT_EQ(r.header(c.header), c.value) << r.head;
    }
  }
}

TEST_F(Routing, FollowingThePermanentRedirectEndsInNotFound) {
  RawResponse moved = service->get("/api/v1/topics/%2e%2e");
  ASSERT_EQ(moved.status, 301);
  // The redirect leads to /api/v1, which has no route of its own.
  EXPECT_EQ(service->get(moved.header("Location")).status, 404);
}

TEST_F(Routing, HeadIsNotAllowedOnRoutes) {
  auto out =
      roundTrip(port, "HEAD /api/v1/topics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // Compared as raw text, since an answer to HEAD carries no body whatever its length header says.
  // Calling rfind with position 0 tests the prefix.
  EXPECT_EQ(out.rfind("HTTP/1.1 405", 0), 0u) << out;
}

// A body the server cannot frame must not be read as the next request.
TEST_F(Routing, RequestsWithUnframeableBodiesAreRefusedAndClosed) {
  // Read as a request, this would get a 404 of its own, so a second response in the output gives
  // away that the body was taken for requests.
  const std::string smuggled = "GET /api/v1/topics/77 HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string name, head;
    int status;
  } cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", 400},
      {"identity", "Transfer-Encoding: identity\r\n", 400},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", 400},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"coding and length", "Transfer-Encoding: gzip\r\nContent-Length: 47\r\n", 400},
      {"length and coding", "Content-Length: 47\r\nTransfer-Encoding: chunked\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = roundTrip(port, "POST /api/v1/topics HTTP/1.1\r\nHost: a\r\n" + c.head + "\r\n" +
                                   smuggled + smuggled);
    auto responses = parseResponses(out);
    ASSERT_EQ(responses.size(), 1u) << out;
    EXPECT_EQ(responses[0].status, c.status);
    EXPECT_EQ(responses[0].header("Connection"), "close");
  }

  // Chunked as the last coding frames the body; what follows it is the next request.
  auto framed = parseResponses(roundTrip(
      port,
      "POST /api/v1/topics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n" +
          smuggled));
  // The 3-byte chunk and the zero chunk end the body. The POST gets its 405, the connection stays
  // open, and the request for topic 77 gets the 404.
  ASSERT_EQ(framed.size(), 2u);
  EXPECT_EQ(framed[0].status, 405);
  EXPECT_EQ(framed[1].status, 404);
}

TEST_F(Routing, HostIsRequiredOnceFromHttp11On) {
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"1.1 without Host", "GET /api/v1/topics HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /api/v1/topics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Hosts on 1.0", "GET /api/v1/topics HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"1.0 without Host", "GET /api/v1/topics HTTP/1.0\r\n\r\n", 200},
      {"empty Host", "GET /api/v1/topics HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second request follows each case on the same connection. One response means that the
    // server closed after the first, be it for the 400, for HTTP/1.0 or for Connection: close.
    auto responses =
        parseResponses(roundTrip(port, c.request + "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, c.status);
  }
}

}  // namespace
