// A published entity: its forms, the answers it gives for each coding and
// validator, the caller's headers on them, and compressed forms that come
// while answers are being made.

#include "platform/http/entity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compress_decode.hpp"
#include "platform/http/sealed_body.hpp"
#include "platform/http/server.hpp"
#include "raw_client.hpp"

namespace http = platform::http;
using http::Coding;
using namespace std::chrono_literals;

namespace {

// 2026-12-31T08:00:00.750Z: Last-Modified keeps the whole seconds.
const auto kModified = std::chrono::system_clock::from_time_t(1798704000) + 750ms;
// The instant of kModified with its 750 ms cut off. It is both the expected Last-Modified and the
// date sent in If-Modified-Since below, so the two constants have to change together.
constexpr std::string_view kModifiedDate = "Thu, 31 Dec 2026 08:00:00 GMT";

// JSON-like text that every coding shrinks.
std::string document(int items = 300) {
  // Each item ends in a comma, and the last one is overwritten by the closing bracket. This needs
  // at least one item: with none, the opening bracket itself would be overwritten.
  std::string text = "[";
  for (int i = 0; i < items; ++i) {
    text += "{\"topic_id\":" + std::to_string(i) + ",\"title\":\"Deal number " +
            std::to_string(i * 7) + "\"},";
  }
  text.back() = ']';
  return text;
}

// The headers are taken by value so that their strings can be moved into the request. They are
// added in the order of the list.
http::Request request(std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  for (auto& [name, value] : headers) r.addHeader(std::move(name), std::move(value));
  return r;
}

// Owned copies of every header in order, so that one comparison catches a wrong value, a missing
// or extra header and a changed order.
std::vector<std::pair<std::string, std::string>> headersOf(const http::Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const http::Header& h : r.headers) out.emplace_back(h.name(), h.value());
  return out;
}

// Undoes the coding that the answer itself names, so a Content-Encoding that does not fit the body
// shows up as a mismatch. Bytes that do not decode give a marker text instead of the document. The
// body is dereferenced unchecked, so a 304 must not be passed here.
std::string decoded(const http::Response& r) {
  const auto coding = r.header("Content-Encoding");
  if (!coding) return *r.body;
  if (*coding == "gzip") return testing_support::gunzip(*r.body).value_or("<undecodable>");
  if (*coding == "br") return testing_support::unbrotli(*r.body).value_or("<undecodable>");
  return "<unknown coding>";
}

// A large document has its two codings made side by side: the same forms.
TEST(PublishedEntity, HoldsItsFormsAndValidators) {
  // These item counts give documents of about 13 KB and 135 KB.
  for (int items : {300, 3000}) {
    SCOPED_TRACE(items);
    const std::string bytes = document(items);
    auto entity = http::PublishedEntity::make(bytes, "application/json", kModified);
    EXPECT_EQ(entity->bytes(), bytes);
    EXPECT_EQ(entity->identity().etag, http::strongETag(bytes));
    EXPECT_EQ(entity->contentType(), "application/json");
    // The entity keeps the full time, 750 ms included; just the date text drops them.
    EXPECT_EQ(entity->lastModified(), kModified);
    EXPECT_EQ(entity->lastModifiedDate(), kModifiedDate);
    ASSERT_NE(entity->identity().sealed, nullptr);
    EXPECT_EQ(entity->identity().sealed->size(), bytes.size());
    // The identity form is there from the start and is the very object that identity() returns,
    // hence the comparison of addresses.
    EXPECT_EQ(entity->form(Coding::Identity), &entity->identity());
    EXPECT_EQ(entity->form(Coding::Gzip), nullptr) << "not before compress()";
    EXPECT_EQ(entity->form(Coding::Brotli), nullptr);

    entity->compress();
    entity->compress();  // once is enough; again is harmless
    for (Coding coding : {Coding::Gzip, Coding::Brotli}) {
      const auto* form = entity->form(coding);
      ASSERT_NE(form, nullptr);
      // For 300 items the document has 12931 bytes, so each coded form must stay below 3232.
      EXPECT_LT(form->bytes.size(), bytes.size() / 4);
      // The tag is computed from the coded bytes, not from the document, so each coding of the
      // same document has a tag of its own.
      EXPECT_EQ(form->etag, http::strongETag(form->bytes));
      ASSERT_NE(form->sealed, nullptr);
      EXPECT_EQ(form->sealed->size(), form->bytes.size());
    }
    EXPECT_EQ(testing_support::gunzip(entity->form(Coding::Gzip)->bytes), bytes);
    EXPECT_EQ(testing_support::unbrotli(entity->form(Coding::Brotli)->bytes), bytes);
  }
}

TEST(PublishedEntity, KeepsOnlyFormsThatShrink) {
  // A fixed seed gives the same noise on each run. Random bytes have no repetition for a coding to
  // use, so the coded form cannot come out smaller.
  std::mt19937 random(7);
  std::string noise(4096, '\0'), moreNoise(64 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  for (char& c : moreNoise) c = static_cast<char>(random());
  // The two-byte text fails to shrink for another reason: the header and trailer of a gzip stream
  // alone take 18 bytes.
  for (const std::string& bytes : {noise, moreNoise, std::string("[]")}) {
    auto entity = http::PublishedEntity::make(bytes, "application/octet-stream", kModified);
    entity->compress();
    // A null form therefore has two meanings, not made yet and not worth keeping. In both cases
    // the answer falls back to the plain bytes.
    EXPECT_EQ(entity->form(Coding::Gzip), nullptr);
    EXPECT_EQ(entity->form(Coding::Brotli), nullptr);
    const http::Response r = entity->answer(request({{"Accept-Encoding", "br, gzip"}}));
    EXPECT_EQ(r.header("Content-Encoding"), std::nullopt);
    EXPECT_EQ(*r.body, bytes);
    // Vary is sent even though no coded form exists, so caches get the same rule whichever form
    // goes out.
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
  }
}

TEST(PublishedEntity, AnswersEachCodingWithItsFormInTheListsHeaderOrder) {
  const std::string bytes = document();
  auto entity = http::PublishedEntity::make(bytes, "application/json", kModified);
  entity->compress();
  // Weights decide first: with br at 0.1 and gzip at 0.2, gzip is sent. Equal weights, as in
  // "gzip, br" or "*", give Brotli. Where no offered coding is acceptable, even with
  // "identity;q=0", the plain form is sent with status 200 and not an error.
  const struct {
    std::optional<std::string> accept;
    Coding coding;
  } cases[] = {{std::nullopt, Coding::Identity},
               {"gzip", Coding::Gzip},
               {"gzip, br", Coding::Brotli},
               {"br;q=0.1, gzip;q=0.2", Coding::Gzip},
               {"*", Coding::Brotli},
               {"gzip;q=0", Coding::Identity},
               {"identity;q=0", Coding::Identity},
               {"deflate", Coding::Identity}};
  std::set<std::string> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept.value_or("no Accept-Encoding"));
    std::vector<std::pair<std::string, std::string>> asked;
    // Without a value no header is added at all, which is a different request from one with an
    // empty header.
    if (c.accept) asked.emplace_back("Accept-Encoding", *c.accept);
    const http::Response r = entity->answer(request(asked));
    // The pointer is not null for any of the three codings, because compress() has returned and
    // this text shrinks under both.
    const http::PublishedEntity::Form& form = *entity->form(c.coding);
    EXPECT_EQ(r.status, 200u);
    // The list is built in the exact order the answer must have: Vary first, Content-Encoding just
    // for a coded form, then the validators and the type.
    std::vector<std::pair<std::string, std::string>> expected = {{"Vary", "Accept-Encoding"}};
    if (c.coding != Coding::Identity) {
      expected.emplace_back("Content-Encoding", http::codingName(c.coding));
    }
    expected.insert(expected.end(), {{"ETag", form.etag},
                                     {"Last-Modified", std::string(kModifiedDate)},
                                     {"Content-Type", "application/json"}});
    EXPECT_EQ(headersOf(r), expected);
    ASSERT_NE(r.body, nullptr);
    EXPECT_EQ(r.body.get(), &form.bytes) << "the form's own bytes, not a copy";
    // The sealed body must belong to the same form as the plain body, or the two would carry
    // different bytes under one tag.
    EXPECT_EQ(r.sealed, form.sealed);
    EXPECT_EQ(decoded(r), bytes);
    tags.insert(form.etag);
  }
  // The eight cases use three forms between them, so three distinct tags show that no two codings
  // share one.
  EXPECT_EQ(tags.size(), 3u);
}

TEST(PublishedEntity, ValidatorsAnswerNotModified) {
  auto entity = http::PublishedEntity::make(document(), "application/json", kModified);
  entity->compress();
  const std::string plain = entity->identity().etag;
  const std::string gzip = entity->form(Coding::Gzip)->etag;
  // The tag is compared with that of the form chosen for this request. A client that sends the
  // plain tag but accepts gzip gets 200, since its copy is not the form it would now receive.
  // Dates compare in whole seconds: the entity changed at 08:00:00.750, yet 08:00:00 counts as
  // current. Otherwise a client returning the Last-Modified it was given would never get a 304.
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    unsigned status;
    std::string etag;  // of the answer
  } cases[] = {
      {"a matching tag", {{"If-None-Match", plain}}, "GET", 304, plain},
      {"among others, weakly", {{"If-None-Match", "\"x\", W/" + plain}}, "GET", 304, plain},
      {"any", {{"If-None-Match", "*"}}, "GET", 304, plain},
      {"HEAD alike", {{"If-None-Match", plain}}, "HEAD", 304, plain},
      {"the coded form's tag",
       {{"Accept-Encoding", "gzip"}, {"If-None-Match", gzip}},
       "GET",
       304,
       gzip},
      {"another coding's tag",
       {{"Accept-Encoding", "gzip"}, {"If-None-Match", plain}},
       "GET",
       200,
       gzip},
      {"a stale tag", {{"If-None-Match", "\"stale\""}}, "GET", 200, plain},
      {"the same second", {{"If-Modified-Since", std::string(kModifiedDate)}}, "GET", 304, plain},
      {"later", {{"If-Modified-Since", "Thu, 31 Dec 2026 09:00:00 GMT"}}, "GET", 304, plain},
      {"a second before",
       {{"If-Modified-Since", "Thu, 31 Dec 2026 07:59:59 GMT"}},
       "GET",
       200,
       plain},
      {"not a date", {{"If-Modified-Since", "yesterday"}}, "GET", 200, plain},
      {"a tag decides before a date",
       {{"If-None-Match", "\"stale\""}, {"If-Modified-Since", std::string(kModifiedDate)}},
       "GET",
       200,
       plain},
      {"HEAD unconditional", {}, "HEAD", 200, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response r = entity->answer(request(c.headers, c.method));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("ETag"), c.etag);
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    if (c.status == 304) {
      // A 304 keeps just the headers listed here. Content-Type and Last-Modified are left out
      // along with the body.
      EXPECT_EQ(headersOf(r), (std::vector<std::pair<std::string, std::string>>{
                                  {"Vary", "Accept-Encoding"}, {"ETag", c.etag}}));
      EXPECT_EQ(r.body, nullptr);
      EXPECT_EQ(r.sealed, nullptr);
    } else {
      ASSERT_NE(r.body, nullptr) << "HEAD too: the server needs the length";
    }
  }
}

TEST(PublishedEntity, TheCallersHeadersGoOnEveryAnswer) {
  auto entity = http::PublishedEntity::make(document(), "application/atom+xml", kModified);
  entity->compress();
  // Builds a new response for each call, so both answers below start from the same caller's
  // headers.
  const auto base = [] {
    http::Response r(418);  // status and body are the entity's to set
    r.setHeader("Cache-Control", "public, max-age=42");
    // The entity adds its own Vary value to this one. Replacing it would let a cache serve an
    // answer made for another origin.
    r.setHeader("Vary", "Origin");
    r.body = std::make_shared<const std::string>("ignored");
    return r;
  };
  const http::Response full = entity->answer(request({{"Accept-Encoding", "br"}}), base());
  EXPECT_EQ(full.status, 200u);
  // The caller's headers keep their place at the front, and the merged Vary stays where the caller
  // put it.
  EXPECT_EQ(headersOf(full), (std::vector<std::pair<std::string, std::string>>{
                                 {"Cache-Control", "public, max-age=42"},
                                 {"Vary", "Origin, Accept-Encoding"},
                                 {"Content-Encoding", "br"},
                                 {"ETag", entity->form(Coding::Brotli)->etag},
                                 {"Last-Modified", std::string(kModifiedDate)},
                                 {"Content-Type", "application/atom+xml"}}));
  EXPECT_EQ(decoded(full), entity->bytes());

  // The same headers with a matching tag: Cache-Control and the merged Vary survive on the 304,
  // while the headers describing the body are gone.
  const http::Response same = entity->answer(
      request({{"Accept-Encoding", "br"}, {"If-None-Match", entity->form(Coding::Brotli)->etag}}),
      base());
  EXPECT_EQ(same.status, 304u);
  EXPECT_EQ(same.body, nullptr);
  EXPECT_EQ(headersOf(same), (std::vector<std::pair<std::string, std::string>>{
                                 {"Cache-Control", "public, max-age=42"},
                                 {"Vary", "Origin, Accept-Encoding"},
                                 {"ETag", entity->form(Coding::Brotli)->etag}}));
}

TEST(PublishedEntity, AnAnswerKeepsItsBytesAfterTheEntityIsDropped) {
  const std::string bytes = document();
  auto entity = http::PublishedEntity::make(bytes, "application/json", kModified);
  entity->compress();
  http::Response r = entity->answer(request({{"Accept-Encoding", "gzip"}}));
  // Gives up the test's own handle. From here on the answer alone has to keep alive the body and
  // the header values that it refers to.
  entity.reset();
  EXPECT_EQ(decoded(r), bytes);
  EXPECT_EQ(r.header("ETag"), http::strongETag(*r.body));  // a borrowed value, still valid
  EXPECT_EQ(r.header("Last-Modified"), kModifiedDate);
}

TEST(PublishedEntity, AnswersWhileItsCompressedFormsAreMade) {
  // The larger document gives the compressor more work, so that answers have a chance to be made
  // while it runs.
  const std::string bytes = document(3000);
  auto entity = http::PublishedEntity::make(bytes, "application/json", kModified);
  // Atomic because the compressor thread sets it while the loop below reads it.
  std::atomic<bool> done{false};
  std::thread compressor([&] {
    entity->compress();
    done = true;
  });
  // Every answer is whole and tagged for its own bytes, whichever forms exist by then.
  std::set<std::string> codings;
  // Makes at least 100 answers and goes on until compression has ended; a failure stops it early.
  // The checks inside are EXPECT, not ASSERT: an early return would destroy a joinable thread,
  // which ends the program.
  for (int i = 0; (i < 100 || !done) && !HasFailure(); ++i) {
    const http::Response r = entity->answer(request({{"Accept-Encoding", "gzip, br"}}));
    // The tag is computed anew from the body received, so a body paired with another form's tag
    // would be caught.
    EXPECT_EQ(r.header("ETag"), http::strongETag(*r.body));
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    codings.insert(std::string(r.header("Content-Encoding").value_or("identity")));
    // Decoding is slow next to answering, so one answer in twenty is decoded and the loop has more
    // chances to meet the change of forms.
    if (i % 20 == 0) {
      EXPECT_EQ(decoded(r), bytes);
    }
  }
  // Once the compressor has finished, the choice no longer depends on timing and must be Brotli.
  compressor.join();
  EXPECT_EQ(entity->answer(request({{"Accept-Encoding", "gzip, br"}})).header("Content-Encoding"),
            "br");
  // With equal weights Brotli wins whenever it exists. A gzip answer would mean that the gzip form
  // became visible before the Brotli one.
  for (const std::string& coding : codings) {
    EXPECT_TRUE(coding == "identity" || coding == "br") << coding;
  }
}

// Over a socket: a 304 pipelined before an HTTP/1.0 answer, and HEAD, with
// the lengths and headers of the form chosen.
TEST(PublishedEntity, OnTheWire) {
  auto entity = http::PublishedEntity::make(document(), "application/json", kModified);
  entity->compress();
  http::ServerOptions options;
  options.threads = 1;
  // The handler uses the entity by reference, so the entity must outlive the serving thread, which
  // is joined before the test ends.
  http::Server server([&](http::Request& r, http::Responder w) { w.send(entity->answer(r)); },
                      options);
  // Port 0 lets the system pick a free port, which server.port() then reports. An empty result
  // means that listening succeeded.
  ASSERT_EQ(server.listen("127.0.0.1:0"), std::nullopt);
  // Serving takes a thread of its own, so that this one can act as the client.
  std::thread serving([&] { server.serve(); });

  const auto& gzip = *entity->form(Coding::Gzip);
  // Both requests travel on one connection. The second is HTTP/1.0 without keep-alive, so the
  // connection ends after its answer.
  const auto pipelined = testing_support::parseResponses(testing_support::roundTrip(
      server.port(),
      "GET / HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\nIf-None-Match: " + gzip.etag +
          "\r\n\r\n"
          "GET / HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n"));
  const std::string head = testing_support::roundTrip(
      server.port(),
      "HEAD / HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  // Stop and join come before the first ASSERT that follows, since a failing ASSERT returns at
  // once and would leave the thread joinable.
  server.stop();
  serving.join();

  ASSERT_EQ(pipelined.size(), 2u);
  EXPECT_EQ(pipelined[0].status, 304);
  EXPECT_EQ(pipelined[0].header("ETag"), gzip.etag);
  // The 304 has neither length nor body. Stray bytes after its header would be read as the start
  // of the second answer.
  EXPECT_EQ(pipelined[0].header("Content-Length"), "<absent>");
  EXPECT_EQ(pipelined[0].body, "");
  EXPECT_EQ(pipelined[1].status, 200);
  EXPECT_TRUE(pipelined[1].head.starts_with("HTTP/1.0 200 OK\r\n")) << pipelined[1].head;
  EXPECT_EQ(pipelined[1].header("Content-Encoding"), "gzip");
  EXPECT_EQ(pipelined[1].header("ETag"), gzip.etag);
  EXPECT_EQ(pipelined[1].body, gzip.bytes);

  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  // HEAD reports the length of the gzip form, the one a GET with the same headers would receive,
  // and not that of the document.
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(gzip.bytes.size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body after the header: " << head;
}

}  // namespace
