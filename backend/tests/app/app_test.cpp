// The service's routes on a private multiplexer, without sockets: the core
// with the parts that read its publications, wired as start-up wires them.

#include "app/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "exposition.hpp"
#include "log_capture.hpp"
#include "platform/http/entity.hpp"
#include "platform/http/sealed_body.hpp"
#include "wired_service.hpp"

namespace http = platform::http;
using dealfeed::App;
using dealfeed::Topic;

using testing_support::Capture;

namespace {

class AppRoutes : public ::testing::Test {
 protected:
  void SetUp() override { wired.start(); }

  http::Response get(std::string path,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::Request r;
    r.method = "GET";
    r.rawPath = r.path = std::move(path);
    for (const auto& [name, value] : headers) r.addHeader(name, value);
    auto sink = std::make_shared<testing_support::AwaitedAnswer>();
    mux.serve(r, http::Responder(sink));
    return sink->wait();
  }

  static Topic topic(std::uint64_t id, std::string title) {
    Topic t;
    t.TopicID = id;
    t.Title = std::move(title);
    return t;
  }

  // A list whose JSON is far past what is compressed before it goes out.
  static std::vector<Topic> manyTopics(std::size_t count = 100) {
    std::vector<Topic> topics;
    for (std::size_t i = 1; i <= count; ++i)
      topics.push_back(topic(i, "deal " + std::to_string(i)));
    return topics;
  }

  std::optional<std::string_view> codingOfList() {
    list = get("/api/v1/topics", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(list.status, 200u);
    EXPECT_EQ(list.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(list.header("ETag"), http::strongETag(list.body ? *list.body : ""));
    return list.header("Content-Encoding");
  }

  testing_support::WiredService wired;
  http::ServeMux& mux = wired.mux;
  http::Response list;                                     // the last answer codingOfList() read
  dealfeed::Service& service() { return *wired.service; }  // the last answer codingOfList() read
};

std::string body(const http::Response& r) {
  return r.body ? *r.body : "";
}

TEST_F(AppRoutes, InitializeSetsBasePathAndRouter) {
  EXPECT_EQ(service().app.BasePath, "/api/v1");
  ASSERT_NE(service().app.Router, nullptr);
}

TEST_F(AppRoutes, ListIsNullUntilPublishedThenTheEncodedList) {
  http::Response before = get("/api/v1/topics");
  EXPECT_EQ(before.status, 200u);
  EXPECT_EQ(body(before), "null");
  EXPECT_EQ(before.header("Content-Type"), "application/json");

  std::vector<Topic> topics = {topic(18446744073709551615u, "Tom & Jerry <4K>"), topic(7, "b")};
  std::string expected = dealfeed::toJSON(&topics);
  service().app.CurrentTopics.publish(topics);
  http::Response after = get("/api/v1/topics");
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(body(after), expected);
  EXPECT_NE(body(after).find("18446744073709551615"), std::string::npos);
  EXPECT_NE(body(after).find("Tom \\u0026 Jerry \\u003c4K\\u003e"), std::string::npos);
}

TEST_F(AppRoutes, AHeldListOutlivesTheNextPublication) {
  service().app.CurrentTopics.publish({topic(1, "first")});
  http::Response held = get("/api/v1/topics");
  service().app.CurrentTopics.publish({topic(2, "second")});
  EXPECT_NE(body(held).find("first"), std::string::npos);
  EXPECT_NE(body(get("/api/v1/topics")).find("second"), std::string::npos);
}

TEST_F(AppRoutes, DetailsLookUpTheIdAsDecimalText) {
  EXPECT_EQ(get("/api/v1/topics/123").status, 404u) << "nothing published yet";
  EXPECT_EQ(body(get("/api/v1/topics/123")), "{\"error\":\"Topic not found\"}");

  service().app.CurrentTopics.publish({topic(5, "a"), topic(123, "b"), topic(0, "zero")});
  for (std::string id :
       {"0123", "+123", "123 ", "123abc", "12", "1230", "-0", "00", "18446744073709551739"}) {
    http::Response r = get("/api/v1/topics/" + id);
    EXPECT_EQ(r.status, 404u) << id;
    EXPECT_EQ(body(r), "{\"error\":\"Topic not found\"}") << id;
  }
  // Found ids go on to the upstream fetch, which fails: the forum has no such document.
  for (std::string id : {"123", "0"}) EXPECT_EQ(get("/api/v1/topics/" + id).status, 500u) << id;
}

TEST_F(AppRoutes, ReadersSeeWholeListsWhilePublicationsGoOn) {
  service().app.CurrentTopics.publish({topic(0, "t"), topic(0, "t")});
  std::atomic<bool> stop{false};
  // Publishes for as long as the reader reads, so that every read overlaps a publication.
  std::thread writer([&] {
    for (std::uint64_t i = 1; !stop; ++i)
      service().app.CurrentTopics.publish({topic(i, "t"), topic(i, "t")});
  });
  // No ASSERT and no throw while the writer is joinable: leaving early would end the
  // process instead of failing the test. A failure stops the loop.
  for (int read = 0; read < 500 && !HasFailure(); ++read) {
    const std::string b = body(get("/api/v1/topics"));
    const auto first = b.find("\"topic_id\":");
    const auto second = b.find("\"topic_id\":", first + 1);
    EXPECT_NE(second, std::string::npos) << b;
    if (second == std::string::npos) break;
    EXPECT_EQ(b.substr(first, b.find(',', first) - first),
              b.substr(second, b.find(',', second) - second));
  }
  stop = true;
  writer.join();
}

TEST_F(AppRoutes, OnlyALargeFirstListGoesOutBeforeItsCompressedForms) {
  const std::vector<Topic> topics = manyTopics();
  std::vector<std::optional<std::string_view>> codingsWhileOut;
  std::string plain;
  service().publications.onPublished(
      [&](const dealfeed::Publication&, const dealfeed::Publication*) {
        codingsWhileOut.push_back(codingOfList());
        plain = body(list);
      });
  const auto first = service().app.CurrentTopics.publish(topics);
  EXPECT_EQ(first->previousId, "");
  ASSERT_EQ(codingsWhileOut.size(), 1u);
  EXPECT_EQ(codingsWhileOut[0], std::nullopt) << "the plain list while gzip is being made";
  EXPECT_EQ(plain, dealfeed::toJSON(&topics));
  EXPECT_EQ(codingOfList(), "gzip");

  // Every later list comes with its forms: a cache never stores a plain one in their place.
  const auto second = service().app.CurrentTopics.publish(manyTopics(120));
  EXPECT_EQ(second->previousId, first->id);
  ASSERT_EQ(codingsWhileOut.size(), 2u);
  EXPECT_EQ(codingsWhileOut[1], "gzip");
}

TEST_F(AppRoutes, ASmallFirstListGoesOutCompressed) {
  const auto first = service().app.CurrentTopics.publish({topic(1, "only")});
  EXPECT_NE(first->list->form(http::Coding::Gzip), nullptr);
  EXPECT_EQ(codingOfList(), "gzip");
}

TEST_F(AppRoutes, ListenersSeeEachPublicationAfterTheOneBefore) {
  testing_support::LogCapture logs;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<const dealfeed::Publication>> seen;
  std::vector<const dealfeed::Publication*> previous;
  service().publications.onPublished(
      [&](const dealfeed::Publication&, const dealfeed::Publication*) {
        calls.push_back("failing");
        throw std::runtime_error("no feed today");
      });
  service().publications.onPublished(
      [&](const dealfeed::Publication& p, const dealfeed::Publication* before) {
        calls.push_back("recording");
        seen.push_back(service().app.CurrentTopics.load());
        previous.push_back(before);
        // The publication is out when a listener runs; a later one compressed.
        EXPECT_EQ(seen.back().get(), &p);
        if (before != nullptr) {
          EXPECT_NE(p.list->form(http::Coding::Gzip), nullptr);
        }
      });

  service().app.CurrentTopics.publish(manyTopics(50));
  service().app.CurrentTopics.publish({topic(2, "second")});
  EXPECT_EQ(calls, (std::vector<std::string>{"failing", "recording", "failing", "recording"}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(previous[0], nullptr);
  EXPECT_EQ(seen[0]->topics.size(), 50u);
  EXPECT_EQ(previous[1], seen[0].get());
  EXPECT_EQ(seen[1]->topics[0].Title, "second");
  EXPECT_EQ(logs.lines(), (std::vector<testing_support::LogLine>{
                              {"ERR", "publication listener failed: no feed today"},
                              {"ERR", "publication listener failed: no feed today"}}));
}

TEST_F(AppRoutes, MetricsShowTheBytesHeldInMemoryFiles) {
  const auto gauge = [&] {
    http::Response r = get("/metrics");
    const auto exposition = testing_support::parseExposition(body(r));
    EXPECT_EQ(exposition.types.at("dealfeed_published_memory_file_bytes"), "gauge");
    return exposition.value("dealfeed_published_memory_file_bytes").value_or(-1);
  };
  const auto filed = [](const http::PublishedEntity& entity) {
    double bytes = 0;
    for (auto coding : {http::Coding::Identity, http::Coding::Gzip, http::Coding::Brotli}) {
      const auto* form = entity.form(coding);
      if (form != nullptr && form->sealed) bytes += static_cast<double>(form->sealed->size());
    }
    return bytes;
  };
  // The feeds made from each list are filed beside it.
  const auto feedsFiled = [&](const dealfeed::PublishedFeeds& feeds) {
    double bytes = 0;
    for (const auto format : dealfeed::kFeedFormats) bytes += filed(*feeds.form(format).entity);
    return bytes;
  };
  // Whatever else this process holds in memory files counts too.
  const double before = gauge();
  EXPECT_EQ(before, static_cast<double>(http::SealedBody::bytesHeld()));

  service().app.CurrentTopics.publish(manyTopics());
  auto first = service().app.CurrentTopics.load();
  auto firstFeeds = service().feeds.current();
  EXPECT_GT(filed(*first->list), static_cast<double>(first->list->bytes().size()))
      << "the compressed forms are filed too";
  const double firstBytes = filed(*first->list) + feedsFiled(*firstFeeds);
  EXPECT_EQ(gauge(), before + firstBytes);

  // A replaced list's files count for as long as someone holds it, then go.
  service().app.CurrentTopics.publish(manyTopics(30));
  const double secondBytes =
      filed(*service().app.CurrentTopics.load()->list) + feedsFiled(*service().feeds.current());
  EXPECT_EQ(gauge(), before + firstBytes + secondBytes);
  first.reset();
  firstFeeds.reset();
  // The event hub keeps the two lists before the current one (what a
  // subscriber that resumes is told is worked out from them): the first
  // goes with the fourth.
  double laterBytes = secondBytes;
  for (std::size_t extra : {31, 32}) {
    service().app.CurrentTopics.publish(manyTopics(extra));
    laterBytes +=
        filed(*service().app.CurrentTopics.load()->list) + feedsFiled(*service().feeds.current());
  }
  service().events->flush();
  EXPECT_EQ(gauge(), before + laterBytes);
}

}  // namespace
