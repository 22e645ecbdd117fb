// Certificates and proxies: both come from the environment of the process,
// read when a client is made.
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "pki.hpp"
#include "raw_client.hpp"

namespace {

using testing_support::ForwardProxy;
using testing_support::Reply;
using testing_support::TestPki;
using testing_support::Upstream;

// Fetches from a TLS upstream whose certificate the test's own CA issued, directly or through a
// forward proxy, and checks both the result and what the servers recorded. Tests put their
// variables in place before they construct the Client, because later changes would not reach it.
// The servers' records matter as much as the result: they show which way a request went, or that
// none was sent.
class SecureTest : public testing_support::ClientTest {
 protected:
  TestPki pki;
  // Initialised from pki, so it must stay declared after it. The names cover each host the tests
  // connect by.
  Upstream secure{pki.issue({"localhost", "127.0.0.1", "::1"})};
  SecureTest() { secure.on("/doc", Reply::text("secret")); }
};

TEST_F(SecureTest, ACertificateFromTheCaInSslCertFileIsTrusted) {
  env.set("SSL_CERT_FILE", pki.caFile());
  Client client(options);
  // Once by IP address and once by name, since a certificate lists the two as different kinds of
  // entry.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Result r = client.fetch(secure.url("/doc", host));
    EXPECT_EQ(r.kind, Kind::Complete) << host << ": " << r.error;
    EXPECT_EQ(r.body, "secret");
  }
}

TEST_F(SecureTest, ACertificateFromTheCaInSslCertDirIsTrusted) {
  env.set("SSL_CERT_DIR", pki.caDir());
  Client client(options);
  Result r = client.fetch(secure.url("/doc"));
  EXPECT_EQ(r.kind, Kind::Complete) << r.error;
}

TEST_F(SecureTest, AnUnknownCaIsRefused) {
  Client client(options);
  Result r = client.fetch(secure.url("/doc"));
  EXPECT_EQ(r.kind, Kind::NoAnswer);
  // The text tells a failed verification from other causes of NoAnswer, such as a refused
  // connection.
  EXPECT_NE(r.error.find("certificate"), std::string::npos) << r.error;
  EXPECT_TRUE(secure.requests().empty());
}

TEST_F(SecureTest, ACertificateForAnotherHostIsRefused) {
  // The CA is trusted in this test, which leaves the host name as the one reason to refuse.
  Upstream elsewhere(pki.issue({"wrong.example.com"}));
  elsewhere.on("/doc", Reply::text("secret"));
  env.set("SSL_CERT_FILE", pki.caFile());
  Client client(options);
  Result r = client.fetch(elsewhere.url("/doc"));
  EXPECT_EQ(r.kind, Kind::NoAnswer);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(SecureTest, BrokenBodiesOverTlsAreIncomplete) {
  env.set("SSL_CERT_FILE", pki.caFile());
  secure.on("/short", Reply::broken(Reply::Fault::ShortContentLength, "partial"));
  Client client(options);
  Result r = client.fetch(secure.url("/short"));
  EXPECT_EQ(r.kind, Kind::Incomplete);
  // What arrived before the break stays in the result; the kind alone tells the caller that it is
  // not whole.
  EXPECT_EQ(r.body, "partial");
}

class ProxyTest : public SecureTest {
 protected:
  ForwardProxy proxy;
  ProxyTest() { upstream.on("/doc", Reply::text("plain")); }
};

TEST_F(ProxyTest, HttpUrlsGoThroughTheHttpProxyInEitherSpelling) {
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(name);
    ScopedEnv local;
    local.set(name, proxy.url());
    // The proxy's record grows over both passes, so each pass expects one entry more than it
    // found.
    std::size_t before = proxy.requests().size();
    Client client(options);
    Result r = client.fetch(upstream.url("/doc"));
    EXPECT_EQ(r.kind, Kind::Complete) << r.error;
    EXPECT_EQ(r.body, "plain");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), before + 1);
    // A proxy is asked for the absolute URL, not just the path.
    EXPECT_EQ(seen.back(), upstream.url("/doc"));
  }
}

TEST_F(ProxyTest, NoProxyBypassesItInEitherSpelling) {
  env.set("HTTP_PROXY", proxy.url());
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    ScopedEnv local;
    local.set(name, "example.com,127.0.0.1");
    Client client(options);
    EXPECT_EQ(client.fetch(upstream.url("/doc")).body, "plain") << name;
  }
  // The body would be the same through the proxy; only its empty record proves the bypass.
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(ProxyTest, HttpsUrlsTunnelThroughTheHttpsProxyOnly) {
  env.set("SSL_CERT_FILE", pki.caFile());
  env.set("HTTP_PROXY", proxy.url());
  {
    Client client(options);  // no proxy for https
    EXPECT_EQ(client.fetch(secure.url("/doc")).body, "secret");
    EXPECT_TRUE(proxy.requests().empty());
  }
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    ScopedEnv local;
    local.set(name, proxy.url());
    Client client(options);
    Result r = client.fetch(secure.url("/doc"));
    EXPECT_EQ(r.kind, Kind::Complete) << name << ": " << r.error;
    EXPECT_EQ(r.body, "secret");
  }
  // One CONNECT for each spelling. The proxy sees host and port but no path, as the request itself
  // travels inside the tunnel.
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "CONNECT 127.0.0.1:" + std::to_string(secure.port()));
}

TEST_F(ProxyTest, EachHopOfARedirectTakesTheProxyOfItsOwnScheme) {
  env.set("SSL_CERT_FILE", pki.caFile());
  env.set("HTTP_PROXY", proxy.url());
  upstream.on("/upgrade", Reply::redirect(secure.url("/doc"), 301));
  Client client(options);
  Result r = client.fetch(upstream.url("/upgrade"));
  EXPECT_EQ(r.kind, Kind::Complete) << r.error;
  EXPECT_EQ(r.body, "secret");
  // The first hop is http and goes through the proxy. The second is https, for which no proxy is
  // set, so it connects directly and leaves no entry.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{upstream.url("/upgrade")});
}

TEST_F(ProxyTest, AProxyThatIsNotThereIsNoAnswer) {
  env.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(testing_support::freePort()));
  Client client(options);
  EXPECT_EQ(client.fetch(upstream.url("/doc")).kind, Kind::NoAnswer);
  // The upstream is up and would have answered, so an empty record shows that the client does not
  // fall back to a direct connection.
  EXPECT_TRUE(upstream.requests().empty());
}

}  // namespace
