#pragma once
// The published topics as Atom 1.0, RSS 2.0 and JSON Feed 1.1 documents:
// the renderers, pure functions of the topics and the feed's own data, and
// Feeds, which makes each feed's default form at publication and answers
// /feeds/deals.atom, /feeds/deals.rss and /feeds/deals.json.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/entity.hpp"
#include "platform/http/message.hpp"
#include "platform/http/mux.hpp"
#include "publication/filter.hpp"
#include "publication/publication.hpp"

namespace dealfeed {

enum class FeedFormat { Atom, Rss, Json };
inline constexpr FeedFormat kFeedFormats[] = {FeedFormat::Atom, FeedFormat::Rss, FeedFormat::Json};

// "/feeds/deals.atom", "/feeds/deals.rss", "/feeds/deals.json".
std::string_view feedPath(FeedFormat format);
// "application/atom+xml", "application/rss+xml", "application/feed+json".
platform::http::Literal feedContentType(FeedFormat format);

// The outline of the feeds, and what it is.
inline constexpr std::string_view kOutlinePath = "/feeds/deals.opml";
inline constexpr platform::http::Literal kOutlineContentType = "text/x-opml; charset=utf-8";

// The forum's web site, which every feed links to, and the service's own
// address, under which the feeds link to themselves and to the board; fixed
// for the life of the process.
struct FeedSite {
  // `webURL`: FORUM_WEB_URL, scheme, host and optionally a port. `publicURL`:
  // PUBLIC_URL, empty when unset.
  explicit FeedSite(std::string_view webURL, std::string_view publicURL = "");

  std::string webURL;     // without a trailing "/"
  std::string host;       // the forum's host, lower case
  std::string tagPrefix;  // "tag:HOST,2024:": entry ids, stable across publications and restarts
  std::string publicURL;  // without a trailing "/"; empty: links relative to the request

  // A path of this service ("/board/?q=chair") as the documents link to it:
  // under publicURL, or as it is.
  std::string link(std::string_view pathAndQuery) const {
    return publicURL + std::string(pathAndQuery);
  }
  // The board showing what `query` (a canonical filter query) selects.
  std::string boardOf(std::string_view query) const;
  // web_path on the site: the topic's page.
  std::string pageOf(const Topic& topic) const;
  std::string idOf(const Topic& topic) const;
};

// Who the feeds name as their author: the service that writes them.
inline constexpr std::string_view kFeedAuthor = "dealfeed";

// A score_per_hour as the feeds write it: "+230/h", a whole number, signed.
std::string scorePerHourText(double scorePerHour);

// "Deals", or "Deals: " and what the filter selects in words
// ("Deals: chair, score 50 or more").
std::string feedTitle(const TopicFilter& filter);

// What one feed document says of itself.
struct FeedHead {
  // Its own address, path and query ("/feeds/deals.atom?order=score"), under
  // PUBLIC_URL when that is set, else relative: served under whatever host
  // the reader used.
  std::string_view self;
  std::string_view id;     // Atom's: the tag of the feed and its filter
  std::string_view title;  // feedTitle of the filter
  std::string_view board;  // the board with the same filter
  // JSON Feed's feed_url, which must be absolute; empty: left out.
  std::string_view feedURL;
  std::chrono::system_clock::time_point updated;  // the publication
};

// One topic's entry as rendered, and where in it the time it was last
// changed is written (Atom's updated, JSON Feed's date_modified; none in
// RSS), so that a feed with a threshold can date it otherwise.
struct RenderedEntry {
  std::string text;
  std::size_t dateAt = 0, dateSize = 0;  // dateSize 0: no such time
};

// Each topic's entry (Atom), item (RSS) or item object (JSON Feed), in the
// order of index.topics, with its rate and price from the index;
// `publishedAt` stands in for topics without a time that parses, where a
// format needs one.
std::vector<RenderedEntry> renderEntries(FeedFormat format, const FeedSite& site,
                                         const TopicIndex& index,
                                         std::chrono::system_clock::time_point publishedAt);

// An entry of a published form: its bytes, and its date's place in them.
struct EntryView {
  std::string_view text;
  std::size_t dateAt = 0, dateSize = 0;
};

// A whole document: the head, then entries[i] for each i of `selected`, in
// that order. `dated`, when not empty, has a time for each of `selected`
// that replaces the entry's own date. `placed`, when given, gets where each
// entry begins in it.
std::string renderFeed(FeedFormat format, const FeedHead& head, std::span<const EntryView> entries,
                       std::span<const std::uint32_t> selected,
                       std::span<const std::chrono::system_clock::time_point> dated = {},
                       std::vector<std::size_t>* placed = nullptr);

// The times a topic's figure first reached each new high, oldest first, both
// rising: the first sighting, then each publication where it rose above all
// before. At most kEnvelopePoints; when more come, the point closest in
// value to the one before it goes (so a threshold between them dates a
// little late, never early).
inline constexpr std::size_t kEnvelopePoints = 32;
struct Envelope {
  struct Point {
    std::chrono::system_clock::time_point at;
    double value;
  };
  std::vector<Point> points;

  // Notes `value` seen at `at` (times never go back).
  void see(std::chrono::system_clock::time_point at, double value);
  // When the figure first reached `threshold`; none when it never has.
  std::optional<std::chrono::system_clock::time_point> reached(double threshold) const;
};

// Per topic, the highs of its score and of its score_per_hour.
struct TopicHighs {
  Envelope score, rate;
};

// One list in all three formats, as published.
struct PublishedFeeds {
  TopicIndex index;
  std::chrono::system_clock::time_point publishedAt;
  std::string lastModified;  // publishedAt as an HTTP-date
  // Of index.topics[i]: carried from the previous publication's feeds for
  // the topics it also had, new for the others; those that left are gone.
  std::vector<TopicHighs> highs;
  struct Form {
    // The default form: every topic, newest first, made once.
    std::shared_ptr<const platform::http::PublishedEntity> entity;
    // Each topic's entry, within the entity's bytes: a filtered form is
    // put together from them.
    std::vector<EntryView> entries;
  };
  Form forms[3];  // by FeedFormat
  // Digest of the three default forms: a filtered form's entity tag is made
  // from it and the filter, so that the tag changes whenever its bytes may.
  std::string seed;

  const Form& form(FeedFormat format) const { return forms[static_cast<int>(format)]; }
};

// The dates a threshold of `filter` gives the topics `selected` (positions
// in published.index.topics): when each first met every threshold; empty
// when the filter has none.
std::vector<std::chrono::system_clock::time_point> thresholdDates(
    const PublishedFeeds& published, const TopicFilter& filter,
    std::span<const std::uint32_t> selected);

// The OPML 2.0 outline of the feeds of `query` (a canonical filter query,
// empty for the default forms), each address under `base` (PUBLIC_URL, or
// the request's scheme and host).
std::string renderOutline(std::string_view base, std::string_view query, std::string_view title);

// Makes each feed's default form with every publication, and answers
// /feeds/deals.atom, /feeds/deals.rss, /feeds/deals.json and their outline,
// /feeds/deals.opml, from the publication the request finds.
class Feeds {
 public:
  struct Inputs {
    Publications& publications;
    std::string webURL{};               // FORUM_WEB_URL, scheme, host and optionally a port
    platform::http::CorsPolicy cors{};  // who may read the answers from another origin
    std::string publicURL{};            // PUBLIC_URL; empty: links relative to the request
  };
  // Adds the feeds' document to every publication from now on.
  explicit Feeds(Inputs inputs);
  Feeds(const Feeds&) = delete;
  Feeds& operator=(const Feeds&) = delete;

  // The four paths as entries of their own.
  void registerOn(platform::http::ServeMux& mux);

  // GET or HEAD; the filter from the query, 400 for a bad parameter; 503
  // before the first publication.
  void serve(FeedFormat format, platform::http::Request& r, platform::http::Responder w) const;
  // The outline: GET or HEAD, 400 for a bad filter.
  void serveOutline(platform::http::Request& r, platform::http::Responder w) const;

  // The feeds of the latest publication; null before the first.
  std::shared_ptr<const PublishedFeeds> current() const;
  const FeedSite& site() const { return site_; }

  // The three feeds of a publication, compressed with its other documents;
  // `previous` is the feeds of the publication it follows, when there is one.
  static std::shared_ptr<const PublishedFeeds> make(const FeedSite& site, PublicationDraft& draft,
                                                    const PublishedFeeds* previous = nullptr);

 private:
  Publications& publications_;
  FeedSite site_;
  platform::http::CorsPolicy cors_;
  DocumentKey<PublishedFeeds> key_;
};

}  // namespace dealfeed
