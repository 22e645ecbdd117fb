// Feeds at publication and per request: the default forms made once, a
// filtered form rendered from the snapshot the handler took.

#include "feeds/feeds.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <utility>

#include "app/respond.hpp"
#include "platform/http/negotiate.hpp"

namespace dealfeed {
namespace {

namespace http = platform::http;

// Long enough for a first refresh cycle to finish.
constexpr http::Literal kRetryAfter = "10";

// Filtered answers too large to make on a loop are made here, one at a time
// and behind the loops in the scheduler's eyes, so that however many come,
// what they cost is one CPU at most and never the list's latency. The work
// holds no Feeds, only what it answers from: it may outlive them.
struct FilterWorker {
  FilterWorker() {
    // Nice is per thread on Linux; a failure leaves the worker at the loops' level.
    boost::asio::post(pool, [] { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); });
  }
  boost::asio::thread_pool pool{1};
};

boost::asio::thread_pool& filterWorker() {
  static FilterWorker worker;
  return worker.pool;
}

// A filtered form: the entries `filter` selects from the default form's.
std::shared_ptr<const std::string> renderFiltered(FeedFormat format, const FeedSite& site,
                                                  const PublishedFeeds& published,
                                                  const TopicFilter& filter, std::string_view self,
                                                  std::string_view query) {
  const FeedHead head{self, query, published.publishedAt};
  return std::make_shared<const std::string>(renderFeed(
      format, site, head, published.form(format).entries, selectTopics(published.index, filter)));
}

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
  response.setHeader("Content-Type", feedContentType(format));
  response.setHeader("ETag", std::move(etag));
  response.setHeader("Last-Modified", std::string(published->lastModified));
  // The search reads every title once per word; the answer copies at most
  // the whole default form.
  const std::size_t work =
      filter.words.size() * published->index.titleBytes + form.entity->bytes().size();
  if (work <= kInlineFilterWork) {
    response.body = renderFiltered(format, site_, *published, filter, self, query);
    return w.send(std::move(response));
  }
  boost::asio::post(filterWorker(), [format, site = site_, published, filter, self, query,
                                     response = std::move(response), w = std::move(w)]() mutable {
    // Nothing may leave the worker's thread: a failure drops the answer, which is a 500.
    try {
      response.body = renderFiltered(format, site, *published, filter, self, query);
    } catch (const std::exception&) {
      return;
    }
    w.send(std::move(response));
  });
}

}  // namespace dealfeed
