// GET /api/v1/topics/{id} over a real socket, with the forum API played by
// fetchers that answer from a table, on demand, or all at once.

#include "details/details.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "fake_fetcher.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "raw_client.hpp"
#include "test_clock.hpp"
#include "upstream.hpp"

namespace client = platform::client;
namespace http = platform::http;
using dealfeed::App;
using dealfeed::DetailFetches;
using dealfeed::Topic;
using dealfeed::TopicDetails;
using testing_support::FakeFetcher;
using namespace std::chrono_literals;

namespace {

// The table and parked fetchers never dial this address; it only prefixes the URLs they record.
// Tests that use the real client pass the URL of a local Upstream instead.
constexpr const char* kForum = "https://forum.example.com";

// Two calls with the same arguments give equal topics, so a test may publish `topic(5, "other")`
// and later build it again for the expected body.
Topic topic(std::uint64_t id, std::string title) {
  Topic t;
  t.TopicID = id;
  t.ForumID = 9;
  t.Title = std::move(title);
  t.WebPath = "/t/" + std::to_string(id);
  t.Votes.Up = 4;
  t.Score = 4;
  return t;
}

// Builds the expected body with the service's own encoder, so a comparison checks which topic and
// texts were joined, not how they are escaped. The escapes are checked against literal text in
// HtmlInTheDescriptionIsWrittenWithEscapes.
std::string detailsJSON(const Topic& t, std::string description, std::string firstPost) {
  return dealfeed::toJSON(TopicDetails{t, std::move(description), std::move(firstPost)});
}

// The message is pasted in unescaped, so it must hold no quotes, backslashes or control
// characters.
std::string errorJSON(const std::string& message) {
  return R"({"error":")" + message + R"("})";
}

// Holds every callback until the test lets it go, from the test's thread.
class ParkedFetcher : public client::Fetcher {
 public:
  // Returns at once and leaves the request open; the callback runs only when the test calls
  // release().
  void get(std::string url, client::Callback done) override {
    std::lock_guard lock(mutex_);
    // `urls_` only grows while `parked_` shrinks with each release, so requests() counts
    // everything ever asked for.
    urls_.push_back(std::move(url));
    parked_.push_back(std::move(done));
    arrived_.notify_all();
  }
  // Waits for the first request; false when none comes (a hang guard, not a timing check).
  bool awaitRequest() {
    std::unique_lock lock(mutex_);
    // The predicate looks at what is parked, not at the notification, so a request that came
    // before this call counts too. After a release has emptied `parked_`, the next call waits for
    // a new fetch.
    return arrived_.wait_for(lock, 60s, [this] { return !parked_.empty(); });
  }
  std::size_t requests() {
    std::lock_guard lock(mutex_);
    return urls_.size();
  }
  // Completes the oldest parked request on the calling thread. At least one must be parked, so
  // callers first wait with awaitRequest() or awaitWaiting().
  void release(client::Result result) {
    client::Callback done;
    {
      // The lock ends before the callback runs: the callback enters the service's code, and a new
      // get() from there would block on this mutex.
      std::lock_guard lock(mutex_);
      done = std::move(parked_.front());
      parked_.erase(parked_.begin());
    }
    done(std::move(result));
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> urls_;
  std::vector<client::Callback> parked_;
};

// The service on a private multiplexer behind a real server, made by each
// test with the forum it fetches from; the log goes to a memory file that
// each test reads back.
class Details : public ::testing::Test {
 protected:
  // Before any thread of the suite exists: the logger and the client read these.
  static void SetUpTestSuite() {
    // Without colour codes a log line can be compared as plain text, such as " WRN " followed by
    // the message.
    setenv("NO_COLOR", "1", 1);
    // A proxy set in the environment could draw off the real client's requests to the local
    // Upstream.
    for (const char* proxy : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      unsetenv(proxy);
  }

  void SetUp() override {
    // A new memory file for each test, so logged() starts out empty and holds nothing from the
    // test before.
    logFd = memfd_create("log", 0);
    ASSERT_GE(logFd, 0);
    platform::log::setOutput(logFd);
  }
  void TearDown() override {
    // No server exists if the test never called serve(). stop() has to come before join(), because
    // the thread is inside server->serve() until then.
    if (server) {
      server->stop();
      serving.join();
    }
    // The logger is pointed back at stderr before the descriptor is closed; otherwise a later line
    // would go to a closed descriptor, or to another file that was given the same number.
    platform::log::setOutput(STDERR_FILENO);
    close(logFd);
  }

  // The App and its details, fetched through `forum` from `forumURL`; no
  // forum: an App without details. Made before the server's first thread.
  void serve(client::Fetcher* forum, std::string forumURL = kForum,
             std::chrono::seconds cacheSeconds = 0s, std::size_t cacheBytes = 64 << 20) {
    // Without a forum `fetches` stays empty, so the App gets a null `details`. It is built before
    // the App because the App is handed its raw pointer.
    if (forum != nullptr) {
      fetches = std::make_unique<DetailFetches>(
          DetailFetches::Inputs{*forum, forumURL, cacheSeconds, &clock, cacheBytes, &publications});
    }
    App::Inputs inputs;
    inputs.forumAPIURL = forumURL;
    // The App and the fetches share this one object. That is how a publish through
    // `app->CurrentTopics` also leads to expired documents being dropped from the cache.
    inputs.publications = &publications;
    inputs.details = fetches.get();
    app = std::make_unique<App>(std::move(inputs));
    app->Initialize(mux);
    http::ServerOptions options;
    // Kept far below the number of overlapping requests in the crowd tests, so a handler that
    // blocked its thread while waiting for the forum would show.
    options.threads = 2;
    server = std::make_unique<http::Server>(
        [this](http::Request& r, http::Responder w) { mux.serve(r, std::move(w)); }, options);
    // Port 0 lets the system choose a free port, which get() reads from server->port(). Listening
    // before the thread starts means a client can connect as soon as serve() returns.
    ASSERT_EQ(server->listen("127.0.0.1:0"), std::nullopt);
    serving = std::thread([this] { server->serve(); });
  }

  // The target goes into the request line as it stands, so percent escapes reach the server
  // unchanged. Tests whose answer is held back pass a longer `quiet` than the default 10 s.
  testing_support::RawResponse get(const std::string& target,
                                   std::chrono::milliseconds quiet = 10s) {
    const auto out = testing_support::roundTrip(
        server->port(), "GET " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        quiet);
    const auto responses = testing_support::parseResponses(out);
    // Anything but exactly one response, be it none or two, becomes a default RawResponse, so a
    // missing or doubled answer is not mistaken for the expected one.
    return responses.size() == 1 ? responses[0] : testing_support::RawResponse{};
  }

  // Everything logged so far.
  std::string logged() const {
    // Lines still held by the logger must reach the file before its size is taken.
    platform::log::flush();
    // Seeking to the end gives the size, and pread() does not move the offset, so the logger's
    // next line is still appended after the text already there.
    std::string text(static_cast<std::size_t>(lseek(logFd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(logFd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  }

  // The one upstream URL of topic 123.
  static std::string url123() { return std::string(kForum) + "/api/topics/123"; }

  int logFd = -1;
  // Declared before `publications` and `fetches`, which both keep a pointer to it. The cache tests
  // replace its `steady` function.
  testing_support::TestClock clock;
  dealfeed::Publications publications{{.clock = &clock}};
  http::ServeMux mux;
  // Outlive the fake upstream: its thread may still be in a callback of
  // `fetches` when it stops.
  std::unique_ptr<DetailFetches> fetches;
  // Declared after `fetches`, and so destroyed before it, since the App was given a raw pointer to
  // the fetches.
  std::unique_ptr<App> app;
  FakeFetcher upstream;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  // The title carries HTML characters, so each body compared with this topic has also been through
  // the encoder's escapes. Tests that need a changed topic copy it.
  const Topic listed = topic(123, "Tom & Jerry <4K>");
};

// Listing decides what is fetched: an id that is not in the current list, or not in its plain
// decimal form, gets 404 without a request to the forum.
TEST_F(Details, OnlyListedIdsWrittenInDecimalAreFetched) {
  serve(&upstream);
  // Nothing has been published yet, so the list is empty and even 123 is unknown.
  testing_support::RawResponse before = get("/api/v1/topics/123");
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(before.body, errorJSON("Topic not found"));
  EXPECT_EQ(before.header("Content-Type"), "application/json");

  // Topic 0 is listed so that "-0" and "00" below are refused for their spelling and not merely
  // for being absent.
  app->CurrentTopics.publish({topic(5, "a"), listed, topic(0, "zero")});
  upstream.answer(url123(), FakeFetcher::complete(R"({"topic":{"description":"d"}})"));
  upstream.answer(std::string(kForum) + "/api/topics/0", FakeFetcher::complete("null"));
  // A lenient number parser would read the first four as 123 and the last two as 0. "12" and
  // "1230" catch a comparison by prefix.
  for (const char* id : {"0123", "+123", "123%20", "123abc", "12", "1230", "-0", "00"}) {
    testing_support::RawResponse r = get(std::string("/api/v1/topics/") + id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, errorJSON("Topic not found")) << id;
  }
  EXPECT_TRUE(upstream.requests().empty()) << "nothing fetched for ids that are not listed";
  EXPECT_EQ(logged(), "") << "a miss is not logged";

  // "%31%32%33" is "123" once decoded, so the path is unescaped before the id is checked. By the
  // same step "123%20" above became "123" with a trailing space and was refused.
  for (const char* id : {"123", "%31%32%33"}) {
    testing_support::RawResponse r = get(std::string("/api/v1/topics/") + id);
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.body, detailsJSON(listed, "d", "")) << id;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(get("/api/v1/topics/0").body, detailsJSON(topic(0, "zero"), "", ""));
  // Both spellings of 123 caused a fetch of their own, as serve() keeps no cache by default, and
  // both asked for the same plain URL.
  EXPECT_EQ(upstream.requests(),
            (std::vector<std::string>{url123(), url123(), std::string(kForum) + "/api/topics/0"}));
}

TEST_F(Details, TakesTheDescriptionAndFirstPostWhereTheyAreOfTheRightKind) {
  serve(&upstream);
  struct Case {
    std::string document, description, firstPost;
  };
  // A value of the wrong kind counts as absent rather than as an error. Names match by exact case,
  // so "Description" is ignored; of a repeated member the last wins, giving "new"; and only the
  // first element of `posts` is looked at, so a body in the second does not stand in for a missing
  // first.
  const std::vector<Case> cases = {
      {"null", "", ""},
      {"{}", "", ""},
      {R"({"topic":{"description":"d"},"posts":[{"body":"b"}]})", "d", "b"},
      {R"({"posts":[{"body":"b","id":1},{"body":"c"}],"extra":[1e300,{}],)"
       R"("topic":{"x":{},"description":"d"}})",
       "d", "b"},
      {R"({"topic":{"description":null},"posts":[{"body":null}]})", "", ""},
      {R"({"topic":{"description":5},"posts":[{"body":true}]})", "", ""},
      {R"({"topic":{"Description":"d"},"posts":[{"Body":"b"}]})", "", ""},
      {R"({"Topic":{"description":"d"},"Posts":[{"body":"b"}]})", "", ""},
      {R"({"topic":"d","posts":{"body":"b"}})", "", ""},
      {R"({"topic":["d"],"posts":[]})", "", ""},
      {R"({"posts":["text",{"body":"b"}]})", "", ""},
      {R"({"posts":[null,{"body":"b"}]})", "", ""},
      {R"({"topic":{"description":"old"},"topic":{"description":"new"}})", "new", ""},
      {R"({"topic":{"description":"\u00e9\n"},"posts":[{"body":""}]})", "\xc3\xa9\n", ""},
  };
  app->CurrentTopics.publish({listed});
  for (const Case& c : cases) {
    upstream.answer(url123(), FakeFetcher::complete(c.document));
    testing_support::RawResponse r = get("/api/v1/topics/123");
    EXPECT_EQ(r.status, 200) << c.document;
    EXPECT_EQ(r.body, detailsJSON(listed, c.description, c.firstPost)) << c.document;
  }
  // Missing or mistyped members are not failures, so none of these documents may leave a warning.
  EXPECT_EQ(logged(), "");
}

TEST_F(Details, HtmlInTheDescriptionIsWrittenWithEscapes) {
  serve(&upstream);
  app->CurrentTopics.publish({listed});
  upstream.answer(
      url123(), FakeFetcher::complete(R"({"topic":{"description":"<p>Fish & chips</p>\u2028"}})"));
  // Compared with literal text: an expectation made with detailsJSON() would use the same encoder
  // and agree with it even if the escapes were lost.
  const std::string body = get("/api/v1/topics/123").body;
  EXPECT_NE(body.find(R"("description":"\u003cp\u003eFish \u0026 chips\u003c/p\u003e\u2028")"),
            std::string::npos)
      << body;
  // The title comes from the list and not from the forum's document, yet it must be escaped in the
  // same way.
  EXPECT_NE(body.find(R"("title":"Tom \u0026 Jerry \u003c4K\u003e")"), std::string::npos) << body;
}

// Every kind of failure answers 500 with a short general message, while the exact cause goes only
// to the log.
TEST_F(Details, FailuresAnswer500AndLogOneWarning) {
  serve(&upstream);
  struct Case {
    const char* what;
    client::Result result;
    std::string message;  // the error body's
    std::string line;     // the warning, exactly, or its beginning when `prefix`
    bool prefix = false;
  };
  const std::string fetch = "error fetching topic details: ";
  const std::string parse = "could not unmarshal response body: ";
  // The status is judged before the body: a 500 with usable members still fails, and a 503 that
  // was cut short reports its status, not the cut. A 204 passes the status check and fails in
  // parsing, because its body is empty. Control bytes from outside are logged as visible text, so
  // "\r\n" cannot start a line of its own.
  const std::vector<Case> cases = {
      {"unreachable", FakeFetcher::noAnswer("Could not resolve host: forum.example.com"),
       "Failed to fetch details", fetch + "Could not resolve host: forum.example.com\n"},
      {"outside text with controls", FakeFetcher::noAnswer("bad\x1b[2J\r\nWRN forged"),
       "Failed to fetch details", fetch + "bad\\x1b[2J\\r\\nWRN forged\n"},
      {"not found, with an object",
       FakeFetcher::complete(R"({"message":"not found"})", 404, "Not Found"),
       "Failed to fetch details",
       fetch + "GET " + url123() + ": unexpected status 404 Not Found\n"},
      {"server error, with the members",
       FakeFetcher::complete(R"({"topic":{"description":"d"}})", 500, "Internal Server Error"),
       "Failed to fetch details",
       fetch + "GET " + url123() + ": unexpected status 500 Internal Server Error\n"},
      {"not modified", FakeFetcher::complete("", 304, "Not Modified"), "Failed to fetch details",
       fetch + "GET " + url123() + ": unexpected status 304 Not Modified\n"},
      {"error status, cut short", FakeFetcher::incomplete(R"({"to)", "connection reset", 503),
       "Failed to fetch details", fetch + "GET " + url123() + ": unexpected status 503\n"},
      {"cut short",
       FakeFetcher::incomplete(R"({"topic":{"descr)", "transfer closed with 90 bytes remaining"),
       "Failed to read response",
       "could not read response body: transfer closed with 90 bytes remaining\n"},
      {"array", FakeFetcher::complete("[]"), "Failed to parse response",
       parse + "cannot decode array into value of type object"},
      {"text", FakeFetcher::complete(R"("description")"), "Failed to parse response",
       parse + "cannot decode string into value of type object"},
      {"number", FakeFetcher::complete("123"), "Failed to parse response",
       parse + "cannot decode number into value of type object"},
      {"boolean", FakeFetcher::complete("true"), "Failed to parse response",
       parse + "cannot decode bool into value of type object"},
      {"html", FakeFetcher::complete("<html><body>Busy</body></html>"), "Failed to parse response",
       parse, true},
      {"empty", FakeFetcher::complete(""), "Failed to parse response", parse, true},
      {"no content", FakeFetcher::complete("", 204, "No Content"), "Failed to parse response",
       parse, true},
      {"overflowing number in an ignored member",
       FakeFetcher::complete(R"({"topic":{"description":"d"},"rank":1e400})"),
       "Failed to parse response", parse + "number 1e400 is out of the range of a 64-bit float"},
  };
  app->CurrentTopics.publish({listed});
  for (const Case& c : cases) {
    // The log file grows through the whole loop; remembering its size lets each case look only at
    // what it added.
    const std::size_t before = logged().size();
    upstream.answer(url123(), c.result);
    testing_support::RawResponse r = get("/api/v1/topics/123");
    EXPECT_EQ(r.status, 500) << c.what;
    EXPECT_EQ(r.body, errorJSON(c.message)) << c.what;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.what;

    const std::string line = logged().substr(before);
    // The search starts at the level, so whatever the logger writes before it, which can differ
    // from run to run, is not compared.
    const std::string warning = " WRN " + c.line;
    const auto at = line.find(warning);
    ASSERT_NE(at, std::string::npos) << c.what << ": " << line;
    if (!c.prefix) {
      // The fetch and read messages end in a newline of their own and the logger adds one more, so
      // those warnings must be followed by an empty line. The parse messages carry none and end
      // with a single newline.
      EXPECT_EQ(line.substr(at), warning + "\n") << c.what;
    }
    // The forged text above appears as "\nWRN forged" with a visible backslash and no space before
    // WRN, so it does not count as a second warning.
    EXPECT_EQ(line.find(" WRN ", at + 1), std::string::npos) << c.what << ": one line only";
  }
}

// The topic is listed, so the request gets past the 404 and fails only because the App was given
// no fetches.
TEST_F(Details, NoClientIsAFailedFetch) {
  serve(nullptr);
  app->CurrentTopics.publish({listed});
  testing_support::RawResponse r = get("/api/v1/topics/123");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("Failed to fetch details"));
}

// The limit is 200 bytes, not characters, and the "..." comes on top of it, so a shortened excerpt
// can be 203 bytes long.
TEST(Excerpt, CutsAfterTheLastWholeCharacterThatFits) {
  // One byte short of the limit, so whatever is appended starts on the last byte that fits.
  const std::string a199(199, 'a');
  const std::string e = "\xc3\xa9";             // é, two bytes
  const std::string clef = "\xf0\x9d\x84\x9e";  // U+1D11E, four bytes
  struct Case {
    const char* what;
    std::string text, excerpt;
  };
  // 199 letters and a two-byte character make 201 bytes; byte 200 would split the character, so
  // the cut moves back to 199. With 196 letters the four-byte character ends at exactly 200 and
  // nothing is cut. If the text is not valid UTF-8, even far from the cut, no such step back is
  // made and exactly 200 bytes are kept, here with a lone first byte of a character at the end.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"exactly the limit", std::string(200, 'a'), std::string(200, 'a')},
      {"one byte past", std::string(201, 'a'), std::string(200, 'a') + "..."},
      {"far past", std::string(5000, 'a'), std::string(200, 'a') + "..."},
      {"two-byte character across the cut", a199 + e, a199 + "..."},
      {"two-byte character ending at the cut", std::string(198, 'a') + e + "b",
       std::string(198, 'a') + e + "..."},
      {"four-byte character across the cut", std::string(198, 'a') + clef,
       std::string(198, 'a') + "..."},
      {"four-byte character ending past the cut by one", std::string(197, 'a') + clef,
       std::string(197, 'a') + "..."},
      {"four-byte character ending at the cut", std::string(196, 'a') + clef,
       std::string(196, 'a') + clef},
      {"all multi-byte",
       [&] {
         std::string s;
         // 101 characters of two bytes are 202 bytes, so one character has to go.
         for (int i = 0; i < 101; ++i) s += e;
         return s;
       }(),
       [&] {
         std::string s;
         // 100 of them fill the 200 bytes exactly, so the cut falls between two characters.
         for (int i = 0; i < 100; ++i) s += e;
         return s + "...";
       }()},
      {"invalid UTF-8 elsewhere: cut at the byte", "\xff" + std::string(198, 'a') + e,
       "\xff" + std::string(198, 'a') + "\xc3..."},
      {"invalid UTF-8 at the cut", a199 + "\xc3" + "bc", a199 + "\xc3..."},
  };
  for (const Case& c : cases) EXPECT_EQ(dealfeed::excerpt(c.text), c.excerpt) << c.what;
}

TEST_F(Details, TheExcerptReachesTheClientWithoutBrokenCharacters) {
  serve(&upstream);
  // Both texts include their quotation marks: `body` is pasted into the forum's document and
  // `written` is searched for in the answer.
  struct Case {
    std::string body;  // a JSON text
    std::string written;
  };
  const std::vector<Case> cases = {
      {'"' + std::string(199, 'a') + "\\u00e9\"", '"' + std::string(199, 'a') + "...\""},
      {'"' + std::string(200, 'a') + '"', '"' + std::string(200, 'a') + '"'},
      // Invalid bytes are cut at the byte, and each shown as a replacement.
      {"\"\xff" + std::string(198, 'a') + "\xc3\xa9\"",
       "\"\\ufffd" + std::string(198, 'a') + "\\ufffd...\""},
  };
  app->CurrentTopics.publish({listed});
  for (const Case& c : cases) {
    upstream.answer(url123(), FakeFetcher::complete(R"({"posts":[{"body":)" + c.body + "}]}"));
    const std::string body = get("/api/v1/topics/123").body;
    // The closing brace in the search text shows that `first_post` ends right there, with nothing
    // after the excerpt.
    EXPECT_NE(body.find(R"("first_post":)" + c.written + "}"), std::string::npos) << body;
  }
}

TEST_F(Details, AnswersWithTheTopicAsListedWhenTheFetchBegan) {
  ParkedFetcher parked;
  serve(&parked);
  app->CurrentTopics.publish({listed});
  testing_support::RawResponse r;
  // The request blocks until the fetch is released, so it needs a thread of its own while the test
  // changes the list.
  std::thread request([&] { r = get("/api/v1/topics/123", 60s); });
  // Once the fetch has arrived, the handler has already looked the topic up, so the publication
  // below surely comes after that lookup.
  ASSERT_TRUE(parked.awaitRequest());
  Topic renamed = listed;
  renamed.Title = "renamed";
  renamed.Score = 99;
  app->CurrentTopics.publish({renamed});
  parked.release(FakeFetcher::complete(R"({"topic":{"description":"d"}})"));
  request.join();
  EXPECT_EQ(r.status, 200);
  // The old title and score are expected: the answer uses the topic found at the start, not a
  // second lookup when the forum replies.
  EXPECT_EQ(r.body, detailsJSON(listed, "d", ""));
}

TEST_F(Details, AClientThatLeavesCostsOnlyItsOwnAnswer) {
  ParkedFetcher parked;
  serve(&parked);
  app->CurrentTopics.publish({listed});
  // Sent, then the connection closed at once, before any answer.
  testing_support::roundTrip(server->port(), "GET /api/v1/topics/123 HTTP/1.1\r\nHost: a\r\n\r\n",
                             0ms);
  ASSERT_TRUE(parked.awaitRequest()) << "the fetch goes ahead without its client";
  // The completion now runs for a client that has gone; it must neither fail nor disturb the
  // server, as the next request shows.
  parked.release(FakeFetcher::complete(R"({"topic":{"description":"late"}})"));

  testing_support::RawResponse next;
  std::thread request([&] { next = get("/api/v1/topics/123", 60s); });
  // The release emptied the parked list, so this can succeed only if the second request started a
  // fetch of its own.
  ASSERT_TRUE(parked.awaitRequest());
  parked.release(FakeFetcher::complete("null"));
  request.join();
  // An empty description proves that the answer came from the second fetch and that "late" was not
  // handed on.
  EXPECT_EQ(next.body, detailsJSON(listed, "", ""));
}

// Answers nothing until `expected` requests are under way at once, then every
// request from its own thread. A handler that held its server thread while
// waiting would keep the others from arriving: after a guard, what has come
// gets no answer, so such a fault fails the test rather than hanging it.
class GatheringFetcher : public client::Fetcher {
 public:
  GatheringFetcher(std::size_t expected, std::string body)
      : expected_(expected), body_(std::move(body)), worker_([this] { run(); }) {}
  // The flag is set under the mutex so that the worker cannot check it, miss the change and then
  // sleep through the notification. The join must finish before the members that the worker uses
  // are destroyed.
  ~GatheringFetcher() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    arrived_.notify_all();
    worker_.join();
  }

  // The URL is ignored, as every topic gets the same body. The call only queues the callback, so
  // the server thread is free again at once.
  void get(std::string, client::Callback done) override {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(done));
    arrived_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    // Decided once, for the whole life of the fetcher. The 120 s are shorter than the 150 s the
    // clients allow, so when too few requests come the clients still receive a failure instead of
    // giving up first.
    const bool gathered =
        arrived_.wait_for(lock, 120s, [this] { return waiting_.size() >= expected_; });
    for (;;) {
      auto batch = std::move(waiting_);
      // A moved-from vector has no guaranteed content; clearing it makes it surely empty for the
      // next batch.
      waiting_.clear();
      // The callbacks run without the lock, so server threads can queue further requests
      // meanwhile.
      lock.unlock();
      for (auto& done : batch) {
        done(gathered ? FakeFetcher::complete(body_) : FakeFetcher::noAnswer("never gathered"));
      }
      lock.lock();
      arrived_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      // The worker ends only when nothing is waiting. If it is told to stop with callbacks still
      // queued, it goes round once more and answers them.
      if (waiting_.empty()) return;
    }
  }

  std::size_t expected_;
  std::string body_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool stopping_ = false;
  std::vector<client::Callback> waiting_;
  // Declared last, so that the mutex, the condition variable and the flags exist before the thread
  // starts to use them.
  std::thread worker_;
};

TEST_F(Details, ManyRequestsWaitForTheForumTogether) {
  constexpr std::size_t kRequests = 300;  // against two server threads, one topic each
  GatheringFetcher gathering(kRequests, R"({"posts":[{"body":"together"}]})");
  serve(&gathering);
  std::vector<Topic> topics;
  // Ids run from 1, so the topic at index i has id i + 1; the requests and the check below rely on
  // this.
  for (std::size_t i = 1; i <= kRequests; ++i) topics.push_back(topic(i, "t" + std::to_string(i)));
  app->CurrentTopics.publish(topics);

  // Sized before the threads start: each writes only its own element, and the vector never moves
  // while they run.
  std::vector<testing_support::RawResponse> answers(kRequests);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kRequests; ++i) {
    clients.emplace_back(
        [&, i] { answers[i] = get("/api/v1/topics/" + std::to_string(i + 1), 150s); });
  }
  for (auto& c : clients) c.join();
  std::size_t served = 0;
  for (std::size_t i = 0; i < kRequests; ++i) {
    // Each comparison adds 1 or 0. Checking the body against its own topic also shows that no
    // answer went to the wrong request.
    served += answers[i].status == 200 && answers[i].body == detailsJSON(topics[i], "", "together");
  }
  EXPECT_EQ(served, kRequests);
}

// Waits until `count` requests wait for the fetch of topic `id`; false when
// they do not come (a hang guard, not a timing check).
bool awaitWaiting(const DetailFetches& fetches, std::uint64_t id, std::size_t count) {
  // The pause is the loop's step, so the count is looked at first, then again about every 5 ms
  // until the 120 s are over.
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    if (fetches.waiting(id) >= count) return true;
  }
  return false;
}

// Requests for one topic that come while its fetch is under way.
class SharedFetch : public Details {
 protected:
  static constexpr std::size_t kRequests = 200;

  // The base goes first so that the log is redirected before the server starts. Topic 5 is there
  // for the test that fetches two topics side by side.
  void SetUp() override {
    Details::SetUp();
    serve(&parked);
    app->CurrentTopics.publish({topic(5, "other"), listed});
  }

  // kRequests requests for topic 123, all waiting on one parked fetch, which
  // then comes to `result`.
  std::vector<testing_support::RawResponse> overlapping(client::Result result) {
    // Sized in advance, because each client thread writes its own element.
    std::vector<testing_support::RawResponse> answers(kRequests);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < kRequests; ++i) {
      clients.emplace_back([&, i] { answers[i] = get("/api/v1/topics/123", 150s); });
    }
    // Releasing before all have joined would end the fetch early; a late request would then start
    // a second one that nobody releases.
    const bool gathered = awaitWaiting(*fetches, 123, kRequests);
    // Not an ASSERT: that returns without a value, which this function cannot do, and it would
    // leave the client threads unjoined.
    EXPECT_TRUE(gathered) << fetches->waiting(123) << " waiting";
    if (gathered) parked.release(std::move(result));
    for (auto& c : clients) c.join();
    return answers;
  }

  // Destroyed before the base's members, but only after TearDown() has stopped the server that
  // calls it.
  ParkedFetcher parked;
};

TEST_F(SharedFetch, OverlappingRequestsMakeOneUpstreamRequestAndGetItsAnswer) {
  const auto answers = overlapping(FakeFetcher::complete(R"({"topic":{"description":"d"}})"));
  EXPECT_EQ(parked.requests(), 1u);
  const std::string expected = detailsJSON(listed, "d", "");
  std::size_t same = 0;
  for (const auto& a : answers) same += a.status == 200 && a.body == expected;
  EXPECT_EQ(same, kRequests);
  // The finished fetch must leave the table of fetches under way; otherwise the next request would
  // join it and never be answered.
  EXPECT_EQ(fetches->underWay(), 0u);

  // The fetch has ended: the next request makes one of its own.
  testing_support::RawResponse later;
  std::thread request([&] { later = get("/api/v1/topics/123", 60s); });
  ASSERT_TRUE(parked.awaitRequest());
  // The count includes the shared fetch that was already released, so 2 means exactly one new
  // request.
  EXPECT_EQ(parked.requests(), 2u);
  parked.release(FakeFetcher::complete(R"({"topic":{"description":"later"}})"));
  request.join();
  EXPECT_EQ(later.body, detailsJSON(listed, "later", ""));
}

TEST_F(SharedFetch, AFailedFetchAnswersEveryWaiter500WithOneWarning) {
  // Taken before the requests start, so only the lines of this fetch are looked at.
  const std::size_t before = logged().size();
  const auto answers = overlapping(FakeFetcher::noAnswer("Connection timed out"));
  EXPECT_EQ(parked.requests(), 1u);
  std::size_t failed = 0;
  for (const auto& a : answers) {
    failed += a.status == 500 && a.body == errorJSON("Failed to fetch details");
  }
  EXPECT_EQ(failed, kRequests);
  const std::string lines = logged().substr(before);
  const std::string warning = " WRN error fetching topic details: Connection timed out\n";
  const auto at = lines.find(warning);
  ASSERT_NE(at, std::string::npos) << lines;
  EXPECT_EQ(lines.find(" WRN ", at + 1), std::string::npos) << "one line per fetch: " << lines;
}

TEST_F(SharedFetch, OtherTopicsAreFetchedBesideIt) {
  std::vector<testing_support::RawResponse> answers(2);
  std::thread first([&] { answers[0] = get("/api/v1/topics/123", 60s); });
  // Waiting here fixes the order in which the two fetches are parked, 123 before 5, and the
  // releases below depend on it.
  ASSERT_TRUE(awaitWaiting(*fetches, 123, 1));
  std::thread second([&] { answers[1] = get("/api/v1/topics/5", 60s); });
  ASSERT_TRUE(awaitWaiting(*fetches, 5, 1));
  EXPECT_EQ(parked.requests(), 2u);
  // release() takes the oldest first, so this document belongs to topic 123 and the next one to
  // topic 5.
  parked.release(FakeFetcher::complete(R"({"topic":{"description":"first"}})"));
  parked.release(FakeFetcher::complete(R"({"topic":{"description":"second"}})"));
  first.join();
  second.join();
  EXPECT_EQ(answers[0].body, detailsJSON(listed, "first", ""));
  EXPECT_EQ(answers[1].body, detailsJSON(topic(5, "other"), "second", ""));
}

// A request that arrived before a publication and one after it share the
// fetch, and each is answered with the topic as its own list had it.
TEST_F(SharedFetch, EachWaiterGetsTheTopicAsItFoundIt) {
  std::vector<testing_support::RawResponse> answers(2);
  std::thread before([&] { answers[0] = get("/api/v1/topics/123", 60s); });
  ASSERT_TRUE(awaitWaiting(*fetches, 123, 1));
  Topic renamed = listed;
  renamed.Title = "renamed";
  // The first request is already waiting with the old title, so only the second can find the new
  // one.
  app->CurrentTopics.publish({renamed});
  std::thread after([&] { answers[1] = get("/api/v1/topics/123", 60s); });
  // A count of 2 for the same id shows that the second request joined the fetch under way even
  // though the list had changed.
  ASSERT_TRUE(awaitWaiting(*fetches, 123, 2));
  parked.release(FakeFetcher::complete(R"({"topic":{"description":"d"}})"));
  before.join();
  after.join();
  EXPECT_EQ(parked.requests(), 1u);
  EXPECT_EQ(answers[0].body, detailsJSON(listed, "d", ""));
  EXPECT_EQ(answers[1].body, detailsJSON(renamed, "d", ""));
}

// The whole road: the server, the handler, the real client and a forum
// that takes its time over every answer.
TEST_F(Details, ManyRequestsThroughTheClientAreAllServed) {
  constexpr std::size_t kRequests = 300;
  testing_support::Upstream forum;
  testing_support::Reply slow =
      testing_support::Reply::text(R"({"topic":{"description":"d"},"posts":[{"body":"slow"}]})");
  // Two server threads that waited out each reply would need 300 × 0.3 s / 2 = 45 s. That is still
  // within the clients' 60 s, so the connection count at the end is what tells such a handler
  // apart.
  slow.delay = 300ms;
  std::vector<Topic> topics;
  for (std::size_t i = 1; i <= kRequests; ++i) {
    topics.push_back(topic(i, "t"));
    forum.on("/api/topics/" + std::to_string(i), slow);
  }
  // Declared after `forum`, and so destroyed before it: the client drops its connections while the
  // forum still exists.
  client::Client forumClient;
  // The forum's own base URL replaces kForum, so the paths registered above are requested over a
  // real connection.
  serve(&forumClient, forum.url(""));
  app->CurrentTopics.publish(topics);

  std::vector<testing_support::RawResponse> answers(kRequests);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kRequests; ++i) {
    clients.emplace_back(
        [&, i] { answers[i] = get("/api/v1/topics/" + std::to_string(i + 1), 60s); });
  }
  for (auto& c : clients) c.join();
  std::size_t served = 0;
  for (std::size_t i = 0; i < kRequests; ++i) {
    served += answers[i].status == 200 && answers[i].body == detailsJSON(topics[i], "d", "slow");
  }
  EXPECT_EQ(served, kRequests);
  EXPECT_EQ(forum.requests().size(), kRequests) << "one upstream request per topic";
  // A handler that held its server thread until the forum answered would let
  // no more fetches overlap than the server has threads (two), and those
  // would reuse their kept-alive connections.
  EXPECT_GT(forum.connections(), 2u);
}

// A forum that never answers: however many requests come, the forum sees one
// connection per listed topic, not one per request.
TEST_F(Details, RequestsForAForumThatNeverAnswersHoldOneConnectionPerTopic) {
  // 1000 requests over 5 topics make 200 waiters for each fetch.
  constexpr std::size_t kTopics = 5, kRequests = 1000;
  testing_support::Upstream forum;
  std::vector<Topic> topics;
  for (std::size_t i = 1; i <= kTopics; ++i) {
    topics.push_back(topic(i, "t"));
    forum.on("/api/topics/" + std::to_string(i),
             testing_support::Reply::broken(testing_support::Reply::Fault::NeverAnswer));
  }
  // Held by pointer so that the test can destroy the client while its fetches are still open.
  auto forumClient = std::make_unique<client::Client>();
  serve(forumClient.get(), forum.url(""));
  app->CurrentTopics.publish(topics);

  // Plain open connections rather than get(), which would need a thread for each of the 1000
  // requests while none is answered.
  std::vector<std::unique_ptr<testing_support::RawConnection>> connections;
  for (std::size_t i = 0; i < kRequests; ++i) {
    auto c = std::make_unique<testing_support::RawConnection>(server->port());
    ASSERT_TRUE(c->connected()) << i;
    ASSERT_TRUE(c->send("GET /api/v1/topics/" + std::to_string(i % kTopics + 1) +
                        " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    connections.push_back(std::move(c));
  }
  // All requests must be waiting before the counts mean anything; a late one could still have
  // opened another connection.
  for (std::size_t id = 1; id <= kTopics; ++id) {
    ASSERT_TRUE(awaitWaiting(*fetches, id, kRequests / kTopics)) << id;
  }
  EXPECT_EQ(fetches->underWay(), kTopics);
  EXPECT_LE(forum.connections(), kTopics);

  // The client gives up (here: goes away): every request gets its 500.
  forumClient.reset();
  std::size_t failed = 0;
  for (auto& c : connections) {
    // With "Connection: close" each connection carries a single response, so none or several would
    // not be counted.
    const auto responses = testing_support::parseResponses(c->receive(60s));
    failed += responses.size() == 1 && responses[0].status == 500;
  }
  EXPECT_EQ(failed, kRequests);
  // The failures led to no further attempts: the forum saw one request per topic from beginning to
  // end.
  EXPECT_EQ(forum.requests().size(), kTopics);
}

// DETAILS_CACHE_SECONDS: a document is reused for that long, by the steady
// clock, which the test moves by hand.
class CachedDetails : public Details {
 protected:
  void SetUp() override {
    Details::SetUp();
    // The function reads `now` at each call, so moving the member moves the time for the service
    // as well.
    clock.steady = [this] { return now; };
    serve(&upstream, kForum, 10s);
    app->CurrentTopics.publish({listed});
  }
  // The server's threads read this through the clock, so tests move it only between requests,
  // after get() has returned.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

TEST_F(CachedDetails, ADocumentIsReusedUntilItsSecondsHavePassed) {
  upstream.answer(url123(), FakeFetcher::complete(R"({"topic":{"description":"first"}})"));
  const auto first = get("/api/v1/topics/123");
  EXPECT_EQ(first.body, detailsJSON(listed, "first", ""));
  EXPECT_EQ(first.header("Cache-Control"), "public, max-age=10");
  upstream.answer(url123(), FakeFetcher::complete(R"({"topic":{"description":"second"}})"));

  // 9.999 s after the fetch, just inside the limit. The header still says the full 10 s and not
  // the time that is left.
  now += 9999ms;
  const auto reused = get("/api/v1/topics/123");
  EXPECT_EQ(reused.body, first.body);
  EXPECT_EQ(reused.header("Cache-Control"), "public, max-age=10");
  EXPECT_EQ(upstream.requests().size(), 1u);

  // Now exactly 10 s have passed, and the document counts as expired: the limit itself is already
  // too late.
  now += 1ms;
  EXPECT_EQ(get("/api/v1/topics/123").body, detailsJSON(listed, "second", ""));
  EXPECT_EQ(upstream.requests().size(), 2u);
  EXPECT_EQ(get("/api/v1/topics/123").body, detailsJSON(listed, "second", ""));
  EXPECT_EQ(upstream.requests().size(), 2u) << "the new document is reused in turn";
}

TEST_F(CachedDetails, AReusedDocumentComesWithTheTopicAsListedNow) {
  upstream.answer(url123(), FakeFetcher::complete(R"({"topic":{"description":"d"}})"));
  EXPECT_EQ(get("/api/v1/topics/123").body, detailsJSON(listed, "d", ""));
  Topic voted = listed;
  voted.Votes.Up = 40;
  voted.Score = 40;
  // Only the forum's document is reused across a publication; the answer is put together again
  // with the new votes, and no second fetch is made.
  app->CurrentTopics.publish({voted});
  EXPECT_EQ(get("/api/v1/topics/123").body, detailsJSON(voted, "d", ""));
  EXPECT_EQ(upstream.requests().size(), 1u);
}

// Ids that are never asked again leave the cache once their time is up, at
// the next publication, whoever asks for what.
TEST_F(CachedDetails, ExpiredDocumentsAreDroppedAtTheNextPublication) {
  std::vector<Topic> topics;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    topics.push_back(topic(id, "t"));
    upstream.answer(
        std::string(kForum) + "/api/topics/" + std::to_string(id),
        FakeFetcher::complete(R"({"topic":{"description":")" + std::string(1000, 'd') + R"("}})"));
  }
  app->CurrentTopics.publish(topics);
  for (std::uint64_t id = 1; id <= 40; ++id) {
    ASSERT_EQ(get("/api/v1/topics/" + std::to_string(id)).status, 200) << id;
    // Ids 1 to 20 are fetched at 0 s and ids 21 to 40 at 5 s, so the halves expire at 10 s and 15
    // s.
    if (id == 20) now += 5s;  // the later half fetched 5 s after the first
  }
  EXPECT_EQ(fetches->cachedTopics(), 40u);
  EXPECT_GT(fetches->cachedBytes(), 40u * 1000);

  now += 5s;  // the first half has had its 10 s
  EXPECT_EQ(fetches->cachedTopics(), 40u) << "nothing is swept between publications";
  // At 10 s this publication drops the first twenty; the others are only 5 s old.
  app->CurrentTopics.publish(topics);
  EXPECT_EQ(fetches->cachedTopics(), 20u);
  now += 5s;
  // At 15 s the second half is due as well. The byte count must return to zero with the topics,
  // which shows that every size added was taken off again.
  app->CurrentTopics.publish({listed});
  EXPECT_EQ(fetches->cachedTopics(), 0u);
  EXPECT_EQ(fetches->cachedBytes(), 0u);
}

TEST_F(CachedDetails, FailuresAreNotKept) {
  upstream.answer(url123(), FakeFetcher::complete("<html>busy</html>"));
  const auto failed = get("/api/v1/topics/123");
  EXPECT_EQ(failed.status, 500);
  // A failure must not be kept by the client or by caches on the way either, although this service
  // otherwise sends a max-age.
  EXPECT_EQ(failed.header("Cache-Control"), "no-cache");
  upstream.answer(url123(), FakeFetcher::complete("null"));
  EXPECT_EQ(get("/api/v1/topics/123").status, 200);
  EXPECT_EQ(upstream.requests().size(), 2u);
}

// DETAILS_CACHE_BYTES: each part of the cache holds its share of the bytes
// and drops the topic used least recently to stay within it. The topics
// here all fall in one part; a document of kText bytes is held once in the
// document and once more in the answer, once an answer has been kept.
class BoundedDetails : public CachedDetails {
 protected:
  static constexpr std::size_t kText = 10000;
  // 50000 bytes: two topics with document and answer take a little over 40000, and a third would
  // bring them past 60000.
  static constexpr std::size_t kShare = 5 * kText;  // two topics with answers, not three

  void SetUp() override {
    // Calls the base of the base: CachedDetails::SetUp() would already start a server with the
    // default cache size.
    Details::SetUp();
    clock.steady = [this] { return now; };
    // The limit covers the whole cache and is split evenly, so multiplying by the number of parts
    // leaves kShare for each one.
    serve(&upstream, kForum, 10s, kShare * DetailFetches::kCacheShards);
    for (const std::uint64_t id : {a, b, c, big}) {
      listedTopics.push_back(topic(id, "t"));
      upstream.answer(urlOf(id), FakeFetcher::complete(
                                     R"({"topic":{"description":")" +
                                     std::string(id == big ? 3 * kText : kText, 'd') + R"("}})"));
    }
    app->CurrentTopics.publish(listedTopics);
  }

  static std::string urlOf(std::uint64_t id) {
    return std::string(kForum) + "/api/topics/" + std::to_string(id);
  }
  // Asks for `id`; true when the forum was asked for it.
  bool fetched(std::uint64_t id) {
    // Comparing the count before and after tells a fetch from a reuse without looking at the text.
    // This works because requests here run one at a time.
    const std::size_t before = upstream.requests().size();
    const auto r = get("/api/v1/topics/" + std::to_string(id));
    EXPECT_EQ(r.status, 200) << id;
    // All ids fall in one part, so the total for the whole cache must stay within a single part's
    // share.
    EXPECT_LE(fetches->cachedBytes(), kShare) << "after " << id;
    return upstream.requests().size() > before;
  }

  // The four ids differ by multiples of kCacheShards and so leave the same remainder, 3, which
  // puts them in the same part.
  static constexpr std::uint64_t a = 1 * DetailFetches::kCacheShards + 3;
  static constexpr std::uint64_t b = 2 * DetailFetches::kCacheShards + 3;
  static constexpr std::uint64_t c = 3 * DetailFetches::kCacheShards + 3;
  static constexpr std::uint64_t big = 4 * DetailFetches::kCacheShards + 3;
  std::vector<Topic> listedTopics;
};

TEST_F(BoundedDetails, TheLeastRecentlyUsedTopicGoesFirst) {
  // The first request for a topic keeps its document, one text; the second also keeps the finished
  // answer, a second text. Five texts of 10000 already fill the share, so with the small extra
  // around them the fifth always pushes something out.
  EXPECT_TRUE(fetched(a));
  EXPECT_TRUE(fetched(b));
  EXPECT_GE(fetches->cachedBytes(), 2 * kText);
  EXPECT_FALSE(fetched(a));  // its answer kept: a holds two texts now
  EXPECT_GE(fetches->cachedBytes(), 3 * kText);
  EXPECT_FALSE(fetched(b));
  EXPECT_GE(fetches->cachedBytes(), 4 * kText);
  EXPECT_FALSE(fetched(a));  // b is now the one used least recently
  EXPECT_TRUE(fetched(c));   // five texts and more: b goes
  EXPECT_EQ(fetches->cachedTopics(), 2u);
  EXPECT_FALSE(fetched(a));
  EXPECT_TRUE(fetched(b));  // fetched again; c and a stay
  EXPECT_EQ(fetches->cachedTopics(), 3u);
  // Before this the part holds two texts for a and one each for b and c. The kept answer makes
  // five, and a was used before b, so a goes and three remain.
  EXPECT_FALSE(fetched(c));  // its answer kept: a, used least recently, goes
  EXPECT_EQ(fetches->cachedTopics(), 2u);
  EXPECT_TRUE(fetched(a));
}

TEST_F(BoundedDetails, ATopicLargerThanItsShareIsNotKept) {
  EXPECT_TRUE(fetched(a));
  EXPECT_FALSE(fetched(a));   // a holds two texts
  EXPECT_TRUE(fetched(big));  // three more: a goes
  EXPECT_EQ(fetches->cachedTopics(), 1u);
  // Document and answer would be 2 × 30000 bytes, over the 50000 of the share, so each request
  // builds the answer again from the kept document.
  EXPECT_FALSE(fetched(big));  // its document is kept, its answer would not fit: made anew
  EXPECT_FALSE(fetched(big));
  EXPECT_LT(fetches->cachedBytes(), 4 * kText);

  // 60000 bytes, so this time the document alone is larger than the share.
  upstream.answer(urlOf(big), FakeFetcher::complete(R"({"topic":{"description":")" +
                                                    std::string(6 * kText, 'd') + R"("}})"));
  // The smaller document for `big` is still cached; it has to expire before the forum is asked for
  // the new one.
  now += 10s;
  EXPECT_TRUE(fetched(a));
  EXPECT_TRUE(fetched(big));
  EXPECT_TRUE(fetched(big)) << "a document past the share is never kept";
  EXPECT_FALSE(fetched(a)) << "nor does it push others out";
}

TEST_F(Details, WithoutTheCacheEveryAnswerIsFetchedAndSaysNoCache) {
  serve(&upstream);
  // 123 is the only topic listed, which makes the request for 9 at the end a miss.
  app->CurrentTopics.publish({listed});
  upstream.answer(url123(), FakeFetcher::complete("null"));
  for (int i = 0; i < 3; ++i) {
    const auto r = get("/api/v1/topics/123");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  }
  EXPECT_EQ(upstream.requests().size(), 3u);
  EXPECT_EQ(get("/api/v1/topics/9").header("Cache-Control"), "no-cache") << "a miss";
}

}  // namespace
