/*
 * Runs the client against a scripted upstream and checks what each fetch reports. A test registers
 * replies by path on `upstream`, adjusts `options` if it needs other limits, then builds a Client
 * from them and inspects the Result. The kind separates a whole body (Complete), a body that broke
 * off or met the cap (Incomplete) and a request that yielded no usable answer (NoAnswer). The
 * upstream's own record of requests and connections shows what was really sent. The last tests use
 * get() with a callback and hand results back to the test thread through promises or a mutex.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "client_fixture.hpp"
#include "raw_client.hpp"

namespace {

using testing_support::ClientTest;
using testing_support::Reply;
using testing_support::Upstream;
using namespace std::chrono_literals;

TEST_F(ClientTest, AnswersCarryStatusReasonAndBody) {
  struct Case {
    Reply reply;
    unsigned status;
    std::string reason;
  };
  Reply custom = Reply::text("custom", 299);
  custom.reason = "Fine By Us";
  Reply phraseless = Reply::text("{\"message\":\"not found\"}", 404);
  phraseless.reason = "";
  std::vector<Case> cases = {
      {Reply::text("hello"), 200, "OK"},
      {Reply::text("<html>oops</html>", 500), 500, "Internal Server Error"},
      {custom, 299, "Fine By Us"},
      {phraseless, 404, "Not Found"},  // no phrase sent: the standard one
      {Reply::text("", 200), 200, "OK"},
  };
  Client client(options);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string path = "/case/" + std::to_string(i);
    // Each case has its own path, /case/0 to /case/4, and the trace below names it when a check
    // fails.
    upstream.on(path, cases[i].reply);
    Result r = client.fetch(upstream.url(path));
    SCOPED_TRACE(path);
    EXPECT_EQ(r.kind, Kind::Complete) << r.error;
    EXPECT_EQ(r.status, cases[i].status);
    EXPECT_EQ(r.reason, cases[i].reason);
    EXPECT_EQ(r.body, cases[i].reply.body);
  }
}

TEST_F(ClientTest, SendsAPlainGetThatOffersCompression) {
  upstream.on("/api/topics", Reply::text("[]"));
  Client client(options);
  ASSERT_EQ(client.fetch(upstream.url("/api/topics?forum_id=9&per_page=40&page=1")).kind,
            Kind::Complete);
  auto seen = upstream.requests();
  // Stops the test here unless exactly one request was seen, since seen[0] is read below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/topics?forum_id=9&per_page=40&page=1");
  EXPECT_NE(seen[0].header("Accept-Encoding").find("gzip"), std::string::npos);
  // The marker stands for a header that was not sent at all, which differs from one sent with an
  // empty value.
  EXPECT_EQ(seen[0].header("Cookie"), "<absent>");
  EXPECT_EQ(seen[0].header("Authorization"), "<absent>");
}

TEST_F(ClientTest, NoAnswerWhenNothingListens) {
  Client client(options);
  // The port comes from freePort(), so nothing is expected to accept the connection.
  Result r = client.fetch("http://127.0.0.1:" + std::to_string(testing_support::freePort()) + "/");
  EXPECT_EQ(r.kind, Kind::NoAnswer);
  EXPECT_FALSE(r.error.empty());
}

TEST_F(ClientTest, NoAnswerForWhatIsNotAnHttpUrl) {
  Client client(options);
  // The first two are not URLs at all; the last two are well formed but of other schemes, and must
  // fail in the same way.
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/file", "file:///etc/hostname"}) {
    Result r = client.fetch(url);
    EXPECT_EQ(r.kind, Kind::NoAnswer) << url;
    EXPECT_FALSE(r.error.empty()) << url;
  }
}

TEST_F(ClientTest, BrokenBodiesAreIncompleteWithWhatArrived) {
  using Fault = Reply::Fault;
  struct Case {
    const char* path;
    Fault fault;
    std::string expectBody;
  };
  std::string body(4000, 'b');
  // The reset case expects 2000 of the 4000 bytes. The other two expect all 4000 and are still
  // Incomplete, so having every byte of the body is not enough: the message must also end as its
  // framing announced.
  std::vector<Case> cases = {
      {"/reset", Fault::ResetMidBody, body.substr(0, body.size() / 2)},
      {"/short", Fault::ShortContentLength, body},
      {"/cut", Fault::ChunkedCutShort, body},
  };
  Client client(options);
  for (const Case& c : cases) {
    upstream.on(c.path, Reply::broken(c.fault, body));
    Result r = client.fetch(upstream.url(c.path));
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.kind, Kind::Incomplete);
    // The status arrived before the body broke, so it is kept along with the partial body.
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.expectBody);
    EXPECT_FALSE(r.error.empty());
  }
}

TEST_F(ClientTest, AnEndlessBodyStopsAtTheCap) {
  // 1 << 20 is 1048576, the number the error text must contain below. It is set before the client
  // is built from these options.
  options.maxBodyBytes = 1 << 20;
  upstream.on("/endless", Reply::broken(Reply::Fault::EndlessBody));
  Client client(options);
  Result r = client.fetch(upstream.url("/endless"));
  EXPECT_EQ(r.kind, Kind::Incomplete);
  // Exactly the cap: what arrives up to the limit is kept, and nothing beyond it.
  EXPECT_EQ(r.body.size(), options.maxBodyBytes);
  EXPECT_NE(r.error.find("1048576"), std::string::npos) << r.error;
}

TEST_F(ClientTest, ABodyOfExactlyTheCapIsWhole) {
  // The cap is inclusive: 1000 bytes are Complete, while 1001 bytes are Incomplete and the first
  // 1000 of them are kept.
  options.maxBodyBytes = 1000;
  upstream.on("/exact", Reply::text(std::string(1000, 'e')));
  upstream.on("/over", Reply::text(std::string(1001, 'o')));
  Client client(options);
  Result exact = client.fetch(upstream.url("/exact"));
  EXPECT_EQ(exact.kind, Kind::Complete);
  EXPECT_EQ(exact.body.size(), 1000u);
  Result over = client.fetch(upstream.url("/over"));
  EXPECT_EQ(over.kind, Kind::Incomplete);
  EXPECT_EQ(over.body, std::string(1000, 'o'));
}

TEST_F(ClientTest, AnAnswerThatNeverComesTimesOutAsNoAnswer) {
  options.totalTimeout = 500ms;
  upstream.on("/silent", Reply::broken(Reply::Fault::NeverAnswer));
  Client client(options);
  Result r = client.fetch(upstream.url("/silent"));
  EXPECT_EQ(r.kind, Kind::NoAnswer);
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
}

TEST_F(ClientTest, ABodyStalledAtTheTimeOutIsNoAnswer) {
  options.totalTimeout = 500ms;
  upstream.on("/stall", Reply::broken(Reply::Fault::StallMidBody, std::string(1000, 's')));
  Client client(options);
  Result r = client.fetch(upstream.url("/stall"));
  // Unlike a connection reset in mid-body, running out of time gives NoAnswer even though the
  // answer had begun.
  EXPECT_EQ(r.kind, Kind::NoAnswer);
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
}

// /hop/N redirects to /hop/N-1; /hop/0 answers.
void addChain(Upstream& upstream, int hops, unsigned code = 302) {
  // With hops = 2 this gives /hop/2 -> /hop/1 -> /hop/0. The Location values are bare paths, so
  // the client has to resolve them against the URL it has just fetched.
  upstream.on("/hop/0", Reply::text("arrived"));
  for (int i = 1; i <= hops; ++i)
    upstream.on("/hop/" + std::to_string(i),
                Reply::redirect("/hop/" + std::to_string(i - 1), code));
}

TEST_F(ClientTest, FollowsRedirectsUpToTenRequests) {
  addChain(upstream, 10);
  Client client(options);
  // Nine redirects and the final answer make ten requests, which is the most one fetch may send.
  Result nine = client.fetch(upstream.url("/hop/9"));
  EXPECT_EQ(nine.kind, Kind::Complete) << nine.error;
  EXPECT_EQ(nine.body, "arrived");
  EXPECT_EQ(upstream.requests().size(), 10u);

  // This chain would need an eleventh request. The upstream's record is cumulative, so the ten
  // requests sent here bring it from 10 to 20.
  Result ten = client.fetch(upstream.url("/hop/10"));
  EXPECT_EQ(ten.kind, Kind::NoAnswer);
  EXPECT_NE(ten.error.find("stopped after 10 redirects"), std::string::npos) << ten.error;
  EXPECT_EQ(upstream.requests().size(), 20u);  // the tenth redirect itself is not followed
}

TEST_F(ClientTest, EveryRedirectStatusIsFollowedAndOthersAreAnswers) {
  Client client(options);
  for (unsigned code : {301u, 302u, 303u, 307u, 308u}) {
    std::string from = "/moved/" + std::to_string(code);
    // The Location is an absolute URL here, where addChain uses paths. Its target is registered
    // after this loop, before the first fetch.
    upstream.on(from, Reply::redirect(upstream.url("/hop/0"), code));
  }
  upstream.on("/hop/0", Reply::text("arrived"));
  for (unsigned code : {301u, 302u, 303u, 307u, 308u}) {
    Result r = client.fetch(upstream.url("/moved/" + std::to_string(code)));
    EXPECT_EQ(r.kind, Kind::Complete) << code;
    EXPECT_EQ(r.body, "arrived") << code;
  }
  // A 300 or 304, or a redirect without a Location, is the answer itself.
  Reply noLocation = Reply::text("stay", 302);
  upstream.on("/no-location", noLocation);
  // This reply does carry a Location, so it is the status 300 alone that keeps it from being
  // followed.
  upstream.on("/choices", Reply::redirect("/hop/0", 300));
  Result r = client.fetch(upstream.url("/no-location"));
  EXPECT_EQ(r.kind, Kind::Complete);
  EXPECT_EQ(r.status, 302u);
  EXPECT_EQ(r.body, "stay");
  EXPECT_EQ(client.fetch(upstream.url("/choices")).status, 300u);
}

TEST_F(ClientTest, ARedirectLoopEnds) {
  upstream.on("/loop", Reply::redirect("/loop"));
  Client client(options);
  Result r = client.fetch(upstream.url("/loop"));
  EXPECT_EQ(r.kind, Kind::NoAnswer);
  EXPECT_NE(r.error.find("stopped after 10 redirects"), std::string::npos) << r.error;
  // The loop is ended by the same count as a long chain: ten requests, then the error.
  EXPECT_EQ(upstream.requests().size(), 10u);
}

TEST_F(ClientTest, ARedirectToAnotherSchemeThanHttpIsRefused) {
  upstream.on("/to-file", Reply::redirect("file:///etc/hostname"));
  Client client(options);
  EXPECT_EQ(client.fetch(upstream.url("/to-file")).kind, Kind::NoAnswer);
}

TEST_F(ClientTest, ConnectionsAreReused) {
  upstream.on("/a", Reply::text("a"));
  Client client(options);
  // Each fetch finishes before the next begins, so the one connection is idle again and can serve
  // all three.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.fetch(upstream.url("/a")).body, "a");
  EXPECT_EQ(upstream.connections(), 1u);
}

TEST_F(ClientTest, ReachesIpv6Hosts) {
  if (!upstream.hasIpv6()) GTEST_SKIP() << "no IPv6 loopback here";
  upstream.on("/six", Reply::text("six"));
  Client client(options);
  Result r = client.fetch(upstream.url("/six", "[::1]"));
  EXPECT_EQ(r.kind, Kind::Complete) << r.error;
  EXPECT_EQ(r.body, "six");
}

// Packs data in one pass. Adding 16 to the window bits makes zlib write a gzip header and trailer
// instead of its own format. deflateBound gives an upper bound on the packed size, so a single
// deflate with Z_FINISH has room to finish, and the buffer is then cut to the bytes really
// written.
std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(ClientTest, CompressedBodiesArriveDecodedAndTheCapCountsDecodedBytes) {
  Reply packed = Reply::text(gzip("{\"topics\":[]}"));
  packed.headers.emplace_back("Content-Encoding", "gzip");
  // 1 MiB of one repeated character packs to far less than the 64 KiB cap, so only a count of
  // decoded bytes can trip it.
  Reply bomb = Reply::text(gzip(std::string(1 << 20, '0')));
  bomb.headers.emplace_back("Content-Encoding", "gzip");
  upstream.on("/packed", packed);
  upstream.on("/bomb", bomb);
  options.maxBodyBytes = 64 * 1024;
  Client client(options);
  Result r = client.fetch(upstream.url("/packed"));
  EXPECT_EQ(r.kind, Kind::Complete);
  EXPECT_EQ(r.body, "{\"topics\":[]}");
  Result big = client.fetch(upstream.url("/bomb"));
  EXPECT_EQ(big.kind, Kind::Incomplete);
  // The kept part is decoded text as well: 65536 characters, not a piece of the gzip stream.
  EXPECT_EQ(big.body, std::string(64 * 1024, '0'));
}

TEST_F(ClientTest, CallbacksRunOnTheClientsThreadAfterGetReturns) {
  upstream.on("/x", Reply::text("x"));
  Client client(options);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> returned{false};
  // Carries the thread the callback ran on and whether get() had returned by then.
  std::promise<std::pair<std::thread::id, bool>> seen;
  // Held until get() has returned, so a callback on another thread cannot
  // run ahead of the flag below; one run inside get() never waits for it.
  std::mutex gate;
  std::unique_lock hold(gate);
  client.get(upstream.url("/x"), [&](Result) {
    // If get() ran the callback inline, locking gate here would lock a mutex this thread already
    // holds. Reporting the caller's id and false instead makes both checks below fail rather than
    // hang.
    if (std::this_thread::get_id() == caller) return seen.set_value({caller, false});
    std::lock_guard wait(gate);
    seen.set_value({std::this_thread::get_id(), returned.load()});
  });
  returned = true;
  // Released only after the flag is set, so a callback waiting on gate reads true.
  hold.unlock();
  auto [thread, afterReturn] = seen.get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_TRUE(afterReturn);
}

TEST_F(ClientTest, DestroyingTheClientAnswersEveryOutstandingRequestOnce) {
  upstream.on("/silent", Reply::broken(Reply::Fault::NeverAnswer));
  // Long enough that no request times out first: the answers have to come from the client's
  // destruction.
  options.totalTimeout = 60s;
  std::mutex mutex;
  // Declared outside the client's scope because callbacks still write to both while the client is
  // being destroyed.
  std::vector<Result> results;
  {
    Client client(options);
    // The wait after this loop lets all 20 requests reach the upstream, so the destructor meets
    // requests in flight.
    for (int i = 0; i < 20; ++i)
      client.get(upstream.url("/silent"), [&](Result r) {
        std::lock_guard lock(mutex);
        results.push_back(std::move(r));
      });
    while (upstream.requests().size() < 20) std::this_thread::sleep_for(5ms);
  }
  // Exactly 20 means that no callback was dropped and none ran twice.
  ASSERT_EQ(results.size(), 20u);
  for (const Result& r : results) {
    EXPECT_EQ(r.kind, Kind::NoAnswer);
    EXPECT_NE(r.error.find("shut down"), std::string::npos) << r.error;
  }
}

TEST_F(ClientTest, ACallbackMayStartTheNextRequest) {
  upstream.on("/first", Reply::text("1"));
  upstream.on("/second", Reply::text("2"));
  Client client(options);
  std::promise<std::string> second;
  // The inner get() is called from inside a callback, on the client's own thread, so a client that
  // blocked there would never deliver the second answer. The test waits for that answer, which
  // keeps the objects captured by reference alive until then.
  client.get(upstream.url("/first"), [&](Result) {
    client.get(upstream.url("/second"), [&](Result r) { second.set_value(r.body); });
  });
  EXPECT_EQ(second.get_future().get(), "2");
}

TEST_F(ClientTest, HundredsAtOnceOnOneThread) {
  constexpr int count = 300;
  // Registered as /slow but requested as /slow?n=7 and so on. The reply echoes the full target, so
  // each result can be matched with its own request.
  upstream.on("/slow", [](const testing_support::UpstreamRequest& request) {
    Reply r = Reply::text(request.target);
    // One after another, 300 replies of 200 ms would take 60 s, so the requests have to overlap.
    r.delay = 200ms;
    return r;
  });
  options.totalTimeout = 60s;
  Client client(options);
  std::mutex mutex;
  std::map<std::string, Result> results;
  std::promise<void> all;
  for (int i = 0; i < count; ++i) {
    std::string target = "/slow?n=" + std::to_string(i);
    client.get(upstream.url(target), [&, target](Result r) {
      std::lock_guard lock(mutex);
      results[target] = std::move(r);
      // The map is keyed by target, so its size counts distinct requests answered, and the promise
      // is set when the last of the 300 arrives.
      if (results.size() == count) all.set_value();
    });
  }
  all.get_future().wait();
  for (const auto& [target, r] : results) {
    EXPECT_EQ(r.kind, Kind::Complete) << target << ": " << r.error;
    EXPECT_EQ(r.body, target);
  }
}

}  // namespace
