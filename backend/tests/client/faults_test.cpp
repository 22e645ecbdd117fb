// What a hostile upstream, a faulty callback or a process out of descriptors
// must not do to the client: end a lane, reach an internal address through a
// redirect, or be reported under a misleading name.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "client_fixture.hpp"
#include "log_capture.hpp"
#include "platform/client/address.hpp"
#include "platform/http/server.hpp"
#include "raw_client.hpp"

namespace {

using testing_support::ClientTest;
using testing_support::LogCapture;
using testing_support::Reply;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Tells when the callback that owns it has been let go.
struct Released {
  explicit Released(std::shared_ptr<std::promise<void>> p) : promise(std::move(p)) {}
  // A moved-from shared_ptr is null, so only the final holder signals; a second set_value would
  // throw out of a destructor. Declaring this constructor also removes copying, so the callback
  // has to be stored without being copied.
  Released(Released&&) = default;
  ~Released() {
    if (promise) promise->set_value();
  }
  std::shared_ptr<std::promise<void>> promise;
};

TEST_F(ClientTest, ACallbackThatThrowsIsLoggedAndTheLaneGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string logged;
  };
  // The last case throws an int, which has no what(), so it needs a catch-all handler and is
  // logged under a generic text.
  std::vector<Case> cases = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "boom"},
      {"not an exception", [] { throw 42; }, "unknown exception"},
  };
  upstream.on("/a", Reply::text("a"));
  Client client(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so the single line expected below belongs to this case's
    // callback.
    LogCapture log;
    auto released = std::make_shared<std::promise<void>>();
    // Waited on with a limit below, so a callback that is never destroyed fails the test instead
    // of hanging it.
    auto gone = released->get_future();
    client.get(upstream.url("/a"),
               [owned = Released(released), raise = c.raise](Result) { raise(); });
    // What the callback owned (a Responder, in the service) is released.
    ASSERT_EQ(gone.wait_for(60s), std::future_status::ready);
    // Requests one after another go to the same lane: the one that caught.
    Result next = client.fetch(upstream.url("/a"));
    EXPECT_EQ(next.kind, Kind::Complete) << next.error;
    // Read after the second fetch: that one was served by the same lane, so the lane has finished
    // with the throwing callback and its warning has been written.
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "WRN");
    EXPECT_TRUE(contains(lines[0].message, c.logged)) << lines[0].message;
  }
}

// The service's details handler moves its Responder into the callback; when
// building the answer throws, the request still gets its 500.
TEST_F(ClientTest, ARequestWhoseCallbackThrowsIsAnswered500) {
  upstream.on("/doc", Reply::text("{}"));
  Client client(options);
  LogCapture log;
  platform::http::ServerOptions serverOptions;
  serverOptions.threads = 1;
  platform::http::Server server(
      [&](platform::http::Request&, platform::http::Responder w) {
        // Nothing in this handler sends a 500. The Responder is moved into the callback and goes
        // unused when the throw ends it, and its release without an answer is what must produce
        // the response.
        client.get(upstream.url("/doc"),
                   [w = std::move(w)](Result) mutable { throw std::bad_alloc(); });
      },
      serverOptions);
  // Port 0 lets the system choose, and server.port() gives the result below. Listening comes
  // before the serving thread starts, so a failed listen leaves no thread to join.
  ASSERT_FALSE(server.listen("127.0.0.1:0"));
  std::thread serving([&] { server.serve(); });
  auto answers = testing_support::parseResponses(testing_support::roundTrip(
      server.port(), "GET /topic HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s));
  // The stop has to precede the join, because the thread stays inside serve() until then.
  server.stop();
  serving.join();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 500);
}

TEST(AddressClass, EdgesOfEachRangeAndTheIpv6FormsOfIpv4) {
  using platform::client::AddressClass;
  struct Case {
    const char* address;
    AddressClass expected;
  };
  const Case cases[] = {
      {"93.184.216.34", AddressClass::Public},
      {"0.0.0.0", AddressClass::Unspecified},
      {"0.255.255.255", AddressClass::Unspecified},
      {"1.0.0.0", AddressClass::Public},
      {"127.0.0.1", AddressClass::Loopback},
      {"127.255.255.254", AddressClass::Loopback},
      {"128.0.0.1", AddressClass::Public},
      {"169.254.169.254", AddressClass::LinkLocal},
      {"169.253.255.255", AddressClass::Public},
      {"169.255.0.0", AddressClass::Public},
      {"10.0.0.1", AddressClass::Private},
      {"11.0.0.1", AddressClass::Public},
      {"172.15.255.255", AddressClass::Public},
      {"172.16.0.0", AddressClass::Private},
      {"172.31.255.255", AddressClass::Private},
      {"172.32.0.0", AddressClass::Public},
      {"192.168.0.1", AddressClass::Private},
      {"192.169.0.1", AddressClass::Public},
      {"100.64.0.1", AddressClass::Private},
      {"100.100.100.200", AddressClass::Private},
      {"100.128.0.1", AddressClass::Public},
      {"224.0.0.1", AddressClass::Multicast},
      {"239.255.255.255", AddressClass::Multicast},
      {"223.255.255.255", AddressClass::Public},
      {"2606:2800:220:1::1", AddressClass::Public},
      {"::", AddressClass::Unspecified},
      {"::1", AddressClass::Loopback},
      {"::2", AddressClass::Public},
      {"fe80::1", AddressClass::LinkLocal},
      {"fe80::1%2", AddressClass::LinkLocal},
      {"febf::1", AddressClass::LinkLocal},
      {"fec0::1", AddressClass::Private},
      {"fc00::1", AddressClass::Private},
      {"fdff::1", AddressClass::Private},
      {"fe00::1", AddressClass::Public},
      {"ff02::1", AddressClass::Multicast},
      {"::ffff:169.254.169.254", AddressClass::LinkLocal},
      {"::ffff:127.0.0.1", AddressClass::Loopback},
      {"::ffff:10.1.2.3", AddressClass::Private},
      {"::ffff:93.184.216.34", AddressClass::Public},
      {"64:ff9b::a9fe:a9fe", AddressClass::LinkLocal},
      {"64:ff9b::1.1.1.1", AddressClass::Public},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::client::classifyAddress(c.address), c.expected) << c.address;
  }
  // Only complete numeric addresses are classified. A host name is not looked up, and a shortened
  // form such as 10.0.0 is not filled in; both give no class.
  for (const char* text : {"", "localhost", "10.0.0", "1.2.3.4.5", "::g"})
    EXPECT_EQ(platform::client::classifyAddress(text), std::nullopt) << text;
}

// The fake forum runs on loopback, so redirects onto loopback are followed
// (the forum's own class); every other internal class is refused before a
// connection is tried.
TEST_F(ClientTest, RedirectsToInternalAddressesOfAnotherClassAreRefused) {
  const std::string port = std::to_string(upstream.port());
  // The field named is the word for the class that the error must contain, as in "redirect to a
  // private address".
  struct Case {
    std::string target;
    std::string named;
  };
  std::vector<Case> cases = {
      {"http://169.254.169.254/latest/meta-data/", "link-local"},
      {"http://[::ffff:169.254.169.254]/latest/meta-data/", "link-local"},
      {"http://[fe80::1]:" + port + "/", "link-local"},
      {"http://10.0.0.1/", "private"},
      {"http://172.16.0.1/", "private"},
      {"http://192.168.1.1/", "private"},
      {"http://[::ffff:10.0.0.1]/", "private"},
      {"http://[fd00::1]/", "private"},
      {"http://224.0.0.1/", "multicast"},
      {"http://[ff02::1]/", "multicast"},
      // Both reach this host's own listeners on Linux: refused all the same.
      {"http://0.0.0.0:" + port + "/hop/0", "unspecified"},
      {"http://[::]:" + port + "/hop/0", "unspecified"},
  };
  upstream.on("/hop/0", Reply::text("arrived"));
  Client client(options);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target);
    const std::string from = "/to/" + std::to_string(i);
    upstream.on(from, Reply::redirect(c.target));
    Result r = client.fetch(upstream.url(from));
    // A refused redirect counts as no answer at all, not as a redirect response handed to the
    // caller.
    EXPECT_EQ(r.kind, Kind::NoAnswer);
    EXPECT_TRUE(contains(r.error, "redirect to a " + c.named + " address")) << r.error;
  }
  // One kept connection for every first hop; those to 0.0.0.0 and [::]
  // would have reached this upstream had they been tried.
  EXPECT_EQ(upstream.connections(), 1u);
  EXPECT_EQ(upstream.requests().size(), cases.size());  // the redirects alone
}

TEST_F(ClientTest, RedirectsWithinTheStartingAddressClassAreFollowed) {
  upstream.on("/hop/0", Reply::text("arrived"));
  // Neither target repeats the starting host, so following them shows that address classes are
  // compared, not host texts. The name localhost has a class only once it has been resolved.
  std::vector<std::string> targets = {upstream.url("/hop/0", "localhost")};
  if (upstream.hasIpv6()) targets.push_back(upstream.url("/hop/0", "[::1]"));
  Client client(options);
  for (const std::string& target : targets) {
    upstream.on("/away", Reply::redirect(target));
    Result r = client.fetch(upstream.url("/away"));
    EXPECT_EQ(r.kind, Kind::Complete) << target << ": " << r.error;
    EXPECT_EQ(r.body, "arrived");
  }
}

// Holds every free descriptor below a lowered limit while it lives.
class DescriptorsExhausted {
 public:
  // dup returns a new descriptor until the limit is reached and then -1, which ends the loop. The
  // soft limit is first lowered to at most 4096 to keep that loop short: a saved limit of 1024
  // stays 1024, one of 1048576 becomes 4096. The limit covers the whole process, so every thread
  // in it is affected while this object lives.
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    // Only the duplicates are closed, so standard input itself stays open. The hard limit was
    // never changed, so the old soft limit can be set again without privileges.
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST_F(ClientTest, RunningOutOfDescriptorsIsNamed) {
  upstream.on("/doc", Reply::text("doc"));
  // Built before the descriptors run out, so the shortage hits the fetch and not the client's own
  // setup.
  Client client(options);
  // Declared outside the block so that the checks and the recovering fetch run after the
  // descriptors are free again.
  Result r;
  {
    DescriptorsExhausted exhausted;
    r = client.fetch(upstream.url("/doc"));
  }
  EXPECT_EQ(r.kind, Kind::NoAnswer);
  EXPECT_TRUE(contains(r.error, "out of file descriptors")) << r.error;
  // A general connection failure would point to the upstream, when the cause lies in this process.
  EXPECT_FALSE(contains(r.error, "Couldn't connect")) << r.error;
  EXPECT_EQ(client.fetch(upstream.url("/doc")).kind, Kind::Complete);  // and recovers
}

TEST_F(ClientTest, HeadersTooLargeAreNamed) {
  // Two ways to be too large: here a single header line of 1 MiB, and below 400 lines of about
  // 1000 bytes each, where no line is long but together they come to roughly 400 KB.
  Reply longLine = Reply::text("body");
  longLine.headers.emplace_back("X-Padding", std::string(1 << 20, 'a'));
  Reply manyLines = Reply::text("body");
  for (int i = 0; i < 400; ++i)
    manyLines.headers.emplace_back("X-Padding-" + std::to_string(i), std::string(1000, 'a'));
  upstream.on("/line", longLine);
  upstream.on("/lines", manyLines);
  Client client(options);
  for (const char* path : {"/line", "/lines"}) {
    Result r = client.fetch(upstream.url(path));
    std::string error = r.error;
    // Lower case lets the checks look for the words without depending on how the message
    // capitalises them.
    std::transform(error.begin(), error.end(), error.begin(), ::tolower);
    EXPECT_EQ(r.kind, Kind::NoAnswer) << path;
    EXPECT_TRUE(contains(error, "header") && contains(error, "too large")) << r.error;
    EXPECT_FALSE(contains(error, "out of memory")) << r.error;
  }
}

}  // namespace
