// Feeds at publication and per request: the default forms made once, a
// filtered form rendered from the snapshot the handler took.

#include "feeds/feeds.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <unordered_map>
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

// The address a reader used, for the outline, whose addresses must be
// absolute, without PUBLIC_URL: "http://" and the request's Host when that
// is a host and optionally a port; empty otherwise.
std::string requestBase(const http::Request& r) {
  const auto host = r.header("Host");
  if (!host || host->empty()) return "";
  const auto authority = boost::urls::parse_authority(*host);
  if (!authority || authority->has_userinfo() || authority->encoded_host().empty() ||
      authority->host_type() == boost::urls::host_type::ipvfuture) {
    return "";
  }
  if (authority->has_port() && (authority->port().empty() || authority->port_number() == 0)) {
    return "";
  }
  return "http://" + std::string(authority->buffer());
}

// What a filtered form says of itself, and what its tag is made from.
struct FilteredHead {
  std::string self, id, title, board, feedURL;
  std::string query;

  FeedHead head(std::chrono::system_clock::time_point updated) const {
    return {self, id, title, board, feedURL, updated};
  }
};

// A filtered form: the entries `filter` selects from the default form's,
// dated by its thresholds.
std::shared_ptr<const std::string> renderFiltered(FeedFormat format,
                                                  const PublishedFeeds& published,
                                                  const TopicFilter& filter,
                                                  const FilteredHead& head) {
  const std::vector<std::uint32_t> selected = selectTopics(published.index, filter);
  const auto dated = thresholdDates(published, filter, selected);
  return std::make_shared<const std::string>(renderFeed(
      format, head.head(published.publishedAt), published.form(format).entries, selected, dated));
}

}  // namespace

Feeds::Feeds(Inputs inputs)
    : publications_(inputs.publications),
      site_(inputs.webURL, inputs.publicURL),
      cors_(std::move(inputs.cors)) {
  // The key is set before the first publication, which is the first call.
  key_ = publications_.addDocument<PublishedFeeds>([this](PublicationDraft& draft) {
    const Publication* previous = draft.previous();
    return make(site_, draft, previous ? previous->document(key_) : nullptr);
  });
}

std::shared_ptr<const PublishedFeeds> Feeds::current() const {
  auto publication = publications_.load();
  if (!publication) return nullptr;
  return publication->share(key_, publication);
}

std::shared_ptr<const PublishedFeeds> Feeds::make(const FeedSite& site, PublicationDraft& draft,
                                                  const PublishedFeeds* previous) {
  const Publication& publication = draft.current();
  const auto at = publication.publishedAt;
  // The feeds live inside the publication, which holds the topics as long.
  std::shared_ptr<const std::vector<Topic>> topics(std::shared_ptr<void>(), &publication.topics);
  auto published = std::make_shared<PublishedFeeds>();
  published->index = indexTopics(topics, publication.scorePerHour, at);
  published->publishedAt = at;
  published->lastModified = http::formatHTTPDate(at);

  // Highs go on from the previous publication for the topics still listed.
  std::unordered_map<std::uint64_t, const TopicHighs*> before;
  if (previous != nullptr && previous->index.topics) {
    const auto& earlier = *previous->index.topics;
    for (std::size_t i = 0; i < earlier.size() && i < previous->highs.size(); ++i) {
      before.emplace(earlier[i].TopicID, &previous->highs[i]);
    }
  }
  published->highs.resize(topics->size());
  for (std::size_t i = 0; i < topics->size(); ++i) {
    TopicHighs& highs = published->highs[i];
    if (auto found = before.find((*topics)[i].TopicID); found != before.end()) {
      highs = *found->second;
    }
    highs.score.see(at, static_cast<double>((*topics)[i].Score));
    highs.rate.see(at, published->index.scorePerHour[i]);
  }

  const auto& order = published->index.byNew;
  const std::string id = site.tagPrefix + "feeds/deals";
  const std::string title = feedTitle(TopicFilter{});
  const std::string board = site.boardOf("");
  std::string digests;
  for (const FeedFormat format : kFeedFormats) {
    const std::vector<RenderedEntry> rendered = renderEntries(format, site, published->index, at);
    std::vector<EntryView> entries;
    entries.reserve(rendered.size());
    for (const RenderedEntry& entry : rendered) {
      entries.push_back({entry.text, entry.dateAt, entry.dateSize});
    }
    std::vector<std::size_t> placed;
    const std::string self = site.link(feedPath(format));
    // Absolute only under PUBLIC_URL; without it each host gets a form of its own.
    const std::string feedURL =
        format == FeedFormat::Json && !site.publicURL.empty() ? self : std::string();
    const FeedHead head{self, id, title, board, feedURL, at};
    auto entity = draft.entity(renderFeed(format, head, entries, order, {}, &placed),
                               std::string(feedContentType(format).view));
    auto& form = published->forms[static_cast<int>(format)];
    form.entries.resize(entries.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      EntryView& view = form.entries[order[k]];
      view = entries[order[k]];
      view.text = std::string_view(entity->bytes()).substr(placed[k], view.text.size());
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
  mux.handle(std::string(kOutlinePath),
             http::withCors(cors_, [this](http::Request& r, http::Responder w) {
               serveOutline(r, std::move(w));
             }));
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

  FilteredHead head;
  head.query = filter.canonicalQuery();
  const std::string path =
      std::string(feedPath(format)) + (head.query.empty() ? "" : "?" + head.query);
  head.self = site_.link(path);
  head.id = site_.tagPrefix + "feeds/deals" + (head.query.empty() ? "" : "?" + head.query);
  head.title = feedTitle(filter);
  head.board = site_.boardOf(head.query);
  // JSON Feed wants its feed_url absolute: only PUBLIC_URL knows the scheme
  // and host readers use (behind a TLS proxy the Host says neither).
  if (format == FeedFormat::Json && !site_.publicURL.empty()) head.feedURL = head.self;
  // Same publication, selection and address, same bytes: tagged before
  // rendering, so that a 304 renders nothing.
  std::string etag = http::strongETag(published->seed + head.self + "\n" + head.feedURL);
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
      filter.searchedWords() * published->index.titleBytes + form.entity->bytes().size();
  if (work <= kInlineFilterWork) {
    response.body = renderFiltered(format, *published, filter, head);
    return w.send(std::move(response));
  }
  boost::asio::post(filterWorker(), [format, published, filter, head = std::move(head),
                                     response = std::move(response), w = std::move(w)]() mutable {
    // Nothing may leave the worker's thread: a failure drops the answer, which is a 500.
    try {
      response.body = renderFiltered(format, *published, filter, head);
    } catch (const std::exception&) {
      return;
    }
    w.send(std::move(response));
  });
}

void Feeds::serveOutline(http::Request& r, http::Responder w) const {
  if (r.method != "GET" && r.method != "HEAD") return w.send(http::methodNotAllowed("GET, HEAD"));
  auto parsed = parseTopicFilter(r.hasQuery ? std::string_view(r.query) : std::string_view());
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    return respondWithJSON(std::move(w), 400, {{"error", *problem}});
  }
  const TopicFilter& filter = std::get<TopicFilter>(parsed);
  // A reader takes the addresses as they are: absolute wherever possible.
  const std::string base = site_.publicURL.empty() ? requestBase(r) : site_.publicURL;
  http::Response response(200);
  response.setHeader("Content-Type", kOutlineContentType);
  // It changes only with the settings: a day is not too long.
  response.setHeader("Cache-Control", "max-age=86400");
  response.body = std::make_shared<const std::string>(
      renderOutline(base, filter.canonicalQuery(), feedTitle(filter)));
  w.send(std::move(response));
}

}  // namespace dealfeed
