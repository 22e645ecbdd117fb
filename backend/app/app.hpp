#pragma once
// The service: one App holds the API router and the published topic list,
// and is shared by the refresh task and every request handler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/details.hpp"
#include "app/metrics.hpp"
#include "model/model.hpp"
#include "pkg/utils/snapshot.hpp"
#include "platform/client/client.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/message.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/router.hpp"

namespace platform::http {
class PublishedEntity;  // platform/http/entity.hpp
}  // namespace platform::http

namespace dealfeed {

namespace http = platform::http;

class Feeds;     // app/feeds.hpp
class EventHub;  // app/events.hpp

// What a refresh cycle ends with: the topics to publish and their JSON.
struct EncodedTopics {
  std::vector<Topic> topics;
  std::string json;  // the bytes toJSON(&topics) gives
};
EncodedTopics encodeTopics(std::vector<Topic> topics);

// A published list never changes: the topics, and the list answer's document
// made from their JSON once, at publication.
struct PublishedTopics {
  std::vector<Topic> topics;
  std::chrono::system_clock::time_point publishedAt;
  // The same moment on the monotonic clock: ages are measured from it, so
  // that a step of the wall clock neither ages nor rejuvenates the list.
  std::chrono::steady_clock::time_point publishedSince;
  // The JSON, its compressed forms (added just after publication) and validators.
  std::shared_ptr<const http::PublishedEntity> list;
};

// What a publication hands its listeners: the list it replaced (null at the
// first) and the one now published.
struct Publication {
  std::shared_ptr<const PublishedTopics> previous;
  std::shared_ptr<const PublishedTopics> current;
};
using PublicationListener = std::function<void(const Publication&)>;

// How a refresh cycle ended: with a publication, with nothing harvested, or
// ended early by an error.
enum class CycleOutcome { Published, Empty, Failed };
// "published", "empty", "failed": in health answers and metric labels.
std::string_view nameOf(CycleOutcome outcome);

struct CycleRecord {
  std::chrono::system_clock::time_point at;  // when the cycle ended
  CycleOutcome outcome;
};

class App {
 public:
  std::unique_ptr<http::Router> Router;
  std::string BasePath;
  // Swapped whole by the refresh task; readers take one reference and keep
  // a consistent list for as long as they hold it. Null until the first
  // publication.
  utils::Snapshot<PublishedTopics> CurrentTopics;
  // Written and read by the refresh task alone.
  std::vector<Redirect> Redirects;

  // Where the forum API and the rules document live, and what fetches from
  // them; set by start-up before Initialize, read-only afterwards.
  std::string ForumAPIURL;           // scheme and host, optionally a port; no "/" after them
  std::size_t MaxConnections = 0;    // connections served at once; 0: from the open file limit
  std::size_t EventsMaxClients = 0;  // subscribers to /events; 0: a quarter of the connection cap
  std::string RedirectRulesURL;      // http(s), or file:// and an absolute path
  // What was built, for /healthz and /metrics; set by start-up before Initialize.
  std::string Version = "unknown";
  std::string Commit = "unknown";
  std::string ForumWebURL;  // where the feeds link topics to; empty: from ForumAPIURL
  // Set by start-up, on the refresh task's thread before its first cycle; the
  // details handler reads it only once a list is published, which orders the two.
  platform::client::Fetcher* Upstream = nullptr;
  // How the refresh task pauses between cycles; tests replace it.
  std::function<void(std::chrono::seconds)> Sleep;
  // The wall clock of the times shown (publication, cycles); tests replace it.
  std::function<std::chrono::system_clock::time_point()> Clock;
  // The monotonic clock that ages are measured on; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> SteadyClock;
  // Written by the refresh task at the end of each cycle; null before the first.
  utils::Snapshot<CycleRecord> LastCycle;
  ServiceMetrics Metrics;
  // The Atom, RSS and JSON feeds, made by Initialize; each publication feeds them.
  std::shared_ptr<Feeds> DealFeeds;
  // What /events sends each publication's change through; made by Initialize.
  std::shared_ptr<EventHub> Events;

  // How long a fetched detail document is reused (DETAILS_CACHE_SECONDS); 0:
  // never. Who may read the answers from another origin (CORS_ALLOW_ORIGIN).
  // Set by start-up before Initialize.
  std::chrono::seconds DetailsCacheSeconds{0};
  http::CorsPolicy Cors;
  // When the refresh task's current pause ends, in nanoseconds of
  // SteadyClock's epoch; 0 while a cycle runs. Written by the refresh task alone.
  std::atomic<std::int64_t> PauseEndsAt{0};
  DetailFetches Details;

  // SteadyClock's time: of ages, pauses and the details cache.
  std::chrono::steady_clock::time_point steadyNow() const;
  // Cache-Control of the published documents: fresh until the current pause
  // ends, when the next cycle may publish anew.
  http::Borrowed publishedCacheControl() const;

  // Sets the base path and the API router, and registers the router on
  // `mux` for every path, /healthz and /metrics beside it.
  void Initialize(http::ServeMux& mux = http::DefaultServeMux());

  // Logs, listens on every local address at `httpPort` and serves for the
  // rest of the process. A failure to listen or serve ends the process.
  [[noreturn]] void Run(const std::string& httpPort);

  // The refresh task: runs refresh cycles one after another, never returns.
  [[noreturn]] void refreshTopics();
  // One cycle: harvest, de-duplicate, score, clean links, publish.
  void refreshOnce();

  // Makes `list`'s entity and swaps the snapshot in one step. The first list
  // goes out before its compressed forms (a large one's take some 50 ms);
  // every later one has them from the start, so that a cache never keeps a
  // plain answer where a compressed one belongs.
  Publication publish(EncodedTopics list);
  // What follows a publication: the list's compressed forms where they are
  // still missing, then the listeners, in the order added. A failure of
  // either is logged, and the rest still runs.
  void finishPublication(const Publication& publication);
  // Encodes `topics`, publishes them and finishes the publication.
  void publishTopics(std::vector<Topic> topics);
  // Adds what each publication calls, on the publishing thread, once the
  // list is published (other documents made from it, samples of it). Only
  // before the refresh task starts.
  void onPublished(PublicationListener listener);

  // The kind of upstream request a URL is, for the metrics.
  UpstreamKind upstreamKindOf(std::string_view url) const;

  // Listing pages firstPage .. lastPage-1 of forum `id`, sponsored topics left out.
  std::vector<Topic> getDeals(std::int64_t id, std::int64_t firstPage, std::int64_t lastPage);
  // The rules document; failures are logged and give fewer rules.
  std::vector<Redirect> getRedirects();
  // Rewrites offer links of `t` in place with the rules in Redirects.
  std::vector<Topic>& stripRedirects(std::vector<Topic>& t);

 private:
  std::chrono::system_clock::time_point now() const;
  // The refresh task marks a cycle under way, then the pause after it.
  void cycleBegins();
  void pauseBegins(std::chrono::seconds pause);
  void recordCycle(CycleOutcome outcome);
  void registerGauges();
  void healthCheck(http::Request& r, http::Responder w);
  void serveMetrics(http::Request& r, http::Responder w);
  void initializeRoutes();
  void initializeFeeds(http::ServeMux& mux);
  void initializeEvents(http::ServeMux& mux);
  void listTopics(http::Request& r, http::Responder w);
  void getTopicDetails(http::Request& r, http::Responder w);

  std::vector<PublicationListener> publicationListeners_;
};

bool isSponsor(const Topic& t);
std::vector<Topic> deduplicateTopics(const std::vector<Topic>& topics);
void updateScores(std::vector<Topic>& t);
// A pause of 60 to 90 whole seconds, drawn uniformly.
std::chrono::seconds drawPause();

// Every JSON answer of the service goes through these. `response` may
// carry headers of its own beside the content type.
void respondWithJSON(http::Responder w, unsigned code, std::shared_ptr<const std::string> json,
                     http::Response response = http::Response());
void respondWithJSON(http::Responder w, unsigned code, const TopicDetails& payload);
void respondWithJSON(http::Responder w, unsigned code,
                     const std::map<std::string, std::string>& payload);

}  // namespace dealfeed
