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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "publication/filter.hpp"
#include "model/model.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/entity.hpp"
#include "platform/http/message.hpp"
#include "platform/http/mux.hpp"
#include "publication/publication.hpp"

namespace dealfeed {

enum class FeedFormat { Atom, Rss, Json };
inline constexpr FeedFormat kFeedFormats[] = {FeedFormat::Atom, FeedFormat::Rss, FeedFormat::Json};

// "/feeds/deals.atom", "/feeds/deals.rss", "/feeds/deals.json".
std::string_view feedPath(FeedFormat format);
// "application/atom+xml", "application/rss+xml", "application/feed+json".
platform::http::Literal feedContentType(FeedFormat format);

// The forum's web site, which every feed links to and names; fixed for the
// life of the process.
struct FeedSite {
  // `webURL`: FORUM_WEB_URL, scheme, host and optionally a port.
  explicit FeedSite(std::string_view webURL);

  std::string webURL;     // without a trailing "/"
  std::string host;       // in the feeds' titles and authors
  std::string tagPrefix;  // "tag:HOST,2024:": entry ids, stable across publications and restarts

  std::string title() const { return "Deals on " + host; }
  // web_path on the site: the topic's page.
  std::string pageOf(const Topic& topic) const;
  std::string idOf(const Topic& topic) const;
};

// What one feed document says of itself.
struct FeedHead {
  // Its own address, path and query ("/feeds/deals.atom?order=score"),
  // relative to the service: the feed is served under whatever host the
  // reader used.
  std::string_view self;
  std::string_view query;  // the filter's canonical query, empty for the default form
  std::chrono::system_clock::time_point updated;  // the publication
};

// Each topic's entry (Atom), item (RSS) or item object (JSON Feed), in the
// order of `topics`. `scorePerHour` has one rate per topic; `publishedAt`
// stands in for topics without a time that parses, where a format needs one.
std::vector<std::string> renderEntries(FeedFormat format, const FeedSite& site,
                                       const std::vector<Topic>& topics,
                                       const std::vector<double>& scorePerHour,
                                       std::chrono::system_clock::time_point publishedAt);

// A whole document: the head, then entries[i] for each i of `selected`, in
// that order. `placed`, when given, gets where each of those begins in it.
std::string renderFeed(FeedFormat format, const FeedSite& site, const FeedHead& head,
                       std::span<const std::string_view> entries,
                       std::span<const std::uint32_t> selected,
                       std::vector<std::size_t>* placed = nullptr);

// One list in all three formats, as published.
struct PublishedFeeds {
  TopicIndex index;
  std::chrono::system_clock::time_point publishedAt;
  std::string lastModified;  // publishedAt as an HTTP-date
  struct Form {
    // The default form: every topic, newest first, made once.
    std::shared_ptr<const platform::http::PublishedEntity> entity;
    // Each topic's entry, within the entity's bytes: a filtered form is
    // put together from them.
    std::vector<std::string_view> entries;
  };
  Form forms[3];  // by FeedFormat
  // Digest of the three default forms: a filtered form's entity tag is made
  // from it and the filter, so that the tag changes whenever its bytes may.
  std::string seed;

  const Form& form(FeedFormat format) const { return forms[static_cast<int>(format)]; }
};

// Makes each feed's default form with every publication, and answers
// /feeds/deals.atom, /feeds/deals.rss and /feeds/deals.json from the
// publication the request finds.
class Feeds {
 public:
  struct Inputs {
    Publications& publications;
    std::string webURL{};               // FORUM_WEB_URL, scheme, host and optionally a port
    platform::http::CorsPolicy cors{};  // who may read the answers from another origin
  };
  // Adds the feeds' document to every publication from now on.
  explicit Feeds(Inputs inputs);

  // The three paths as entries of their own.
  void registerOn(platform::http::ServeMux& mux);

  // GET or HEAD; the filter from the query, 400 for a bad parameter; 503
  // before the first publication.
  void serve(FeedFormat format, platform::http::Request& r, platform::http::Responder w) const;

  // The feeds of the latest publication; null before the first.
  std::shared_ptr<const PublishedFeeds> current() const;
  const FeedSite& site() const { return site_; }

  // The three feeds of a publication, compressed with its other documents.
  static std::shared_ptr<const PublishedFeeds> make(const FeedSite& site, PublicationDraft& draft);

 private:
  Publications& publications_;
  FeedSite site_;
  platform::http::CorsPolicy cors_;
  DocumentKey<PublishedFeeds> key_;
};

}  // namespace dealfeed
