// Every surface answers from the same publication: once any of them shows
// one, none shows an older one or says that none is published. Each
// publication of the fake forum has a topic count of its own, which every
// surface tells.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "raw_client.hpp"
#include "service.hpp"
#include "upstream.hpp"

using testing_support::RawConnection;
using testing_support::Reply;
using testing_support::ServiceOnPort;
using testing_support::Upstream;
using testing_support::UpstreamRequest;
using namespace std::chrono_literals;

namespace {

// Page 1 and pages 2 to 5 are registered under these exact targets. The per_page value does not
// bind the fake forum: page 1 answers with more than 150 topics.
std::string listingTarget(int page) {
  return "/api/topics?forum_id=9&per_page=40&page=" + std::to_string(page);
}

// A page of `count` topics with long titles, so that the documents take
// their compressors a while, as the real list's do.
std::string pageOf(int count) {
  boost::json::array topics;
  for (int id = 1; id <= count; ++id) {
    std::string title = "Deal " + std::to_string(id) + ":";
    // The words depend only on the id, so a topic keeps its title from one harvest to the next.
    // Topic 1 starts at 7919 % 997 = 940 and runs from w940 to w979; topic 2 starts at w883.
    for (int word = 0; word < 40; ++word) title += " w" + std::to_string((id * 7919 + word) % 997);
    topics.push_back(
        boost::json::object{{"topic_id", id},
                            {"forum_id", 9},
                            {"title", title},
                            {"post_time", "2026-12-31T08:00:00Z"},
                            {"votes", {{"total_up", id}, {"total_down", 1}}},
                            {"offer",
                             {{"dealer_name", "Northwind"},
                              {"url", "https://shop.example.com/p/" + std::to_string(id)}}}});
  }
  return boost::json::serialize(boost::json::object{{"topics", topics}});
}

// Matches may overlap, since the search resumes one character on. The opening tags passed in
// cannot overlap themselves, and a closing tag such as "</entry>" does not match "<entry>".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// One surface's reading: the publication's topic count, or 0 for "none yet".
struct Reading {
  std::string surface;
  // Zero is free to mean "none" because the smallest publication here has 151 topics.
  std::size_t topics = 0;
};

// Reads the surfaces one after another, not at one instant, so a later reading in a round may be
// newer than an earlier one but must not be older. It keeps a reference, so the service has to
// outlive it.
class Surfaces {
 public:
  explicit Surfaces(ServiceOnPort& service) : service_(service) {}

  std::vector<Reading> readAll() {
    std::vector<Reading> out;
    out.push_back({"list", list()});
    out.push_back({"atom", feed("/feeds/deals.atom", "<entry>")});
    out.push_back({"rss", feed("/feeds/deals.rss", "<item>")});
    out.push_back({"json feed", jsonFeed()});
    out.push_back({"events hello", hello()});
    out.push_back({"healthz", health()});
    return out;
  }

 private:
  std::size_t list() {
    const auto r = service_.get("/api/v1/topics");
    EXPECT_EQ(r.status, 200) << r.head;
    // Before the first publication the list is still a 200, with a JSON null as its body.
    if (r.body == "null") return 0;
    return boost::json::parse(r.body).as_array().size();
  }
  std::size_t feed(const std::string& path, const std::string& entry) {
    const auto r = service_.get(path);
    // A 503 counts as "none yet", which the test accepts only until some surface has shown a
    // publication.
    if (r.status == 503) return 0;
    EXPECT_EQ(r.status, 200) << path;
    return occurrences(r.body, entry);
  }
  std::size_t jsonFeed() {
    const auto r = service_.get("/feeds/deals.json");
    if (r.status == 503) return 0;
    EXPECT_EQ(r.status, 200);
    return boost::json::parse(r.body).at("items").as_array().size();
  }
  // The first event of a new subscriber names the publication it starts from.
  std::size_t hello() {
    // A new connection for each reading makes this a new subscriber, which is greeted with the
    // current publication.
    RawConnection events(service_.port());
    EXPECT_TRUE(events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string got;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline;) {
      got += events.receive(50ms);
      const auto at = got.find("event: hello");
      // An event may arrive in pieces, so the text accumulates until the blank line that ends the
      // hello is there. Parsing sooner could cut its data line short.
      if (at == std::string::npos || got.find("\n\n", at) == std::string::npos) continue;
      const auto data = got.find("data: ", at);
      const auto end = got.find('\n', data);
      // Skips the six characters of "data: " and stops before the newline: with data at 20 and end
      // at 50, it takes 24 characters from 26.
      const auto hello = boost::json::parse(got.substr(data + 6, end - data - 6));
      if (hello.at("publication").is_null()) return 0;
      return static_cast<std::size_t>(hello.at("topics").to_number<std::int64_t>());
    }
    ADD_FAILURE() << "no hello: " << got;
    return 0;
  }
  std::size_t health() {
    const auto r = service_.get("/healthz");
    const auto body = boost::json::parse(r.body);
    // Health is judged by its body alone; the status is not checked.
    if (body.at("published_at").is_null()) return 0;
    return static_cast<std::size_t>(body.at("topics").to_number<std::int64_t>());
  }

  ServiceOnPort& service_;
};

TEST(SurfacesAgree, NoSurfaceShowsAnOlderPublicationThanOneAlreadySeen) {
  Upstream forum;
  Upstream rules;
  // Atomic because the forum's handler raises it on another thread than the test's.
  std::atomic<int> harvests{0};
  // Each harvest lists one topic more than the one before.
  forum.on(listingTarget(1),
           [&](const UpstreamRequest&) { return Reply::text(pageOf(150 + ++harvests)); });
  // The further pages hold no topics, so page 1 alone sets a publication's count: 151, then 152,
  // and so on.
  for (int page = 2; page <= 5; ++page) forum.on(listingTarget(page), Reply::text("{}"));
  rules.on("/redirects.json", Reply::text("[]"));

  ServiceOnPort::Options options;
  options.env = {{"FORUM_API_URL", forum.url("")},
                 {"REDIRECT_RULES_URL", rules.url("/redirects.json")},
                 {"DEALFEED_TEST_PAUSE_MS", "400"},
                 {"LOG_LEVEL", "warn"}};
  options.testKnobs = true;
  ServiceOnPort service(options);
  ASSERT_TRUE(service.listening()) << service.log();

  Surfaces surfaces(service);
  // Carried across surfaces and rounds. After readings of 151 and 152, another 151 or a 0 fails,
  // while zeros pass as long as nothing has been published.
  std::size_t highest = 0;
  std::string highestAt = "nothing";
  std::vector<std::size_t> listed;  // each count the list showed, once
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       listed.size() < 6 && std::chrono::steady_clock::now() < deadline;) {
    for (const Reading& reading : surfaces.readAll()) {
      ASSERT_GE(reading.topics, highest)
          << reading.surface << " shows " << (reading.topics ? "an older publication" : "none")
          << " after " << highestAt << " showed the one of " << highest << " topics";
      if (reading.topics > highest) {
        highest = reading.topics;
        highestAt = reading.surface;
      }
      // Comparing with the last entry is enough to keep counts distinct, because the assertion
      // above has already ruled out a fall.
      if (reading.surface == "list" && reading.topics != 0 &&
          (listed.empty() || listed.back() != reading.topics)) {
        listed.push_back(reading.topics);
      }
    }
  }
  // Running out of time also ends the loop, so this makes sure the comparisons spanned at least
  // five changes of publication.
  EXPECT_GE(listed.size(), 6u) << "publications seen: " << listed.size();
  EXPECT_FALSE(service.sanitizerReported()) << service.log();
}

}  // namespace
