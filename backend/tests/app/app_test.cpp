// The service's routes on a private multiplexer, without sockets.

#include "app/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"

namespace http = platform::http;
using dealfeed::App;
using dealfeed::Topic;

using testing_support::Capture;

namespace {

class AppRoutes : public ::testing::Test {
 protected:
  void SetUp() override { app.Initialize(mux); }

  http::Response get(std::string path) {
    http::Request r;
    r.method = "GET";
    r.rawPath = r.path = std::move(path);
    auto sink = std::make_shared<Capture>();
    mux.serve(r, http::Responder(sink));
    return sink->response.value_or(http::Response(0));
  }

  static Topic topic(std::uint64_t id, std::string title) {
    Topic t;
    t.TopicID = id;
    t.Title = std::move(title);
    return t;
  }

  http::ServeMux mux;
  App app;
};

std::string body(const http::Response& r) {
  return r.body ? *r.body : "";
}

TEST_F(AppRoutes, InitializeSetsBasePathAndRouter) {
  EXPECT_EQ(app.BasePath, "/api/v1");
  ASSERT_NE(app.Router, nullptr);
}

TEST_F(AppRoutes, ListIsNullUntilPublishedThenTheEncodedList) {
  http::Response before = get("/api/v1/topics");
  EXPECT_EQ(before.status, 200u);
  EXPECT_EQ(body(before), "null");
  EXPECT_EQ(before.header("Content-Type"), "application/json");

  std::vector<Topic> topics = {topic(18446744073709551615u, "Tom & Jerry <4K>"), topic(7, "b")};
  std::string expected = dealfeed::toJSON(&topics);
  app.publishTopics(topics);
  http::Response after = get("/api/v1/topics");
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(body(after), expected);
  EXPECT_NE(body(after).find("18446744073709551615"), std::string::npos);
  EXPECT_NE(body(after).find("Tom \\u0026 Jerry \\u003c4K\\u003e"), std::string::npos);
}

TEST_F(AppRoutes, AHeldListOutlivesTheNextPublication) {
  app.publishTopics({topic(1, "first")});
  http::Response held = get("/api/v1/topics");
  app.publishTopics({topic(2, "second")});
  EXPECT_NE(body(held).find("first"), std::string::npos);
  EXPECT_NE(body(get("/api/v1/topics")).find("second"), std::string::npos);
}

TEST_F(AppRoutes, DetailsLookUpTheIdAsDecimalText) {
  EXPECT_EQ(get("/api/v1/topics/123").status, 404u) << "nothing published yet";
  EXPECT_EQ(body(get("/api/v1/topics/123")), "{\"error\":\"Topic not found\"}");

  app.publishTopics({topic(5, "a"), topic(123, "b"), topic(0, "zero")});
  for (std::string id : {"0123", "+123", "123 ", "123abc", "12", "1230", "-0"}) {
    http::Response r = get("/api/v1/topics/" + id);
    EXPECT_EQ(r.status, 404u) << id;
    EXPECT_EQ(body(r), "{\"error\":\"Topic not found\"}") << id;
  }
  // Found ids go on to the upstream fetch, which fails with no forum client set.
  for (std::string id : {"123", "0"}) EXPECT_EQ(get("/api/v1/topics/" + id).status, 500u) << id;
}

TEST_F(AppRoutes, ReadersSeeWholeListsWhilePublicationsGoOn) {
  app.publishTopics({topic(0, "t"), topic(0, "t")});
  std::atomic<bool> stop{false};
  // Publishes for as long as the reader reads, so that every read overlaps a publication.
  std::thread writer([&] {
    for (std::uint64_t i = 1; !stop; ++i) app.publishTopics({topic(i, "t"), topic(i, "t")});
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

}  // namespace
