// The three feeds on a private multiplexer, without sockets; the documents
// read back with an XML parser (Boost.PropertyTree's) and Boost.JSON.

#include "feeds/feeds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "capture.hpp"
#include "compress_decode.hpp"
#include "fake_fetcher.hpp"
#include "ops/settings.hpp"
#include "platform/http/negotiate.hpp"
#include "platform/text/utc_time.hpp"
#include "scoped_env.hpp"
#include "service/service.hpp"
#include "test_clock.hpp"

namespace http = platform::http;
namespace pt = boost::property_tree;
using dealfeed::FeedFormat;
using dealfeed::Feeds;
using dealfeed::Topic;
using testing_support::Capture;
using namespace std::chrono_literals;

namespace {

// 08:26:00 UTC on 31 December 2026. The expected Last-Modified, lastBuildDate and feed-level
// updated values are this instant in its different spellings, and later publications are placed
// relative to it, so moving it means rewriting those literals. The post times in sampleTopics lie
// a few minutes before it and the expected rates depend on that distance.
const auto kPublished = std::chrono::sys_days(std::chrono::year(2026) / 12 / 31) + 8h + 26min;
// The three UTF-8 bytes of U+FFFD, expected in XML feeds once for each control character that XML
// 1.0 has no way to hold.
constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

// Builds a topic whose figures follow from its id and score, so that expected text can be worked
// out by hand. Id 48698 with score 114 gives 49698 views, 118 votes up and 4 down. The dealer name
// and the offer address both contain an ampersand, so each document that shows them has to escape
// it properly to read back unchanged.
Topic topic(std::uint64_t id, std::string title, std::int64_t score, std::string posted) {
  Topic t;
  t.TopicID = id;
  t.ForumID = 9;
  t.Title = std::move(title);
  t.Views = 1000 + static_cast<std::int64_t>(id);
  t.Replies = 3;
  t.WebPath = "/topics/" + std::to_string(id) + "-slug";
  t.PostTime = std::move(posted);
  t.LastPostTime = "2026-12-31T08:25:00Z";
  t.Votes = {score + 4, 4};
  t.Offer = {"Bricks & Bytes", "https://shop.example.org/p/" + std::to_string(id) + "?a=1&b=2"};
  t.Score = score;
  return t;
}

// The list order, the newest-first order and the score order matter separately here. Index 0 is
// 48698, but by post time 48699 comes first, then 48698, then 48700; by score the order is 48698,
// 48699, 48700. Tests that change topics[1] must therefore look for the result in entry 0 of a
// default feed.
std::vector<Topic> sampleTopics() {
  return {
      topic(48698, "Tom & Jerry <4K> box set", 114, "2026-12-31T08:23:00Z"),
      topic(48699, "Ends ]]> here, 桜 and 🎧, \x01\x1b bell", 3, "2026-12-31T08:24:00Z"),
      topic(48700, "Office chair", -38, "2026-12-31T07:00:00Z"),
  };
}

// A response without a body, such as a 304 or a 405, reads as an empty string, so callers can
// compare without checking the pointer first.
std::string bodyOf(const http::Response& r) {
  return r.body ? *r.body : "";
}

// One shape for both XML formats. It is filled by position in entriesOf, so reordering these
// members would silently put values in the wrong place. A member that a format lacks, or that an
// entry leaves out where that is allowed, is an empty string.
struct Entry {
  std::string id, title, alternate, related, published, updated, content, category;
};

// Atom entries or RSS items as a parser sees them.
std::vector<Entry> entriesOf(FeedFormat format, const std::string& document) {
  // read_xml throws on a document that is not well formed, so each use of this helper also checks
  // the syntax. It undoes one level of escaping: the strings returned are the text a feed reader
  // would get, in which an HTML content still has its own entities.
  pt::ptree tree;
  std::istringstream in(document);
  pt::read_xml(in, tree);
  std::vector<Entry> out;
  if (format == FeedFormat::Atom) {
    for (const auto& [name, e] : tree.get_child("feed")) {
      if (name != "entry") continue;
      // A get without a default throws when the element is missing, which makes id, title, updated
      // and content required in an Atom entry. The date of publication and the category have an
      // empty default, since a topic may have no usable post time.
      Entry entry{e.get<std::string>("id"),
                  e.get<std::string>("title"),
                  "",
                  "",
                  e.get<std::string>("published", ""),
                  e.get<std::string>("updated"),
                  e.get<std::string>("content"),
                  e.get<std::string>("category.<xmlattr>.term", "")};
      // An entry can have several link elements, told apart by rel. Atom takes a missing rel as
      // "alternate", and so does this loop; "related" holds the shop's offer and anything else
      // lands in alternate.
      for (const auto& [child, link] : e) {
        if (child != "link") continue;
        const std::string rel = link.get<std::string>("<xmlattr>.rel", "alternate");
        (rel == "related" ? entry.related : entry.alternate) =
            link.get<std::string>("<xmlattr>.href");
      }
      out.push_back(entry);
    }
  } else {
    for (const auto& [name, e] : tree.get_child("rss.channel")) {
      if (name != "item") continue;
      // In RSS the guid plays the part of the Atom id, and pubDate that of published. The related
      // link and the update time stay empty because nothing is read for them from an item, so
      // tests compare those two for Atom alone.
      out.push_back({e.get<std::string>("guid"), e.get<std::string>("title"),
                     e.get<std::string>("link"), "", e.get<std::string>("pubDate", ""), "",
                     e.get<std::string>("description"), e.get<std::string>("category", "")});
    }
  }
  return out;
}

// parse and at both throw, so a truncated document or an item without an id ends the test rather
// than giving a shorter list.
std::vector<std::string> jsonIds(const std::string& document) {
  std::vector<std::string> ids;
  const boost::json::value feed = boost::json::parse(document);
  for (const auto& item : feed.at("items").as_array()) {
    ids.emplace_back(item.at("id").as_string());
  }
  return ids;
}

// Lets a test loop over the three formats and compare plain id lists in document order, whichever
// parser the format needs.
std::vector<std::string> idsOf(FeedFormat format, const std::string& document) {
  if (format == FeedFormat::Json) return jsonIds(document);
  std::vector<std::string> ids;
  for (const Entry& e : entriesOf(format, document)) ids.push_back(e.id);
  return ids;
}

// Each test gets its own multiplexer, clock, publications and feeds, so no topic history leaks
// from one test to the next. The routes are registered in the constructor body, after the members
// below have been built.
class FeedRoutes : public ::testing::Test {
 protected:
  FeedRoutes() { feeds.registerOn(mux); }

  // Serves one request on the calling thread and reads the answer as soon as serve returns. It
  // therefore suits answers that are delivered before serve comes back; one made on another thread
  // would fail the delivery count and come out as status 0. Such answers need a sink that waits,
  // as ThreadedAnswer does.
  http::Response request(std::string path, std::string query = "", std::string method = "GET",
                         std::map<std::string, std::string> headers = {}) {
    http::Request r;
    r.method = std::move(method);
    r.rawPath = r.path = std::move(path);
    // An empty query stands for an address with no question mark at all. This must be read before
    // the next line moves the string away.
    r.hasQuery = !query.empty();
    r.query = std::move(query);
    for (auto& [name, value] : headers) r.addHeader(name, value);
    auto sink = std::make_shared<Capture>();
    mux.serve(r, http::Responder(sink));
    EXPECT_EQ(sink->deliveries, 1);
    return sink->response.value_or(http::Response(0));
  }

  // Sets the clock before publishing, because the publication takes its time from it and the feeds
  // show that time. The lambda copies the instant, as it stays in the clock after this call has
  // returned. Topics come by value, so a test can pass its own vector, change it and publish it
  // again.
  void publish(std::vector<Topic> topics, std::chrono::system_clock::time_point at = kPublished) {
    clock.wall = [at] { return at; };
    publications.publish(std::move(topics));
  }

  // Declaration order is construction order: publications takes the clock's address and feeds
  // takes publications, so each must come after what it uses. Destruction runs backwards, which
  // removes feeds before the things it refers to.
  http::ServeMux mux;
  testing_support::TestClock clock;
  dealfeed::Publications publications{{.clock = &clock}};
  Feeds feeds{{publications, "https://forum.example.com/", {}}};
};

// Index 0 is Atom, 1 is RSS and 2 is JSON, matching the numeric values of FeedFormat and the order
// of kFeedFormats. Tests index this array with a cast format, so the three orders have to change
// together.
const std::string kPaths[] = {"/feeds/deals.atom", "/feeds/deals.rss", "/feeds/deals.json"};

// Nothing is published in this test, so there is no document to give. The error is JSON whichever
// format was asked for. HEAD is expected to carry the body too, because the sink receives the
// response as the handler made it.
TEST_F(FeedRoutes, BeforeTheFirstPublicationComeBackLater) {
  for (const std::string& path : kPaths) {
    for (const char* method : {"GET", "HEAD"}) {
      const http::Response r = request(path, "", method);
      EXPECT_EQ(r.status, 503u) << path;
      EXPECT_EQ(r.header("Retry-After"), "10") << path;
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(bodyOf(r), R"({"error":"no deals published yet"})");
    }
  }
}

TEST_F(FeedRoutes, OnlyGetAndHead) {
  publish(sampleTopics());
  for (const std::string& path : kPaths) {
    // The lower-case "get" belongs in the refused list because HTTP method names are
    // case-sensitive.
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get", "PATCH"}) {
      const http::Response r = request(path, "", method);
      EXPECT_EQ(r.status, 405u) << method << " " << path;
      EXPECT_EQ(r.header("Allow"), "GET, HEAD");
      EXPECT_EQ(r.body, nullptr);
    }
    EXPECT_EQ(request(path, "", "HEAD").status, 200u);
    // The routes match the exact path: a trailing slash names another resource and is not
    // redirected.
    EXPECT_EQ(request(path + "/").status, 404u);
  }
}

TEST_F(FeedRoutes, EachFormatTypedAndWhole) {
  publish(sampleTopics());
  EXPECT_EQ(request(kPaths[0]).header("Content-Type"), "application/atom+xml");
  EXPECT_EQ(request(kPaths[1]).header("Content-Type"), "application/rss+xml");
  EXPECT_EQ(request(kPaths[2]).header("Content-Type"), "application/feed+json");

  // The lambda keeps the tree and its stream local and returns just the feed element, so the paths
  // below start inside it.
  const pt::ptree atom = [&] {
    pt::ptree tree;
    std::istringstream in(bodyOf(request(kPaths[0])));
    pt::read_xml(in, tree);
    return tree.get_child("feed");
  }();
  EXPECT_EQ(atom.get<std::string>("<xmlattr>.xmlns"), "http://www.w3.org/2005/Atom");
  EXPECT_EQ(atom.get<std::string>("id"), "tag:forum.example.com,2024:feeds/deals");
  EXPECT_EQ(atom.get<std::string>("title"), "Deals");
  // The feed's own update time is that of the publication, 08:26, and not that of the newest post,
  // 08:24, or of the last reply, 08:25.
  EXPECT_EQ(atom.get<std::string>("updated"), "2026-12-31T08:26:00Z");
  EXPECT_EQ(atom.get<std::string>("author.name"), "dealfeed");
  EXPECT_EQ(atom.get<std::string>("generator"), "dealfeed");

  pt::ptree rss;
  std::istringstream in(bodyOf(request(kPaths[1])));
  pt::read_xml(in, rss);
  EXPECT_EQ(rss.get<std::string>("rss.<xmlattr>.version"), "2.0");
  EXPECT_EQ(rss.get<std::string>("rss.channel.title"), "Deals");
  EXPECT_EQ(rss.get<std::string>("rss.channel.link"), "/board/");
  EXPECT_EQ(rss.get<std::string>("rss.channel.lastBuildDate"), "Thu, 31 Dec 2026 08:26:00 GMT");
  // The property tree knows nothing of namespaces: "atom:link" is looked up by its literal
  // prefixed name, so a document with another prefix for the same namespace would fail here.
  EXPECT_EQ(rss.get<std::string>("rss.channel.atom:link.<xmlattr>.href"), "/feeds/deals.rss");

  const auto json = boost::json::parse(bodyOf(request(kPaths[2]))).as_object();
  EXPECT_EQ(json.at("version"), "https://jsonfeed.org/version/1.1");
  EXPECT_EQ(json.at("title"), "Deals");
  EXPECT_EQ(json.at("home_page_url"), "/board/");
  EXPECT_EQ(json.at("authors"), boost::json::parse(R"([{"name":"dealfeed"}])"));
  // Without PUBLIC_URL or a Host to make it absolute from, there is none.
  EXPECT_FALSE(json.contains("feed_url"));
}

// Follows one topic, 48698, through the three formats. It sits at index 1 since 48699 was posted a
// minute later, while 48700 is last although it ends the published list as well, being more than
// an hour older.
TEST_F(FeedRoutes, EntriesCarryTheTopicNewestFirst) {
  publish(sampleTopics());
  for (const FeedFormat format : {FeedFormat::Atom, FeedFormat::Rss}) {
    const auto entries = entriesOf(format, bodyOf(request(kPaths[static_cast<int>(format)])));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, "tag:forum.example.com,2024:topic/48699");
    EXPECT_EQ(entries[1].id, "tag:forum.example.com,2024:topic/48698");
    EXPECT_EQ(entries[2].id, "tag:forum.example.com,2024:topic/48700");
    const Entry& e = entries[1];
    EXPECT_EQ(e.title, "Tom & Jerry <4K> box set");
    EXPECT_EQ(e.alternate, "https://forum.example.com/topics/48698-slug");
    // What XML cannot hold is replaced; the rest comes through as it was.
    EXPECT_EQ(entries[0].title,
              "Ends ]]> here, 桜 and 🎧, " + std::string(kFFFD) + std::string(kFFFD) + " bell");
    // Posted 3 minutes before its first sample: measured over 5.
    EXPECT_EQ(e.content,
              "<p>Dealer: Bricks &amp; Bytes \u00B7 Score: 114 (118 up, 4 down) \u00B7 +1368/h "
              "\u00B7 Replies: 3 \u00B7 Views: 49698 \u00B7 "
              "<a href=\"https://shop.example.org/p/48698?a=1&amp;b=2\">Offer</a> \u00B7 "
              "<a href=\"https://forum.example.com/topics/48698-slug\">Forum topic</a></p>");
    EXPECT_EQ(e.category, "Bricks & Bytes");
    if (format == FeedFormat::Atom) {
      EXPECT_EQ(e.related, "https://shop.example.org/p/48698?a=1&b=2");
      EXPECT_EQ(e.published, "2026-12-31T08:23:00Z");
      // Update time in an entry is the topic's last post time when the feed has no threshold. RSS
      // has no counterpart here, which is why the other branch checks just the post date.
      EXPECT_EQ(e.updated, "2026-12-31T08:25:00Z");
    } else {
      EXPECT_EQ(e.published, "Thu, 31 Dec 2026 08:23:00 GMT");
    }
  }

  const auto json = boost::json::parse(bodyOf(request(kPaths[2])));
  const auto& items = json.at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("title"), "Ends ]]> here, 桜 and 🎧, \x01\x1b bell");  // JSON holds them
  const auto& item = items[1].as_object();
  EXPECT_EQ(item.at("url"), "https://forum.example.com/topics/48698-slug");
  EXPECT_EQ(item.at("external_url"), "https://shop.example.org/p/48698?a=1&b=2");
  EXPECT_EQ(item.at("date_published"), "2026-12-31T08:23:00Z");
  EXPECT_EQ(item.at("date_modified"), "2026-12-31T08:25:00Z");
  EXPECT_EQ(item.at("tags"), boost::json::parse(R"(["Bricks & Bytes"])"));
  // The topic's record as the list writes it, and its rate.
  auto deal = item.at("_deal").as_object();
  EXPECT_EQ(deal.at("topic_id"), 48698);
  EXPECT_EQ(deal.at("Offer").at("dealer_name"), "Bricks & Bytes");
  EXPECT_EQ(deal.at("score"), 114);
  EXPECT_EQ(deal.at("Votes").at("total_up"), 118);
  EXPECT_EQ(deal.at("Votes").at("total_down"), 4);
  EXPECT_EQ(deal.at("total_replies"), 3);
  EXPECT_EQ(deal.at("total_views"), 49698);
  EXPECT_EQ(deal.at("Offer").at("url"), "https://shop.example.org/p/48698?a=1&b=2");
  {
    // Works on a copy, because the rate is still read from deal after this block. With the two
    // added members taken out, what remains must equal the list's own JSON for the topic, so a
    // field added to one and not the other shows up here.
    auto record = deal;
    record.erase("score_per_hour");
    record.erase("price");  // the title's, added beside the rate
    EXPECT_EQ(boost::json::value(record), boost::json::parse(dealfeed::toJSON(sampleTopics()[0])));
  }
  // Posted 3 minutes before its first sample: measured over 5.
  EXPECT_DOUBLE_EQ(deal.at("score_per_hour").to_number<double>(), 114 * 12);
  // Looks at the raw bytes, since parsing would turn the escapes back into the characters and hide
  // the difference.
  EXPECT_EQ(
      bodyOf(request(kPaths[2])).find("Tom \\u0026 Jerry \\u003c4K\\u003e") != std::string::npos,
      true);  // escaped as the JSON writer does
}

// The figures an entry's content shows, the price the title names among them.
TEST_F(FeedRoutes, ContentShowsThePriceWhenTheTitleNamesOne) {
  // An empty price means that the content must have no "Price:" at all. The cases cover a currency
  // sign before the number, a decimal comma that is rewritten as a point with the currency code
  // after it, and the word free. The "4K" in angle brackets has a digit but is no price.
  const struct {
    std::string title, price;
  } cases[] = {
      {"Desk lamp for $9.99", " \u00B7 Price: $9.99 \u00B7 "},
      {"Kettle 14,50 \u20AC at Bricks", " \u00B7 Price: 14.50 EUR \u00B7 "},
      {"Free sticker pack", " \u00B7 Price: free \u00B7 "},
      {"Tom & Jerry <4K> box set", ""},
  };
  for (const auto& c : cases) {
    std::vector<Topic> topics = {topic(1, c.title, 7, "2026-12-31T08:20:00Z")};
    // Each round replaces the previous list with a single topic, which is why the entry can be
    // taken at index 0 below.
    publish(topics);
    for (const FeedFormat format : {FeedFormat::Atom, FeedFormat::Rss}) {
      const std::string content =
          entriesOf(format, bodyOf(request(kPaths[static_cast<int>(format)])))[0].content;
      if (c.price.empty()) {
        EXPECT_EQ(content.find("Price:"), std::string::npos) << content;
      } else {
        EXPECT_NE(content.find(c.price), std::string::npos) << c.title << ": " << content;
      }
    }
  }
}

TEST_F(FeedRoutes, OfferLinksBecomeLinksOnlyOnTheWeb) {
  std::vector<Topic> topics = sampleTopics();
  // The address is kept as plain text in the content and unchanged in the JSON record, but must
  // not turn into something a reader can click. The empty address in the next line is different:
  // then the content has no offer part at all.
  topics[0].Offer.Url = "javascript:alert(1)";
  topics[1].Offer.Url = "";
  publish(topics);
  const auto atom = entriesOf(FeedFormat::Atom, bodyOf(request(kPaths[0])));
  // Entry 1 is topics[0], the one with the script address, and entry 0 is topics[1], the one
  // without an address, because the feed puts the later post first.
  EXPECT_EQ(atom[1].related, "");
  EXPECT_EQ(atom[1].content.find("Offer</a>"), std::string::npos);
  EXPECT_NE(atom[1].content.find("Offer: javascript:alert(1)"), std::string::npos);
  EXPECT_EQ(atom[0].content.find("Offer:"), std::string::npos);
  const auto json = boost::json::parse(bodyOf(request(kPaths[2])));
  EXPECT_FALSE(json.at("items").at(1).as_object().contains("external_url"));
  EXPECT_EQ(json.at("items").at(1).at("_deal").at("Offer").at("url"), "javascript:alert(1)");
}

TEST_F(FeedRoutes, IdsStayAcrossPublicationsAndRestarts) {
  publish(sampleTopics());
  std::vector<std::vector<std::string>> before;
  // The size is read before the push takes effect, so the rounds use formats 0, 1 and 2 and each
  // path is parsed with its own format.
  for (const std::string& path : kPaths)
    before.push_back(idsOf(dealfeed::kFeedFormats[before.size()], bodyOf(request(path))));

  std::vector<Topic> next = sampleTopics();
  // Index 2 still means 48700 here; the erase below shifts the positions, so these edits have to
  // come first. Afterwards the list holds 48699 with score 3, 48700 with 500 and 48701 with 1,
  // which gives the score order 48700, 48699, 48701 expected further down.
  next[2].Score = 500;  // now first by score, and renamed
  next[2].Title = "Office chair, now cheaper";
  next.erase(next.begin());
  next.push_back(topic(48701, "New one", 1, "2026-12-31T08:29:00Z"));
  publish(next, kPublished + 90s);
  // A second Publications and Feeds with no shared history play the part of a restarted process.
  // They use the same clock, already moved on by the publish above, and receive the same topics,
  // so any difference in ids would have to come from state kept in memory.
  dealfeed::Publications restartedPublications{{.clock = &clock}};
  Feeds restarted({restartedPublications, "https://forum.example.com", {}});
  restartedPublications.publish(next);

  for (const FeedFormat format : dealfeed::kFeedFormats) {
    const int f = static_cast<int>(format);
    EXPECT_EQ(before[f], (std::vector<std::string>{"tag:forum.example.com,2024:topic/48699",
                                                   "tag:forum.example.com,2024:topic/48698",
                                                   "tag:forum.example.com,2024:topic/48700"}));
    const auto after = idsOf(format, bodyOf(request(kPaths[f], "order=score")));
    EXPECT_EQ(after, (std::vector<std::string>{"tag:forum.example.com,2024:topic/48700",
                                               "tag:forum.example.com,2024:topic/48699",
                                               "tag:forum.example.com,2024:topic/48701"}));
    // Compares the served default form with the restarted instance's published entity. That one is
    // read straight from current(), as the restarted feeds are on no multiplexer.
    EXPECT_EQ(idsOf(format, bodyOf(request(kPaths[f]))),
              idsOf(format, restarted.current()->form(format).entity->bytes()));
  }
}

// The default forms can be revalidated by tag or by date. The tag is a strong one computed from
// the exact body, so whatever changes a byte of the document changes it. A parameter the filter
// does not know, such as utm_source, leaves the request on the default form and its tag.
TEST_F(FeedRoutes, DefaultFormsAreConditional) {
  publish(sampleTopics());
  for (const std::string& path : kPaths) {
    const http::Response first = request(path);
    const std::string etag(first.header("ETag").value_or(""));
    EXPECT_EQ(etag, http::strongETag(bodyOf(first)));
    EXPECT_EQ(first.header("Last-Modified"), "Thu, 31 Dec 2026 08:26:00 GMT");
    const http::Response again = request(path, "", "GET", {{"If-None-Match", etag}});
    EXPECT_EQ(again.status, 304u);
    EXPECT_EQ(again.header("ETag"), etag);
    EXPECT_EQ(again.body, nullptr);
    EXPECT_EQ(
        request(path, "", "GET", {{"If-Modified-Since", "Thu, 31 Dec 2026 08:26:00 GMT"}}).status,
        304u);
    EXPECT_EQ(request(path, "utm_source=x", "GET", {{"If-None-Match", etag}}).status, 304u);
  }
  // Last-Modified has now moved from 08:26:00 to 08:27:15. A client holding the earlier date must
  // get a full answer even though the topics are equal, because the document states the time of
  // its publication.
  publish(sampleTopics(), kPublished + 75s);  // the same topics, a later publication
  for (const std::string& path : kPaths) {
    const http::Response r =
        request(path, "", "GET", {{"If-Modified-Since", "Thu, 31 Dec 2026 08:26:00 GMT"}});
    EXPECT_EQ(r.status, 200u) << path;
  }
}

// Each encoding is a representation of its own: it decodes to the same plain document but has its
// own tag, so that a cache never revalidates gzip bytes against brotli ones. With both accepted at
// equal preference, brotli is chosen.
TEST_F(FeedRoutes, DefaultFormsAreCompressedAtPublication) {
  publish(sampleTopics());
  for (const std::string& path : kPaths) {
    const std::string plain = bodyOf(request(path));
    const http::Response gzip = request(path, "", "GET", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(gzip.header("Content-Encoding"), "gzip") << path;
    EXPECT_EQ(gzip.header("Vary"), "Accept-Encoding");
    EXPECT_NE(gzip.sealed, nullptr);  // zero-copy, like the list
    EXPECT_EQ(testing_support::gunzip(bodyOf(gzip)), plain);
    const http::Response br = request(path, "", "GET", {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(br.header("Content-Encoding"), "br");
    EXPECT_EQ(testing_support::unbrotli(bodyOf(br)), plain);
    EXPECT_NE(br.header("ETag"), gzip.header("ETag"));
    // The tag of the brotli form must be recognised when the same encoding is asked for again,
    // otherwise compressed readers would download the feed at each poll.
    EXPECT_EQ(
        request(path, "", "GET",
                {{"Accept-Encoding", "br"}, {"If-None-Match", std::string(*br.header("ETag"))}})
            .status,
        304u);
  }
}

TEST_F(FeedRoutes, FilteredFormsHaveTagsOfTheirOwn) {
  publish(sampleTopics());
  // Gives an empty string when there is no tag, so that the check for a non-empty filtered tag
  // below can catch a missing header.
  const auto tag = [&](const std::string& path, const std::string& query) {
    return std::string(request(path, query).header("ETag").value_or(""));
  };
  for (const std::string& path : kPaths) {
    const std::string plain = tag(path, "");
    const std::string filtered = tag(path, "q=Chair&order=score");
    EXPECT_FALSE(filtered.empty());
    EXPECT_NE(filtered, plain);
    // Parameter order, letter case in the words and unknown parameters do not change what is
    // selected, so these two spellings must share one tag. The next check drops the order, which
    // is part of the selection, and must get another tag.
    EXPECT_EQ(tag(path, "order=score&q=CHAIR&utm=1"),
              filtered);  // the same selection, spelt otherwise
    EXPECT_NE(tag(path, "q=chair"), filtered);
    EXPECT_EQ(request(path, "q=chair&order=score", "GET", {{"If-None-Match", filtered}}).status,
              304u);
    // The tag of the default form must not satisfy a filtered request: a 304 here would leave the
    // reader showing the unfiltered document.
    EXPECT_EQ(request(path, "q=chair&order=score", "GET", {{"If-None-Match", plain}}).status, 200u);
  }
  // The same filter in two formats gives two different documents, so their tags differ as well.
  EXPECT_NE(tag(kPaths[0], "q=chair"), tag(kPaths[1], "q=chair"));
  const std::string before = tag(kPaths[0], "q=chair");
  std::vector<Topic> next = sampleTopics();
  next[2].Score = -37;
  publish(next, kPublished + 75s);
  EXPECT_NE(tag(kPaths[0], "q=chair"), before);
}

TEST_F(FeedRoutes, FilteredFormsSelectAndSayWhatTheyAre) {
  publish(sampleTopics());
  // Just one topic has "chair" in its title, and its score of -38 passes the threshold of -40,
  // which shows that negative thresholds work. The order is then carried along in the feed's id
  // and self link, though with a single entry it cannot be seen in the entries.
  const std::string atom = bodyOf(request(kPaths[0], "q=chair&min_score=-40&order=trending"));
  EXPECT_EQ(idsOf(FeedFormat::Atom, atom),
            std::vector<std::string>{"tag:forum.example.com,2024:topic/48700"});
  pt::ptree tree;
  std::istringstream in(atom);
  pt::read_xml(in, tree);
  // A filtered feed has an id of its own, made from the default id and the filter in canonical
  // spelling. Without it, a reader subscribed to two filters would take both for the same feed.
  EXPECT_EQ(tree.get<std::string>("feed.id"),
            "tag:forum.example.com,2024:feeds/deals?q=chair&min_score=-40&order=trending");
  std::string self;
  for (const auto& [name, link] : tree.get_child("feed")) {
    if (name == "link" && link.get<std::string>("<xmlattr>.rel", "") == "self") {
      self = link.get<std::string>("<xmlattr>.href");
    }
  }
  EXPECT_EQ(self, "/feeds/deals.atom?q=chair&min_score=-40&order=trending");

  // Nothing selected is still a whole feed, with no entries.
  for (const FeedFormat format : dealfeed::kFeedFormats) {
    const http::Response none = request(kPaths[static_cast<int>(format)], "q=nothing+here");
    EXPECT_EQ(none.status, 200u);
    EXPECT_TRUE(idsOf(format, bodyOf(none)).empty());
  }
  // The limit applies after sorting: of the scores 114, 3 and -38 the first two remain.
  EXPECT_EQ(jsonIds(bodyOf(request(kPaths[2], "order=score&limit=2"))),
            (std::vector<std::string>{"tag:forum.example.com,2024:topic/48698",
                                      "tag:forum.example.com,2024:topic/48699"}));
}

// A value that cannot be read refuses the whole request instead of dropping the parameter, since a
// feed with its threshold ignored would look valid and show the wrong topics. The valid q beside
// it is not mentioned in the message.
TEST_F(FeedRoutes, ABadParameterIs400NamingIt) {
  publish(sampleTopics());
  for (const std::string& path : kPaths) {
    const http::Response r = request(path, "q=chair&min_score=high");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(bodyOf(r), R"({"error":"min_score must be a whole number"})");
    EXPECT_EQ(bodyOf(request(path, "limit=0")),
              R"({"error":"limit must be a whole number from 1 to 1000"})");
    EXPECT_EQ(bodyOf(request(path, "order=hot")),
              R"({"error":"order must be new, score, trending or price"})");
  }
}

TEST_F(FeedRoutes, AnAnswerOutlivesTheNextPublication) {
  publish(sampleTopics());
  const http::Response plain = request(kPaths[0]);
  const http::Response filtered = request(kPaths[0], "q=chair");
  // Copies of the bytes, taken while the first publication is current. The responses themselves
  // are kept alive across the next publish, and their bodies are read again afterwards to show
  // that the answers own or share what they point to.
  const std::string plainBody = bodyOf(plain), filteredBody = bodyOf(filtered);
  publish({topic(1, "other", 0, "2026-12-31T08:00:00Z")}, kPublished + 75s);
  EXPECT_EQ(*plain.body, plainBody);
  EXPECT_EQ(plain.header("Last-Modified"), "Thu, 31 Dec 2026 08:26:00 GMT");
  EXPECT_EQ(*filtered.body, filteredBody);
}

TEST_F(FeedRoutes, TrendingRanksByGrowth) {
  std::vector<Topic> topics = sampleTopics();  // 114, 3 and -38, posted 3, 2 and 86 minutes ago
  publish(topics);
  topics[1].Score = 63;   // +60 in the next 10 minutes
  topics[0].Score = 124;  // +10
  // The rate is growth since the earlier sample, not the score over the topic's age. From 3 to 63
  // in ten minutes is 60 times 6, or 360 an hour; from 114 to 124 is 60 an hour; 48700 did not
  // move and gets 0. The topic with half the score therefore leads.
  publish(topics, kPublished + 10min);
  const auto json = boost::json::parse(bodyOf(request(kPaths[2], "order=trending")));
  const auto& items = json.at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("_deal").at("topic_id"), 48699);
  EXPECT_DOUBLE_EQ(items[0].at("_deal").at("score_per_hour").to_number<double>(), 360);
  EXPECT_DOUBLE_EQ(items[1].at("_deal").at("score_per_hour").to_number<double>(), 60);
  EXPECT_EQ(items[2].at("_deal").at("score_per_hour").to_number<double>(), 0);
}

// Readers on other threads while publications replace the feeds: each answer
// is one whole document of one publication.
TEST_F(FeedRoutes, AnswersWhilePublicationsComeAndGo) {
  // Has to happen before the readers start, or their first requests would be answered with 503 and
  // fail the status check.
  publish(sampleTopics());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  // The last two read the compressed forms while publications replace them.
  for (int t = 0; t < 5; ++t) {
    readers.emplace_back([&, t] {
      // Reader 0 takes the default Atom form, reader 1 RSS filtered by a word, and reader 2 JSON
      // in trending order. Readers 3 and 4 fall under the same cap as reader 2 and so ask for JSON
      // too, with the default query and gzip.
      const std::string query = t == 0   ? ""
                                : t == 1 ? "q=chair"
                                : t == 2 ? "order=trending&limit=2"
                                         : "";
      while (!done.load()) {
        http::Request r;
        r.method = "GET";
        r.rawPath = r.path = kPaths[std::min(t, 2)];
        r.hasQuery = !query.empty();
        r.query = query;
        if (t >= 3) r.addHeader("Accept-Encoding", "gzip");
        auto sink = std::make_shared<Capture>();
        mux.serve(r, http::Responder(sink));
        // An ASSERT inside the lambda leaves just this thread's function, so one failed reader
        // stops while the others and the publisher carry on.
        ASSERT_TRUE(sink->response);
        ASSERT_EQ(sink->response->status, 200u);
        const http::Response& answer = *sink->response;
        const std::string body = answer.header("Content-Encoding") == "gzip"
                                     ? testing_support::gunzip(bodyOf(answer)).value_or("")
                                     : bodyOf(answer);
        // Parsing is the real check for a whole document; a torn one would make the parser throw.
        // The list is never empty because each publication keeps the same three topics, one of
        // them with "chair" in its title.
        EXPECT_FALSE(idsOf(dealfeed::kFeedFormats[std::min(t, 2)], body).empty());
      }
    });
  }
  std::vector<Topic> topics = sampleTopics();
  for (int k = 1; k <= 20; ++k) {
    // The additions pile up, so each of the twenty publications differs from the one before in
    // score as well as in time, and the feeds have to be made anew.
    for (Topic& topic : topics) topic.Score += k;
    publish(topics, kPublished + k * 1min);
  }
  // The readers use the fixture's multiplexer, so they must be told to stop and be joined before
  // the test body ends and the fixture is destroyed.
  done = true;
  for (auto& reader : readers) reader.join();
}

// A post_time the clock cannot hold is no time: the feeds give no date for
// it and put it last in the newest-first order, as for a text that is not a
// time; the list still carries the text as the forum wrote it.
TEST_F(FeedRoutes, TimesOutOfTheClocksReachHaveNoDate) {
  // With the 64-bit nanosecond ticks of libstdc++, the system clock spans roughly the years 1677
  // to 2262. The first three dates are well written but lie outside that span, where plain
  // arithmetic would overflow and wrap round to some other date; the last is no date at all.
  for (const char* posted :
       {"9999-12-31T23:59:59Z", "1600-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "not a time"}) {
    std::vector<Topic> topics = sampleTopics();
    topics[1].PostTime = posted;
    topics[1].LastPostTime = posted;
    publish(topics);
    const std::string id = "tag:forum.example.com,2024:topic/48699";
    for (const FeedFormat format : {FeedFormat::Atom, FeedFormat::Rss}) {
      const auto entries = entriesOf(format, bodyOf(request(kPaths[static_cast<int>(format)])));
      ASSERT_EQ(entries.size(), 3u) << posted;
      // With its real post time this topic would be first. Losing the time moves it behind 48700,
      // the oldest one with a date. The id is checked before the dates so that they are known to
      // belong to the right topic.
      EXPECT_EQ(entries[2].id, id) << posted;
      EXPECT_EQ(entries[2].published, "") << posted;
      if (format == FeedFormat::Atom) {
        EXPECT_EQ(entries[2].updated, "2026-12-31T08:26:00Z") << posted;  // the publication's
      }
    }
    const auto json = boost::json::parse(bodyOf(request(kPaths[2])));
    const auto& item = json.at("items").at(2).as_object();
    EXPECT_EQ(item.at("id").as_string(), id) << posted;
    EXPECT_FALSE(item.contains("date_published")) << posted;
    EXPECT_EQ(item.at("date_modified"), "2026-12-31T08:26:00Z") << posted;
    EXPECT_EQ(item.at("_deal").at("post_time"), posted);

    // The list keeps the published order, so the topic is at index 1 here and at index 2 in the
    // feeds above.
    const auto list = boost::json::parse(publications.load()->list->bytes());
    EXPECT_EQ(list.at(1).at("post_time"), posted);
    EXPECT_EQ(list.at(1).at("last_post_time"), posted);
  }
}

// Keeps the answer and the thread that gave it.
class ThreadedAnswer : public http::ResponseSink {
 public:
  // May run on another thread than wait. The answer and the thread id are stored under one lock,
  // so a waiter that sees the answer also sees the thread that belongs to it.
  void deliver(http::Response r) override {
    std::lock_guard lock(mutex_);
    response_ = std::move(r);
    thread_ = std::this_thread::get_id();
    came_.notify_all();
  }
  // The answer and its thread; status 0 when none came (a hang guard, not a timing check).
  std::pair<http::Response, std::thread::id> wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers an answer delivered before the wait begins, as happens when it is made
    // on the serving thread: the call then returns at once instead of missing the notification.
    // After the time-out the thread id is a default one that equals no running thread.
    came_.wait_for(lock, 60s, [this] { return response_.has_value(); });
    return {response_.value_or(http::Response(0)), thread_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable came_;
  std::optional<http::Response> response_;
  std::thread::id thread_;
};

// A filtered answer that would read or copy more than a serving thread may
// is made elsewhere, and is the same answer; the default form and a 304
// still leave at once.
TEST_F(FeedRoutes, LargeFilteredAnswersAreMadeOffTheServingThread) {
  std::vector<Topic> topics = sampleTopics();
  // The padding alone is as long as the limit, so the title takes the work of a filtered request
  // past it. The topic also matches "chair" and, posted at 08:00, goes before the office chair of
  // 07:00 in the newest-first order.
  topics.push_back(topic(7, "Wide " + std::string(dealfeed::kInlineFilterWork, 'x') + " chair", 1,
                         "2026-12-31T08:00:00Z"));
  publish(topics);
  // Waits for the answer instead of reading it right after serve returns, because here it may come
  // later and from a different thread. Comparing the returned id with the caller's tells the two
  // cases apart.
  const auto ask = [&](const std::string& path, const std::string& query,
                       std::map<std::string, std::string> headers = {}) {
    http::Request r;
    r.method = "GET";
    r.rawPath = r.path = path;
    r.hasQuery = !query.empty();
    r.query = query;
    for (auto& [name, value] : headers) r.addHeader(name, value);
    auto sink = std::make_shared<ThreadedAnswer>();
    mux.serve(r, http::Responder(sink));
    return sink->wait();
  };
  for (const FeedFormat format : dealfeed::kFeedFormats) {
    const std::string& path = kPaths[static_cast<int>(format)];
    for (const char* query : {"q=chair", "order=score&limit=2"}) {
      const auto [answer, thread] = ask(path, query);
      EXPECT_EQ(answer.status, 200u) << path << "?" << query;
      // The second query leaves the wide topic out of its result, having score 1 against 114 and
      // 3, and is still expected to be made elsewhere: what counts is the work of going through
      // the topics, not just the size of the answer.
      EXPECT_NE(thread, std::this_thread::get_id()) << path << "?" << query;
      const std::vector<std::string> expected =
          std::string_view(query) == "q=chair"
              ? std::vector<std::string>{"tag:forum.example.com,2024:topic/7",
                                         "tag:forum.example.com,2024:topic/48700"}
              : std::vector<std::string>{"tag:forum.example.com,2024:topic/48698",
                                         "tag:forum.example.com,2024:topic/48699"};
      EXPECT_EQ(idsOf(format, bodyOf(answer)), expected) << path << "?" << query;
      EXPECT_EQ(answer.header("Content-Type"), feedContentType(format).view);

      const std::string etag(answer.header("ETag").value_or(""));
      // A matching tag needs no document, so the 304 can leave from the serving thread even for a
      // query whose full answer could not.
      const auto [unchanged, sameThread] = ask(path, query, {{"If-None-Match", etag}});
      EXPECT_EQ(unchanged.status, 304u);
      EXPECT_EQ(sameThread, std::this_thread::get_id());
    }
    // The default form was made when the topics were published and is just handed out, so the size
    // of the list does not matter for it.
    const auto [whole, thread] = ask(path, "");
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(thread, std::this_thread::get_id());
  }
}

// Feed times say "Z": they are UTC whatever zone the process runs in.
TEST_F(FeedRoutes, TimesAreUtcInAnyTimeZone) {
  std::string atom;
  boost::json::value json;
  {
    // Tokyo is nine hours ahead, so a local time written by mistake would read 17:26 instead of
    // 08:26. tzset makes the C library take up the changed variable. Publishing and both requests
    // must stay inside this block, because parsing the post times and writing the dates are both
    // under test.
    testing_support::ScopedEnv zone("TZ", std::string("Asia/Tokyo"));
    tzset();
    publish(sampleTopics());
    atom = bodyOf(request("/feeds/deals.atom"));
    json = boost::json::parse(bodyOf(request("/feeds/deals.json")));
  }
  // Runs after the block has put the variable back, so that the C library returns to the original
  // zone for the tests that follow in this process.
  tzset();
  EXPECT_NE(atom.find("<updated>2026-12-31T08:26:00Z</updated>"), std::string::npos) << atom;
  EXPECT_EQ(json.at("items").at(1).at("date_published"), "2026-12-31T08:23:00Z");
}

// Each feed's title says its filter in words, the same in every format.
TEST(FeedTitles, SayWhatTheFilterSelects) {
  // Parts that only pick the default add nothing: an unknown parameter leaves the bare title, and
  // order=new gives no words of its own. Alternatives are sorted and joined with "or", exclusions
  // are listed one by one, and text is percent-decoded, so "Bricks+%26+Bytes" reads "bricks &
  // bytes". Ages keep the unit that fits them exactly, hence 90 minutes rather than a fraction of
  // hours.
  const struct {
    std::string query, title;
  } cases[] = {
      {"", "Deals"},
      {"utm_source=mail", "Deals"},
      {"q=Chair&min_score=50", "Deals: chair, score 50 or more"},
      {"q=office+chair", "Deals: chair office"},  // words as the filter keeps them, sorted
      {"q=tv|monitor+-refurb+-used", "Deals: monitor or tv, not refurb, not used"},
      {"dealer=Bricks+%26+Bytes&dealer=ACME", "Deals: at acme or bricks & bytes"},
      {"min_score_per_hour=230", "Deals: rising +230/h or faster"},
      {"min_score_per_hour=2.5", "Deals: rising +2.5/h or faster"},
      {"max_price=9.9", "Deals: price 9.9 or less"},
      {"max_age=90m", "Deals: posted in the last 90 minutes"},
      {"max_age=2h", "Deals: posted in the last 2 hours"},
      {"max_age=1d", "Deals: posted in the last day"},
      {"max_age=0", "Deals: posted in the last 0 seconds"},
      {"order=score", "Deals: highest score first"},
      {"order=trending&limit=10", "Deals: fastest rising first, top 10"},
      {"order=price&max_price=20&q=desk", "Deals: desk, price 20 or less, cheapest first"},
      {"order=new&limit=1", "Deals: top 1"},
  };
  for (const auto& c : cases) {
    auto parsed = dealfeed::parseTopicFilter(c.query);
    // The parser returns either a filter or something else in a variant, so this has to hold
    // before the get below, which would throw on the other alternative.
    ASSERT_TRUE(std::holds_alternative<dealfeed::TopicFilter>(parsed)) << c.query;
    EXPECT_EQ(dealfeed::feedTitle(std::get<dealfeed::TopicFilter>(parsed)), c.title) << c.query;
  }
}

TEST(FeedTitles, RateText) {
  const std::pair<double, std::string> cases[] = {
      {230.4, "+230/h"}, {0, "+0/h"}, {-0.2, "+0/h"}, {-12.6, "-13/h"}, {std::nan(""), "+0/h"}};
  for (const auto& [rate, text] : cases) EXPECT_EQ(dealfeed::scorePerHourText(rate), text) << rate;
}

// Takes the whole parsed document, root included, in spite of the parameter's name: the path
// starts at the feed element.
std::string atomTitle(const pt::ptree& feed) {
  return feed.get<std::string>("feed.title");
}

// Throws on a document that is not well formed, which fails the calling test.
pt::ptree xmlOf(const std::string& document) {
  pt::ptree tree;
  std::istringstream in(document);
  pt::read_xml(in, tree);
  return tree;
}

// The feed's link of a kind (Atom's rel) among the head's.
std::string atomLink(const pt::ptree& tree, const std::string& rel) {
  for (const auto& [name, link] : tree.get_child("feed")) {
    // A link without rel counts as "alternate", as Atom defines it. The first match wins, and an
    // empty string tells the caller that there is none.
    if (name == "link" && link.get<std::string>("<xmlattr>.rel", "alternate") == rel) {
      return link.get<std::string>("<xmlattr>.href");
    }
  }
  return "";
}

TEST_F(FeedRoutes, AFilteredFeedIsNamedAndLinkedByItsFilter) {
  publish(sampleTopics());
  // The request has the parameters in another order and the word in capitals. Title and links are
  // expected to use the canonical spelling, where q comes before the threshold and is in lower
  // case, so that equal filters lead to equal addresses.
  const std::string query = "min_score=50&q=CHAIR", canonical = "q=chair&min_score=50";
  const pt::ptree atom = xmlOf(bodyOf(request(kPaths[0], query)));
  EXPECT_EQ(atomTitle(atom), "Deals: chair, score 50 or more");
  EXPECT_EQ(atomLink(atom, "alternate"), "/board/?" + canonical);
  EXPECT_EQ(atomLink(atom, "self"), "/feeds/deals.atom?" + canonical);
  const pt::ptree rss = xmlOf(bodyOf(request(kPaths[1], query)));
  EXPECT_EQ(rss.get<std::string>("rss.channel.title"), "Deals: chair, score 50 or more");
  EXPECT_EQ(rss.get<std::string>("rss.channel.link"), "/board/?" + canonical);
  // The Host is sent along to show that the board link stays relative and does not pick it up.
  const auto json = boost::json::parse(
      bodyOf(request(kPaths[2], query, "GET", {{"Host", "deals.example.net:8080"}})));
  EXPECT_EQ(json.at("title"), "Deals: chair, score 50 or more");
  EXPECT_EQ(json.at("home_page_url").as_string(), "/board/?" + canonical);
}

// Without PUBLIC_URL nothing says which scheme and host readers use (behind
// a TLS proxy the Host names neither): the JSON Feed names no address of its
// own rather than a wrong one, whatever the Host, and its bytes stay one.
TEST_F(FeedRoutes, WithoutAPublicAddressTheJsonFeedNamesNone) {
  publish(sampleTopics());
  for (const char* query : {"", "q=chair"}) {
    const http::Response plain = request(kPaths[2], query);
    // A plain name, an IPv6 address with a port, one with user information, and an empty value.
    // Equal tags mean equal documents, so a shared cache can keep a single copy no matter which
    // name was used to reach the service.
    for (const char* host : {"deals.example.net", "[::1]:8080", "user@deals.example.net", ""}) {
      const http::Response r = request(kPaths[2], query, "GET", {{"Host", host}});
      ASSERT_EQ(r.status, 200u) << host;
      EXPECT_FALSE(boost::json::parse(bodyOf(r)).as_object().contains("feed_url")) << host;
      EXPECT_EQ(r.header("ETag"), plain.header("ETag")) << query << " " << host;
    }
  }
  // The Atom and RSS self links stay relative: readers resolve them.
  EXPECT_EQ(
      atomLink(xmlOf(bodyOf(request(kPaths[0], "", "GET", {{"Host", "h.example.net"}}))), "self"),
      "/feeds/deals.atom");
}

// Under PUBLIC_URL every link of the service's own is absolute, the Host
// whatever it says.
TEST(FeedsUnderAPublicAddress, LinkUnderIt) {
  testing_support::TestClock clock;
  clock.wall = [] { return kPublished; };
  dealfeed::Publications publications{{.clock = &clock}};
  Feeds feeds{{publications, "https://forum.example.com", {}, "https://deals.example.net/hot/"}};
  http::ServeMux mux;
  feeds.registerOn(mux);
  publications.publish(sampleTopics());
  const auto ask = [&](const std::string& path, const std::string& query) {
    http::Request r;
    r.method = "GET";
    r.rawPath = r.path = path;
    r.hasQuery = !query.empty();
    r.query = query;
    // A Host that contradicts the public address; if it won anywhere, one of the comparisons with
    // base below would fail.
    r.addHeader("Host", "elsewhere.example.org");
    auto sink = std::make_shared<Capture>();
    mux.serve(r, http::Responder(sink));
    return bodyOf(sink->response.value_or(http::Response(0)));
  };
  const std::string base = "https://deals.example.net/hot";
  for (const std::string query : {"", "order=score"}) {
    // The query goes into the expected links as it is, because "order=score" is already in
    // canonical form.
    const std::string tail = query.empty() ? "" : "?" + query;
    const pt::ptree atom = xmlOf(ask(kPaths[0], query));
    EXPECT_EQ(atomLink(atom, "self"), base + "/feeds/deals.atom" + tail);
    EXPECT_EQ(atomLink(atom, "alternate"), base + "/board/" + tail);
    const pt::ptree rss = xmlOf(ask(kPaths[1], query));
    EXPECT_EQ(rss.get<std::string>("rss.channel.link"), base + "/board/" + tail);
    EXPECT_EQ(rss.get<std::string>("rss.channel.atom:link.<xmlattr>.href"),
              base + "/feeds/deals.rss" + tail);
    const auto json = boost::json::parse(ask(kPaths[2], query));
    EXPECT_EQ(json.at("feed_url").as_string(), base + "/feeds/deals.json" + tail);
    EXPECT_EQ(json.at("home_page_url").as_string(), base + "/board/" + tail);
    const pt::ptree outline = xmlOf(ask("/feeds/deals.opml", query));
    // Collected in document order, so the comparison also fixes the order Atom, RSS, JSON.
    std::vector<std::string> addresses;
    for (const auto& [name, o] : outline.get_child("opml.body")) {
      if (name == "outline") addresses.push_back(o.get<std::string>("<xmlattr>.xmlUrl"));
    }
    EXPECT_EQ(addresses, (std::vector<std::string>{base + "/feeds/deals.atom" + tail,
                                                   base + "/feeds/deals.rss" + tail,
                                                   base + "/feeds/deals.json" + tail}));
  }
  // The entity made at publication already names it: the default form is the published one.
  EXPECT_EQ(ask(kPaths[2], ""), feeds.current()->form(FeedFormat::Json).entity->bytes());
}

TEST_F(FeedRoutes, TheOutlineListsTheFeeds) {
  // The tail is the canonical query that each address must end in. The last case filters on markup
  // characters: they are decoded for the title, escaped for XML, and percent-encoded again in the
  // addresses, where a bare ampersand would otherwise begin a new parameter.
  const struct {
    std::string query, title, tail;
  } cases[] = {
      {"", "Deals", ""},
      {"order=score&q=Chair", "Deals: chair, highest score first", "?q=chair&order=score"},
      {"q=%3C%26%3E", "Deals: <&>", "?q=%3C%26%3E"},
  };
  // Before any publication too: it names the feeds, not their topics.
  for (const auto& c : cases) {
    const http::Response r =
        request("/feeds/deals.opml", c.query, "GET", {{"Host", "deals.example.net"}});
    ASSERT_EQ(r.status, 200u) << c.query;
    EXPECT_EQ(r.header("Content-Type"), "text/x-opml; charset=utf-8");
    const pt::ptree tree = xmlOf(bodyOf(r));
    EXPECT_EQ(tree.get<std::string>("opml.<xmlattr>.version"), "2.0");
    EXPECT_EQ(tree.get<std::string>("opml.head.title"), c.title);
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> outlines;
    for (const auto& [name, o] : tree.get_child("opml.body")) {
      ASSERT_EQ(name, "outline");
      // By position: type, text, feed address, page address. The type is "rss" for the Atom and
      // JSON entries too, so the text is what tells the three apart.
      outlines.emplace_back(
          o.get<std::string>("<xmlattr>.type"), o.get<std::string>("<xmlattr>.text"),
          o.get<std::string>("<xmlattr>.xmlUrl"), o.get<std::string>("<xmlattr>.htmlUrl"));
    }
    // With no public address set, the outline makes its addresses absolute from the request's Host
    // with the http scheme. This differs from the JSON feed, which leaves its own address out in
    // that situation.
    const std::string base = "http://deals.example.net";
    const std::string board = base + "/board/" + c.tail;
    EXPECT_EQ(outlines,
              (decltype(outlines){
                  {"rss", c.title + " (Atom)", base + "/feeds/deals.atom" + c.tail, board},
                  {"rss", c.title + " (RSS)", base + "/feeds/deals.rss" + c.tail, board},
                  {"rss", c.title + " (JSON Feed)", base + "/feeds/deals.json" + c.tail, board}}))
        << c.query;
  }
  EXPECT_EQ(request("/feeds/deals.opml", "", "HEAD").status, 200u);
  EXPECT_EQ(request("/feeds/deals.opml", "", "POST").status, 405u);
  EXPECT_EQ(bodyOf(request("/feeds/deals.opml", "limit=0")),
            R"({"error":"limit must be a whole number from 1 to 1000"})");
}

// A feed with a threshold dates each entry from when its topic first met
// it, so that a date-sorted reader shows what just became hot on top.
TEST_F(FeedRoutes, AThresholdDatesEntriesFromItsCrossing) {
  // Minute k is the time of publication k, so expected dates can be written as small numbers.
  const auto at = [](int minutes) { return kPublished + std::chrono::minutes(minutes); };
  const auto utc = [&](int minutes) { return platform::text::formatUtcTime(at(minutes)); };
  // 48698's scores by publication; 48699 is far above every threshold from the first.
  const std::vector<std::optional<std::int64_t>> scores = {10, 40, 60, 55, 70, std::nullopt, 80};
  std::vector<Topic> topics = sampleTopics();
  // Puts 48699 above each threshold used below from minute 0 on, so its date must stay at minute 0
  // through the later publications. 48700 keeps its score of -38 and is filtered out by each of
  // the queries, leaving two entries.
  topics[1].Score = 500;
  for (std::size_t k = 0; k < scores.size(); ++k) {
    std::vector<Topic> listed = {topics[1], topics[2]};
    if (scores[k]) {
      topics[0].Score = *scores[k];
      listed.push_back(topics[0]);
    }
    publish(listed, at(static_cast<int>(k)));
    // The checks run at two points: after five publications in a row, and after the topic has been
    // away and come back. The other rounds just build up the history.
    if (k != 4 && k != 6) continue;
    SCOPED_TRACE(k);
    // min_score: 48698 first reached 50 at minute 2 (and 70 at 4), then left
    // at 5 and came back at 6, seen anew.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"min_score=50", utc(k == 4 ? 2 : 6), utc(0)},
        {"min_score=70", utc(k == 4 ? 4 : 6), utc(0)},
        {"min_score=5", utc(k == 4 ? 0 : 6), utc(0)},  // above it at its first sighting
    };
    for (const auto& [query, crossed, far] : cases) {
      SCOPED_TRACE(query);
      const auto atom = entriesOf(FeedFormat::Atom, bodyOf(request(kPaths[0], query)));
      ASSERT_EQ(atom.size(), 2u);
      EXPECT_EQ(atom[0].id, "tag:forum.example.com,2024:topic/48699");
      EXPECT_EQ(atom[0].updated, far);
      EXPECT_EQ(atom[1].updated, crossed);
      EXPECT_EQ(atom[1].published, "2026-12-31T08:23:00Z");
      const auto json = boost::json::parse(bodyOf(request(kPaths[2], query)));
      EXPECT_EQ(json.at("items").at(1).at("date_modified").as_string(), crossed);
      EXPECT_EQ(json.at("items").at(1).at("date_published"), "2026-12-31T08:23:00Z");
      // The rest of the entry is the published one.
      EXPECT_EQ(json.at("items").at(1).at("_deal").at("score"), *scores[k]);
      // RSS keeps the post's own time.
      const auto rss = entriesOf(FeedFormat::Rss, bodyOf(request(kPaths[1], query)));
      EXPECT_EQ(rss[1].published, "Thu, 31 Dec 2026 08:23:00 GMT");
    }
    // Without a threshold: the topic's last post, as in the default form.
    EXPECT_EQ(entriesOf(FeedFormat::Atom, bodyOf(request(kPaths[0], "q=tom")))[0].updated,
              "2026-12-31T08:25:00Z");
  }
}

// score_per_hour has a threshold of its own, dated from its own highs; with
// both, an entry dates from the later crossing.
TEST_F(FeedRoutes, ARateThresholdDatesFromTheRatesCrossing) {
  std::vector<Topic> topics = sampleTopics();  // 48699: 3, posted 2 minutes before
  publish(topics);
  topics[1].Score = 63;  // 360/h over the next 10 minutes
  publish(topics, kPublished + 10min);
  topics[1].Score = 64;  // slower, but the high stays
  publish(topics, kPublished + 20min);
  // Finds 48699 by topic id rather than by position and returns its update date. A topic that the
  // filter left out gives "<absent>", which makes a failed comparison easy to read.
  const auto rateOf = [&](const std::string& query) {
    const auto json = boost::json::parse(bodyOf(request(kPaths[2], query)));
    for (const auto& item : json.at("items").as_array()) {
      if (item.at("_deal").at("topic_id") == 48699) {
        return std::string(item.at("date_modified").as_string());
      }
    }
    return std::string("<absent>");
  };
  // The topic's current rate, taken from the default feed, where 48699 is first as the newest
  // post. It serves as the threshold below, since a filter selects by the present rate: a
  // threshold of 360 would leave out a topic that has slowed down since.
  const double now = [&] {
    const auto json = boost::json::parse(bodyOf(request(kPaths[2])));
    return json.at("items").at(0).at("_deal").at("score_per_hour").to_number<double>();
  }();
  ASSERT_GT(now, 0);
  const std::string tenMinutes = platform::text::formatUtcTime(kPublished + 10min);
  const std::string twentyMinutes = platform::text::formatUtcTime(kPublished + 20min);
  EXPECT_EQ(rateOf("min_score_per_hour=" + std::to_string(now)), tenMinutes);
  // The rate was reached at ten minutes but the score of 64 only at twenty, so both conditions
  // first held at twenty. In the next line the score of 3 was there from the start, and the date
  // falls back to that of the rate.
  EXPECT_EQ(rateOf("min_score_per_hour=" + std::to_string(now) + "&min_score=64"), twentyMinutes);
  EXPECT_EQ(rateOf("min_score_per_hour=" + std::to_string(now) + "&min_score=3"), tenMinutes);
}

// The highs: a first sighting, then only rises; bounded, and never dating a
// crossing earlier than it was.
TEST(TopicHighs, KeepTheFirstTimeEachHighWasReached) {
  using std::chrono::system_clock;
  // Small integers as minutes from the clock's epoch, so that the tables below can use plain
  // numbers for times.
  const auto t = [](int k) { return system_clock::time_point(std::chrono::minutes(k)); };
  dealfeed::Envelope envelope;
  // Only the values that exceed what came before leave a mark: 10 at 0, 20 at 2, 35 at 5 and 50 at
  // 7. The repeated 20 must not move the time of the first one. A threshold between two highs
  // takes the time of the next higher, so 10.5 gives 2 and 21 gives 5, while 51 was never reached.
  const double seen[] = {10, 8, 20, 20, 15, 35, 30, 50};
  for (int k = 0; k < 8; ++k) envelope.see(t(k), seen[k]);
  const struct {
    double threshold;
    std::optional<int> at;
  } cases[] = {{-100, 0}, {10, 0}, {10.5, 2}, {20, 2},           {21, 5},
               {35, 5},   {36, 7}, {50, 7},   {51, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(envelope.reached(c.threshold),
              c.at ? std::optional(t(*c.at)) : std::optional<system_clock::time_point>())
        << c.threshold;
  }

  dealfeed::Envelope rising;
  // Five hundred highs in a row, more than the envelope keeps, so that points have to be dropped.
  // The first and the last must survive, which the two checks below rely on.
  for (int k = 0; k < 500; ++k) rising.see(t(k), k * k);
  EXPECT_EQ(rising.points.size(), dealfeed::kEnvelopePoints);
  EXPECT_EQ(rising.reached(-1), t(0));
  EXPECT_EQ(rising.reached(499.0 * 499), t(499));
  // For a value whose point was dropped, the answer is the time of a later point. That may be late
  // but never before minute k, when the value was first seen.
  for (int k = 0; k < 500; k += 7) {
    const auto reached = rising.reached(k * k);
    ASSERT_TRUE(reached);
    EXPECT_GE(*reached, t(k)) << k;  // late at worst, never early
  }
}

// Through the service as start-up wires it: the settings name the forum's
// site, and every publication of the list feeds the feeds.
TEST(FeedsInTheService, PublishedWithTheListAndLinkedToTheForum) {
  // The columns are the API address, the site address and the expected link. The site address wins
  // when it is set, the API address is used when it stands alone, and with neither the default
  // forum address applies.
  for (const auto& [api, web, expected] :
       std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>>{
           {"http://127.0.0.1:9", std::nullopt, "http://127.0.0.1:9/topics/48698-slug"},
           {"https://api.example.com", "https://www.example.com",
            "https://www.example.com/topics/48698-slug"},
           {std::nullopt, std::nullopt, "https://forum.example.com/topics/48698-slug"}}) {
    // Both have to be in place before readSettings runs and last until the end of the round, so
    // that one round's values do not reach the next.
    testing_support::ScopedEnv apiSetting("FORUM_API_URL", api);
    testing_support::ScopedEnv webSetting("FORUM_WEB_URL", web);
    auto settings = dealfeed::readSettings();
    ASSERT_TRUE(std::holds_alternative<dealfeed::Settings>(settings));
    testing_support::FakeFetcher upstream;
    testing_support::TestClock clock;
    clock.wall = [] { return kPublished; };
    http::ServeMux mux;
    dealfeed::Service service({.settings = std::get<dealfeed::Settings>(settings),
                               .upstream = upstream,
                               .clock = &clock,
                               .mux = &mux});
    // Publishes directly into the service's current topics, so the upstream fetcher needs no
    // prepared answers.
    service.app.CurrentTopics.publish(sampleTopics());
    http::Request r;
    r.method = "GET";
    r.rawPath = r.path = "/feeds/deals.atom";
    auto sink = std::make_shared<Capture>();
    mux.serve(r, http::Responder(sink));
    ASSERT_TRUE(sink->response);
    EXPECT_EQ(sink->response->status, 200u);
    // Index 1 is 48698, the second newest.
    EXPECT_EQ(entriesOf(FeedFormat::Atom, bodyOf(*sink->response))[1].alternate, expected);
  }
}

TEST(FeedsInTheService, PublicAddressSetting) {
  // An empty problem marks a value that is accepted, and kept is then the form stored in the
  // settings. An empty value counts the same as no value. Trailing slashes are removed, even two
  // of them, so that paths can be appended directly.
  const struct {
    std::optional<std::string> value;
    std::string kept, problem;
  } cases[] = {
      {std::nullopt, "", ""},
      {"", "", ""},
      {"https://deals.example.net", "https://deals.example.net", ""},
      {"http://deals.example.net:8080/hot/", "http://deals.example.net:8080/hot", ""},
      {"https://deals.example.net/a/b//", "https://deals.example.net/a/b", ""},
      {"ftp://deals.example.net", "", "the scheme must be http or https"},
      {"deals.example.net", "", "not an absolute URL"},
      {"https://deals.example.net/?x=1", "", "a query is not allowed"},
      {"https://deals.example.net/#top", "", "a fragment is not allowed"},
      {"https://me@deals.example.net", "", "user information is not allowed"},
      {"https://deals.example.net:0", "", "the port must be a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    testing_support::ScopedEnv setting("PUBLIC_URL", c.value);
    auto settings = dealfeed::readSettings();
    if (c.problem.empty()) {
      ASSERT_TRUE(std::holds_alternative<dealfeed::Settings>(settings)) << *c.value;
      EXPECT_EQ(std::get<dealfeed::Settings>(settings).PublicURL, c.kept);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(settings)) << *c.value;
      // The message quotes the value exactly as it was set, so whoever starts the service can find
      // it in the configuration.
      EXPECT_EQ(std::get<std::string>(settings),
                "invalid PUBLIC_URL \"" + *c.value + "\": " + c.problem);
    }
  }
}

// The root sends a reader to the board, the feeds' folder to their outline;
// every other answer of the core's is what it was.
TEST(FeedsInTheService, TheRootAndTheFolderLeadOn) {
  testing_support::ScopedEnv publicSetting("PUBLIC_URL", std::string("https://deals.example.net/"));
  auto settings = dealfeed::readSettings();
  ASSERT_TRUE(std::holds_alternative<dealfeed::Settings>(settings));
  EXPECT_EQ(std::get<dealfeed::Settings>(settings).PublicURL, "https://deals.example.net");
  testing_support::FakeFetcher upstream;
  testing_support::TestClock clock;
  clock.wall = [] { return kPublished; };
  http::ServeMux mux;
  dealfeed::Service service({.settings = std::get<dealfeed::Settings>(settings),
                             .upstream = upstream,
                             .clock = &clock,
                             .mux = &mux});
  service.app.CurrentTopics.publish(sampleTopics());
  // Sends a request without a query or headers and returns status 0 when no answer has come by the
  // time serve returns.
  const auto ask = [&](const std::string& method, const std::string& path) {
    http::Request r;
    r.method = method;
    r.rawPath = r.path = path;
    auto sink = std::make_shared<Capture>();
    mux.serve(r, http::Responder(sink));
    return sink->response.value_or(http::Response(0));
  };
  // The redirect targets are relative: "board/" from the root leads to /board/, and "deals.opml"
  // from /feeds/ leads to /feeds/deals.opml. Under a proxy that adds a path such as /hot they
  // still resolve correctly. The redirects apply to GET and HEAD at exactly these paths, so POST
  // on the root and /feeds/other remain 404.
  const struct {
    std::string method, path;
    unsigned status;
    std::string location;
  } cases[] = {
      {"GET", "/", 307, "board/"},           {"HEAD", "/", 307, "board/"},
      {"GET", "/feeds/", 307, "deals.opml"}, {"POST", "/", 404, ""},
      {"GET", "/api/v1/topics", 200, ""},    {"GET", "/elsewhere", 404, ""},
      {"GET", "/feeds/other", 404, ""},      {"GET", "/feeds/deals.opml", 200, ""},
      {"GET", "/board/", 200, ""},
  };
  for (const auto& c : cases) {
    const http::Response r = ask(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // A missing Location reads as an empty string, so the rows without a redirect also check that
    // no such header is sent.
    EXPECT_EQ(r.header("Location").value_or(""), c.location) << c.method << " " << c.path;
  }
  // The multiplexer's own plain text, which shows that the root redirect has not become a
  // catch-all for unknown paths.
  EXPECT_EQ(bodyOf(ask("GET", "/elsewhere")), "404 page not found\n");
  // PUBLIC_URL reaches the feeds.
  EXPECT_EQ(boost::json::parse(bodyOf(ask("GET", "/feeds/deals.json"))).at("feed_url"),
            "https://deals.example.net/feeds/deals.json");
}

}  // namespace
