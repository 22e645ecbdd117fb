// The client's requests beyond a plain GET: http(s) with a method, headers
// and a body; mail over SMTP.
#include <gtest/gtest.h>

#include <future>

#include "client_fixture.hpp"
#include "pki.hpp"
#include "receivers.hpp"

namespace {

using platform::client::Request;
using testing_support::CannedAnswer;
using testing_support::ClientTest;
using testing_support::HttpReceiver;
using testing_support::Reply;
using testing_support::SmtpReceiver;
using testing_support::TestPki;
using testing_support::Upstream;
using namespace std::chrono_literals;

// Sends requests through the client and compares each outcome with what a local server recorded:
// HttpReceiver for whole requests, Upstream for redirects, silence and TLS, SmtpReceiver for mail.
// This helper makes the asynchronous send blocking: the callback stores the result in a promise
// and the caller waits on its future. The callback refers to a local promise and must run exactly
// once; if it never ran, the test would hang. A refusal shows as NoAnswer, mostly paired with an
// empty record at the server to prove that nothing was delivered.
platform::client::Result sendAndWait(platform::client::Fetcher& client, Request request) {
  std::promise<platform::client::Result> outcome;
  auto ready = outcome.get_future();
  client.send(std::move(request),
              [&outcome](platform::client::Result r) { outcome.set_value(std::move(r)); });
  return ready.get();
}

class SendTest : public ClientTest {
 protected:
  HttpReceiver receiver;
};

TEST_F(SendTest, SendsTheMethodHeadersAndBodyAsGiven) {
  struct Case {
    std::string method;
    std::vector<platform::client::Header> headers;
    std::string body;
  };
  std::string large(3 * 1024 * 1024, 'x');  // past the size at which libcurl would wait for 100
  // The PATCH body needs its explicit length of 10: built from the bare literal it would end at
  // the NUL after 3 bytes. It shows that bodies are sent by length and not as C strings.
  std::vector<Case> cases = {
      {"POST", {{"Content-Type", "application/json"}, {"X-Id", "m-1"}}, R"({"a":1})"},
      {"PUT", {{"Content-Type", "text/plain; charset=utf-8"}}, "text\r\nwith lines"},
      {"DELETE", {}, ""},
      {"PATCH", {{"X-Empty", ""}}, std::string("nul\0inside", 10)},
      {"POST", {{"Content-Type", "application/octet-stream"}}, large},
      {"GET", {{"Authorization", "Bearer tk_example"}}, ""},
  };
  Client client(options);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " case " + std::to_string(i));
    Request request;
    request.method = c.method;
    // The index makes each target distinct, so a record can be matched to its case.
    request.url = receiver.url("/hook/" + std::to_string(i) + "?q=1");
    request.headers = c.headers;
    request.body = c.body;
    auto r = sendAndWait(client, request);
    ASSERT_EQ(r.kind, Kind::Complete) << r.error;
    EXPECT_EQ(r.status, 200u);
    auto seen = receiver.requests();
    // The receiver keeps the requests of earlier cases too, so case i must bring the total to i +
    // 1; a request sent twice would show here.
    ASSERT_EQ(seen.size(), i + 1);
    const auto& got = seen.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/hook/" + std::to_string(i) + "?q=1");
    EXPECT_EQ(got.body, c.body);
    // X-Empty must arrive with an empty value. A header that was dropped would read "<absent>",
    // and libcurl does drop one handed to it as a name and colon with nothing after.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(got.header(name), value) << name;
    // None of libcurl's defaults for a POST: no form type, no wait for 100 Continue.
    if (c.headers.empty() || c.headers.front().first != "Content-Type") {
      // Reached by the DELETE, PATCH and GET cases, which give no type of their own.
      EXPECT_EQ(got.header("Content-Type"), "<absent>");
    }
    EXPECT_EQ(got.header("Expect"), "<absent>");
  }
}

TEST_F(SendTest, AnswersHeadersAreCaptured) {
  receiver.answer({429, {{"Retry-After", "7"}, {"X-RateLimit-Reset-After", "1.5"}}, "slow down"});
  Client client(options);
  Request request;
  request.method = "POST";
  request.url = receiver.url("/hook");
  request.body = "{}";
  auto r = sendAndWait(client, request);
  // An error status is still a complete exchange: the kind tells whether an answer arrived whole,
  // the status what it said.
  ASSERT_EQ(r.kind, Kind::Complete) << r.error;
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body, "slow down");
  // Lookup ignores case and yields null for a header that is not there, so each pointer is
  // asserted before it is dereferenced.
  ASSERT_NE(r.header("retry-after"), nullptr);
  EXPECT_EQ(*r.header("retry-after"), "7");
  ASSERT_NE(r.header("X-RATELIMIT-RESET-AFTER"), nullptr);
  EXPECT_EQ(*r.header("X-RATELIMIT-RESET-AFTER"), "1.5");
  EXPECT_EQ(r.header("X-Absent"), nullptr);
}

TEST_F(SendTest, AGetKeepsTheHeadersOfItsLastAnswerOnly) {
  Reply first = Reply::redirect("/final");
  first.headers.emplace_back("X-Hop", "first");
  Reply last = Reply::text("done");
  last.headers = {{"X-Last", "yes"}};
  upstream.on("/start", first);
  upstream.on("/final", last);
  Client client(options);
  auto r = client.fetch(upstream.url("/start"));
  ASSERT_EQ(r.kind, Kind::Complete) << r.error;
  EXPECT_EQ(r.body, "done");
  // The redirect's own headers must be dropped when the next hop answers, or a caller could take
  // them for the final answer's.
  EXPECT_EQ(r.header("X-Hop"), nullptr);
  ASSERT_NE(r.header("X-Last"), nullptr);
  EXPECT_EQ(*r.header("X-Last"), "yes");
}

TEST_F(SendTest, ARedirectAnsweringAPostIsNotFollowed) {
  upstream.on("/elsewhere", Reply::text("followed"));
  // A 307 asks for the same method and body at the new place, so following it would hand the
  // payload to another server. The caller gets the 307 and its Location instead.
  receiver.answer({307, {{"Location", upstream.url("/elsewhere")}}, ""});
  Client client(options);
  Request request;
  request.method = "POST";
  request.url = receiver.url("/hook");
  request.body = "payload";
  auto r = sendAndWait(client, request);
  ASSERT_EQ(r.kind, Kind::Complete) << r.error;
  EXPECT_EQ(r.status, 307u);
  ASSERT_NE(r.header("Location"), nullptr);
  EXPECT_EQ(receiver.requests().size(), 1u);
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(SendTest, RequestsThatWouldBreakTheirFramingAreRefusedUnsent) {
  struct Case {
    const char* what;
    Request request;
  };
  auto make = [&](std::string method, std::vector<platform::client::Header> headers) {
    Request r;
    r.method = std::move(method);
    r.url = receiver.url("/hook");
    r.headers = std::move(headers);
    return r;
  };
  // Each entry breaks one rule. Written out as it stands, the first value would end its line after
  // "a" and make X-Injected a header of its own.
  std::vector<Case> cases = {
      {"a line break in a value", make("POST", {{"Title", "a\r\nX-Injected: 1"}})},
      {"a bare LF in a value", make("POST", {{"Title", "a\nb"}})},
      {"a colon in a name", make("POST", {{"Bad:Name", "v"}})},
      {"an empty name", make("POST", {{"", "v"}})},
      {"a space in the method", make("PO ST", {})},
      {"an empty method", make("", {})},
  };
  // Method and headers are valid here, so the scheme alone must cause the refusal.
  Request ftp = make("POST", {});
  ftp.url = "ftp://127.0.0.1/x";
  cases.push_back({"not http", ftp});
  Client client(options);
  for (const Case& c : cases) {
    auto r = sendAndWait(client, c.request);
    EXPECT_EQ(r.kind, Kind::NoAnswer) << c.what;
    EXPECT_FALSE(r.error.empty()) << c.what;
  }
  // Checked once after all cases: the receiver was listening the whole time, so a single request
  // that slipped through would be on record.
  EXPECT_TRUE(receiver.requests().empty());
}

TEST_F(SendTest, ARequestsOwnTimeOutEndsIt) {
  upstream.on("/silent", Reply::broken(Reply::Fault::NeverAnswer));
  options.totalTimeout = 60s;  // the client's own would not end this test
  Client client(options);
  Request request;
  request.method = "POST";
  request.url = upstream.url("/silent");
  // The request's limit takes precedence over the client's 60 seconds.
  request.totalTimeout = 300ms;
  auto r = sendAndWait(client, request);
  EXPECT_EQ(r.kind, Kind::NoAnswer);
  // The error names the method that was used.
  EXPECT_NE(r.error.find("POST "), std::string::npos) << r.error;
}

TEST_F(SendTest, CertificatesAreVerifiedAsForAGet) {
  TestPki pki;
  Upstream secure(pki.issue({"127.0.0.1"}));
  secure.on("/hook", Reply::text("taken"));
  Request request;
  request.method = "POST";
  request.url = secure.url("/hook");
  request.body = "{}";
  {
    // Made before SSL_CERT_FILE is set, so it does not know the CA. The request is passed by
    // value, which leaves it whole for the second client.
    Client untrusting(options);
    EXPECT_EQ(sendAndWait(untrusting, request).kind, Kind::NoAnswer);
    EXPECT_TRUE(secure.requests().empty());
  }
  env.set("SSL_CERT_FILE", pki.caFile());
  Client client(options);
  auto r = sendAndWait(client, request);
  ASSERT_EQ(r.kind, Kind::Complete) << r.error;
  EXPECT_EQ(r.body, "taken");
  ASSERT_EQ(secure.requests().size(), 1u);
  EXPECT_EQ(secure.requests()[0].method, "POST");
}

TEST_F(SendTest, APlainFetcherRefusesWhatIsNotAGet) {
  // Overrides get alone, so send is the base class's. This get reports Complete for anything, so a
  // POST wrongly passed on to it would not come back as NoAnswer.
  struct Reading : platform::client::Fetcher {
    void get(std::string, platform::client::Callback done) override {
      platform::client::Result r;
      r.kind = platform::client::Result::Kind::Complete;
      done(std::move(r));
    }
  } reading;
  Request post;
  post.method = "POST";
  post.url = "http://127.0.0.1/";
  EXPECT_EQ(sendAndWait(reading, post).kind, Kind::NoAnswer);
}

// --- mail -----------------------------------------------------------------------

class MailTest : public ClientTest {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests need no check of their own.
  void SetUp() override {
    if (!SmtpReceiver::available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  }
  // Builds a message without a login; a test that wants one fills in user and password afterwards.
  // The body has a line that begins with a dot, which SMTP must send doubled (".a" travels as
  // "..a") because a lone dot ends the message.
  Request mail(const std::string& url, std::vector<std::string> to) {
    Request r;
    r.url = url;
    r.mail = Request::Mail{"alerts@example.com", std::move(to), "", ""};
    r.body =
        "From: alerts@example.com\r\nTo: someone@example.net\r\nSubject: Test\r\n\r\n"
        "Line one\r\n.a line with a dot\r\nend\r\n";
    return r;
  }
  std::string smtpUrl(const char* scheme, const SmtpReceiver& smtp) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(smtp.port());
  }
  TestPki pki;
};

TEST_F(MailTest, PlainSmtpWithoutStartTlsIsRefused) {
  SmtpReceiver smtp(SmtpReceiver::Mode::Plain);
  ASSERT_TRUE(smtp.running());
  Client client(options);
  auto r = sendAndWait(client, mail(smtpUrl("smtp", smtp), {"someone@example.net"}));
  // The server would take the message in the clear; it is the client that must give up when it
  // cannot get TLS.
  EXPECT_EQ(r.kind, Kind::NoAnswer) << r.status;
  EXPECT_TRUE(smtp.messages().empty());
}

TEST_F(MailTest, StartTlsAndImplicitTlsDeliverTheMessageAsGiven) {
  auto identity = pki.issue({"127.0.0.1", "localhost"});
  env.set("SSL_CERT_FILE", pki.caFile());
  struct Case {
    SmtpReceiver::Mode mode;
    const char* scheme;
  };
  // Both ways into TLS must give the same outcome: one upgrades a plain session, the other starts
  // encrypted.
  for (Case c : {Case{SmtpReceiver::Mode::StartTls, "smtp"},
                 Case{SmtpReceiver::Mode::ImplicitTls, "smtps"}}) {
    SCOPED_TRACE(c.scheme);
    SmtpReceiver smtp(c.mode, identity.certificatePem, identity.keyPem);
    ASSERT_TRUE(smtp.running());
    Client client(options);
    Request request = mail(smtpUrl(c.scheme, smtp), {"someone@example.net", "other@example.org"});
    request.mail->user = "mailer";
    request.mail->password = "pw-example";
    auto r = sendAndWait(client, request);
    ASSERT_EQ(r.kind, Kind::Complete) << r.error;
    // For mail the status is the SMTP reply code, and 250 is the server's acceptance.
    EXPECT_EQ(r.status, 250u);
    auto got = smtp.messages();
    // Two recipients share one message and one envelope; they are not two deliveries.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, "alerts@example.com");
    EXPECT_EQ(got[0].to, (std::vector<std::string>{"someone@example.net", "other@example.org"}));
    EXPECT_EQ(got[0].login, "mailer");
    EXPECT_TRUE(got[0].secure);
    // As given, the leading dot unstuffed again by the server.
    EXPECT_EQ(got[0].data, request.body);
  }
}

TEST_F(MailTest, TheServersRefusalIsItsReplyCode) {
  auto identity = pki.issue({"127.0.0.1"});
  env.set("SSL_CERT_FILE", pki.caFile());
  SmtpReceiver smtp(SmtpReceiver::Mode::StartTls, identity.certificatePem, identity.keyPem);
  ASSERT_TRUE(smtp.running());
  Client client(options);
  for (auto [to, code] : {std::pair{"refuse@example.net", 550u}, {"later@example.net", 451u}}) {
    auto r = sendAndWait(client, mail(smtpUrl("smtp", smtp), {to}));
    // A refusal by the server is an answer, so the kind is Complete and the caller must look at
    // the status: 550 is permanent, while 451 invites a later try.
    EXPECT_EQ(r.kind, Kind::Complete) << to << ": " << r.error;
    EXPECT_EQ(r.status, code) << to;
  }
  EXPECT_TRUE(smtp.messages().empty());
}

TEST_F(MailTest, AnUntrustedCertificateIsRefused) {
  auto identity = pki.issue({"127.0.0.1"});  // the CA is not made known to the client
  SmtpReceiver smtp(SmtpReceiver::Mode::ImplicitTls, identity.certificatePem, identity.keyPem);
  ASSERT_TRUE(smtp.running());
  Client client(options);
  auto r = sendAndWait(client, mail(smtpUrl("smtps", smtp), {"someone@example.net"}));
  EXPECT_EQ(r.kind, Kind::NoAnswer);
  EXPECT_TRUE(smtp.messages().empty());
}

TEST_F(MailTest, AnEnvelopeThatWouldAddACommandIsRefusedUnsent) {
  Client client(options);
  // Put into the envelope unchecked, the line break would end the first RCPT command and add a
  // second recipient.
  Request r = mail("smtp://127.0.0.1:9", {"a@example.net\r\nRCPT TO:<b@example.net>"});
  EXPECT_EQ(sendAndWait(client, r).kind, Kind::NoAnswer);
  // An envelope together with an http URL is refused as well.
  Request http = mail("http://127.0.0.1:9/", {"a@example.net"});
  EXPECT_EQ(sendAndWait(client, http).kind, Kind::NoAnswer);
}

}  // namespace
