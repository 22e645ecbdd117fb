// /openapi.json: the document of docs/ itself, served as the other entities
// are (validators, codings, 304), and readable across origins as the policy
// allows.

#include "apidoc/apidoc.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <variant>

#include "capture.hpp"
#include "compress_decode.hpp"
#include "wired_service.hpp"

namespace http = platform::http;

namespace {

// Binary mode keeps line ends as they are, since the result is compared byte for byte with what is
// served. A file that cannot be opened gives an empty string here, not an error.
std::string documentOnDisk() {
  std::ifstream in(APIDOC_DOCUMENT, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Served {
  http::ServeMux mux;
  explicit Served(std::string_view cors = "") {
    // A policy text that does not parse makes std::get throw, so a mistyped origin stops the test
    // instead of running it without a policy.
    dealfeed::serveApiDescription(mux, std::get<http::CorsPolicy>(http::parseCorsPolicy(cors)));
  }
  http::Response ask(std::string method,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = std::move(method);
    // No parser runs before the multiplexer here, so all three forms of the path have to be filled
    // in by hand.
    r.target = r.path = r.rawPath = "/openapi.json";
    for (auto& [name, value] : headers) r.addHeader(name, value);
    auto sink = std::make_shared<testing_support::Capture>();
    mux.serve(r, http::Responder(sink));
    // Nothing waits for the answer: it must have been delivered, exactly once, by the time serve()
    // returns. If none came, the status 0 below fails the callers' checks.
    EXPECT_EQ(sink->deliveries, 1);
    return sink->response.value_or(http::Response(0));
  }
};

std::string headerOf(const http::Response& r, std::string_view name) {
  // The marker tells a header that is missing from one that is present but empty.
  return std::string(r.header(name).value_or("<absent>"));
}

std::string bodyOf(const http::Response& r) {
  return r.body ? *r.body : std::string();
}

TEST(ApiDescription, IsTheDocumentAsWrittenWithValidators) {
  Served served;
  const http::Response plain = served.ask("GET");
  ASSERT_EQ(plain.status, 200u);
  EXPECT_EQ(bodyOf(plain), documentOnDisk());
  EXPECT_EQ(headerOf(plain, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(plain, "Cache-Control"), "no-cache");
  const std::string tag = headerOf(plain, "ETag");
  EXPECT_NE(tag, "<absent>");
  EXPECT_NE(headerOf(plain, "Last-Modified"), "<absent>");

  // The tag comes from the first answer, so this request says the client already holds the current
  // document.
  const http::Response again = served.ask("GET", {{"If-None-Match", tag}});
  EXPECT_EQ(again.status, 304u);
  EXPECT_EQ(bodyOf(again), "");

  const http::Response head = served.ask("HEAD");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(headerOf(head, "ETag"), tag);

  EXPECT_EQ(served.ask("POST").status, 405u);
}

TEST(ApiDescription, IsCompressedForClientsThatAskAndDecodesToTheDocument) {
  Served served;
  const http::Response gzip = served.ask("GET", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(headerOf(gzip, "Content-Encoding"), "gzip");
  EXPECT_EQ(testing_support::gunzip(bodyOf(gzip)), documentOnDisk());
  // If the plain and gzip forms shared a tag, a cache could take one for the other when it
  // revalidates.
  EXPECT_NE(headerOf(gzip, "ETag"), headerOf(served.ask("GET"), "ETag"))
      << "each coding has its own tag";
  EXPECT_EQ(headerOf(served.ask("GET", {{"Accept-Encoding", "br"}}), "Content-Encoding"), "br");
}

TEST(ApiDescription, CarriesCorsAsThePolicySays) {
  const std::pair<std::string, std::string> origin{"Origin", "https://docs.example.com"};
  // The request carries an Origin, so the header is absent because of the empty policy, not
  // because nobody asked.
  EXPECT_EQ(headerOf(Served().ask("GET", {origin}), "Access-Control-Allow-Origin"), "<absent>");
  Served listed("https://docs.example.com");
  EXPECT_EQ(headerOf(listed.ask("GET", {origin}), "Access-Control-Allow-Origin"),
            "https://docs.example.com");
  const http::Response preflight =
      listed.ask("OPTIONS", {origin, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_EQ(headerOf(preflight, "Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
}

// A path described but not served would be a promise the service breaks:
// each is asked of the service as start-up wires it, and none may get the
// plain 404 of a path that nothing serves.
TEST(ApiDescription, EveryDescribedPathIsServed) {
  testing_support::WiredService wired;
  wired.start();
  // Only the multiplexer's own 404 counts, known by its type and exact body. A handler's 404 in
  // another form, as for an id that does not exist, shows that the path is served, and so does any
  // other status.
  const auto unserved = [&](std::string path) {
    http::Request r;
    r.method = "HEAD";
    r.target = r.path = r.rawPath = std::move(path);
    auto sink = std::make_shared<testing_support::Capture>();
    wired.mux.serve(r, http::Responder(sink));
    const http::Response answer = sink->response.value_or(http::Response(0));
    return answer.status == 404 && headerOf(answer, "Content-Type").starts_with("text/plain") &&
           bodyOf(answer) == "404 page not found\n";
  };
  // If the wording of the plain 404 changed, the lambda would always be false and the loop below
  // would pass without checking anything.
  ASSERT_TRUE(unserved("/nowhere")) << "the check tells a path nothing serves";

  const boost::json::value document = boost::json::parse(documentOnDisk());
  for (const auto& [key, item] : document.at("paths").as_object()) {
    std::string path(key);
    // Any value of a variable will do: the path itself must be served.
    for (std::size_t open; (open = path.find('{')) != std::string::npos;) {
      // In "/a/{id}" the brace opens at 3 and closes at 6, so 4 characters give way to "1" and the
      // path becomes "/a/1". The replacement holds no brace, so each round leaves one variable
      // fewer and the loop ends.
      path.replace(open, path.find('}', open) - open + 1, "1");
    }
    EXPECT_FALSE(unserved(path)) << key;
  }
}

}  // namespace
