// Feeds at publication and per request: the default forms made once, a
// filtered form rendered from the snapshot the handler took.

#include "app/feeds.hpp"

#include <map>
#include <utility>

#include "app/app.hpp"
#include "app/settings.hpp"
#include "platform/http/negotiate.hpp"

namespace dealfeed {
namespace {

namespace http = platform::http;

// Long enough for a first refresh cycle to finish.
constexpr http::Literal kRetryAfter = "10";

}  // namespace

// Builds a whole new PublishedFeeds aside and swaps it in as the last step. Requests that loaded
// the earlier one keep it through their own shared pointer, so a published object must not be
// modified afterwards.
void Feeds::publish(std::shared_ptr<const std::vector<Topic>> topics,
                    std::chrono::system_clock::time_point at) {
  // Must come before scoresPerHour(), so that the scores are computed with this list already
  // recorded.
  trending_.record(at, *topics);
  auto published = std::make_shared<PublishedFeeds>();
  published->index = indexTopics(topics, trending_.scoresPerHour(*topics));
  published->publishedAt = at;
  published->lastModified = http::formatHTTPDate(at);
  std::string digests;
  for (const FeedFormat format : kFeedFormats) {
    auto& form = published->forms[static_cast<int>(format)];
    // Kept beside the finished body because serve() builds filtered feeds from these entries
    // instead of rendering the topics again.
    form.entries = renderEntries(format, site_, *topics, published->index.scorePerHour,
                                 published->publishedAt);
    const FeedHead head{feedPath(format), "", at};
    form.body = renderFeed(format, site_, head, form.entries, published->index.byNew);
    form.etag = http::strongETag(form.body);
    // The seed depends on the tags of all the default forms, so a change in one form also changes
    // the filtered tags that serve() derives from it.
    digests += form.etag;
  }
  published->seed = http::strongETag(digests);
  published_.store(std::move(published));
}

// The handlers hold a bare `this`, so this object must outlive the requests that `mux` dispatches
// to them.
void Feeds::registerOn(http::ServeMux& mux) {
  for (const FeedFormat format : kFeedFormats) {
    mux.handle(std::string(feedPath(format)), [this, format](http::Request& r, http::Responder w) {
      serve(format, r, std::move(w));
    });
  }
}

void Feeds::serve(FeedFormat format, http::Request& r, http::Responder w) const {
  if (r.method != "GET" && r.method != "HEAD") {
    http::Response notAllowed(405);
    notAllowed.setHeader("Allow", "GET, HEAD");
    return w.send(std::move(notAllowed));
  }
  // Loaded once for the whole request: tag, dates, entries and index then belong to the same
  // publication even if publish() swaps in another meanwhile.
  const auto published = published_.load();
  if (!published) {
    // A reader would store an empty feed; this tells it to come back.
    http::Response unavailable;
    unavailable.setHeader("Retry-After", kRetryAfter);
    return respondWithJSON(
        std::move(w), 503,
        std::make_shared<const std::string>(
            toJSON(std::map<std::string, std::string>{{"error", "no deals published yet"}})),
        std::move(unavailable));
  }
  auto parsed = parseTopicFilter(r.hasQuery ? std::string_view(r.query) : std::string_view());
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    return respondWithJSON(std::move(w), 400, {{"error", *problem}});
  }
  const TopicFilter& filter = std::get<TopicFilter>(parsed);
  const PublishedFeeds::Form& form = published->form(format);
  // Moves `w` away, so the caller has to return straight after it. The tag is taken by value
  // because a 304 carries no body to keep the snapshot alive.
  const auto notModified = [&](std::string etag) {
    http::Response response(304);
    response.setHeader("ETag", std::move(etag));
    w.send(std::move(response));
  };

  http::Response response;
  response.setHeader("Content-Type", feedContentType(format));
  if (filter.selectsAll()) {
    if (http::unchanged(r, form.etag, published->publishedAt)) return notModified(form.etag);
    // The body shares the snapshot, which holds the borrowed values too.
    response.setHeader("ETag", http::Borrowed{form.etag});
    response.setHeader("Last-Modified", http::Borrowed{published->lastModified});
    // The aliasing constructor points at form.body but owns `published`: nothing is copied, and
    // the snapshot lives as long as the response's body does.
    response.body = std::shared_ptr<const std::string>(published, &form.body);
    return w.send(std::move(response));
  }

  // Built from the parsed filter and not from r.query, so requests that reduce to the same
  // canonical query share one tag.
  const std::string query = filter.canonicalQuery();
  const std::string self = std::string(feedPath(format)) + "?" + query;
  // Same publication and selection, same bytes: tagged before rendering, so
  // that a 304 renders nothing.
  std::string etag = http::strongETag(published->seed + self);
  if (http::unchanged(r, etag, published->publishedAt)) return notModified(std::move(etag));
  const FeedHead head{self, query, published->publishedAt};
  response.body = std::make_shared<const std::string>(
      renderFeed(format, site_, head, form.entries, selectTopics(published->index, filter)));
  response.setHeader("ETag", std::move(etag));
  // Copied, not borrowed as above: this body is a string of its own and does not hold the
  // snapshot.
  response.setHeader("Last-Modified", std::string(published->lastModified));
  w.send(std::move(response));
}

void App::initializeFeeds(http::ServeMux& mux) {
  std::string web = ForumWebURL;
  if (web.empty()) web = originOf(ForumAPIURL.empty() ? kDefaultForumAPIURL : ForumAPIURL);
  // initializeEvents() reads the site from DealFeeds and captures it, so this has to run first.
  DealFeeds = std::make_shared<Feeds>(web);
  DealFeeds->registerOn(mux);
}

}  // namespace dealfeed
