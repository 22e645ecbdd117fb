// Feeds at publication and per request: the default forms made once, a
// filtered form rendered from the snapshot the handler took.

#include "feeds/feeds.hpp"

#include <map>
#include <utility>

#include "app/respond.hpp"
#include "platform/http/negotiate.hpp"

namespace dealfeed {
namespace {

namespace http = platform::http;

// Long enough for a first refresh cycle to finish.
constexpr http::Literal kRetryAfter = "10";

}  // namespace

Feeds::Feeds(Inputs inputs)
    : publications_(inputs.publications), site_(inputs.webURL), cors_(std::move(inputs.cors)) {
  key_ = publications_.addDocument<PublishedFeeds>(
      [site = site_](PublicationDraft& draft) { return make(site, draft); });
}

std::shared_ptr<const PublishedFeeds> Feeds::current() const {
  auto publication = publications_.load();
  if (!publication) return nullptr;
  return publication->share(key_, publication);
}

std::shared_ptr<const PublishedFeeds> Feeds::make(const FeedSite& site, PublicationDraft& draft) {
  const Publication& publication = draft.current();
  const auto at = publication.publishedAt;
  // The feeds live inside the publication, which holds the topics as long.
  std::shared_ptr<const std::vector<Topic>> topics(std::shared_ptr<void>(), &publication.topics);
  auto published = std::make_shared<PublishedFeeds>();
  published->index = indexTopics(topics, publication.scorePerHour);
  published->publishedAt = at;
  published->lastModified = http::formatHTTPDate(at);
  const auto& order = published->index.byNew;
  std::string digests;
  for (const FeedFormat format : kFeedFormats) {
    const std::vector<std::string> rendered =
        renderEntries(format, site, *topics, published->index.scorePerHour, at);
    const std::vector<std::string_view> entries(rendered.begin(), rendered.end());
    std::vector<std::size_t> placed;
    const FeedHead head{feedPath(format), "", at};
    auto entity = draft.entity(renderFeed(format, site, head, entries, order, &placed),
                               std::string(feedContentType(format).view));
    auto& form = published->forms[static_cast<int>(format)];
    form.entries.resize(entries.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      form.entries[order[k]] =
          std::string_view(entity->bytes()).substr(placed[k], entries[order[k]].size());
    }
    digests += entity->identity().etag;
    form.entity = std::move(entity);
  }
  published->seed = http::strongETag(digests);
  return published;
}

void Feeds::registerOn(http::ServeMux& mux) {
  for (const FeedFormat format : kFeedFormats) {
    mux.handle(std::string(feedPath(format)),
               http::withCors(cors_, [this, format](http::Request& r, http::Responder w) {
                 serve(format, r, std::move(w));
               }));
  }
}

void Feeds::serve(FeedFormat format, http::Request& r, http::Responder w) const {
  if (r.method != "GET" && r.method != "HEAD") return w.send(http::methodNotAllowed("GET, HEAD"));
  const auto published = current();
  if (!published) {
    // A reader would store an empty feed; this tells it to come back.
    static const auto unpublished = errorBody("no deals published yet");
    http::Response unavailable;
    unavailable.setHeader("Retry-After", kRetryAfter);
    unavailable.setHeader("Cache-Control", "no-cache");
    return respondWithJSON(std::move(w), 503, unpublished, std::move(unavailable));
  }
  auto parsed = parseTopicFilter(r.hasQuery ? std::string_view(r.query) : std::string_view());
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    return respondWithJSON(std::move(w), 400, {{"error", *problem}});
  }
  const TopicFilter& filter = std::get<TopicFilter>(parsed);
  const PublishedFeeds::Form& form = published->form(format);
  // Every form of this publication stays what it is until the next cycle.
  http::Response response;
  response.setHeader("Cache-Control", publications_.cacheControl());
  if (filter.selectsAll()) return w.send(form.entity->answer(r, std::move(response)));

  const std::string query = filter.canonicalQuery();
  const std::string self = std::string(feedPath(format)) + "?" + query;
  // Same publication and selection, same bytes: tagged before rendering, so
  // that a 304 renders nothing.
  std::string etag = http::strongETag(published->seed + self);
  if (http::unchanged(r, etag, published->publishedAt)) {
    response.status = 304;
    response.setHeader("ETag", std::move(etag));
    return w.send(std::move(response));
  }
  const FeedHead head{self, query, published->publishedAt};
  response.setHeader("Content-Type", feedContentType(format));
  response.body = std::make_shared<const std::string>(
      renderFeed(format, site_, head, form.entries, selectTopics(published->index, filter)));
  response.setHeader("ETag", std::move(etag));
  response.setHeader("Last-Modified", std::string(published->lastModified));
  w.send(std::move(response));
}

}  // namespace dealfeed
