#pragma once
// The service's core: the API router, the published topics and the refresh
// task that harvests, cleans and publishes them. Everything else the service
// offers is a part beside it that reads the publications.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "platform/client/client.hpp"
#include "platform/http/message.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/sys/clock.hpp"
#include "publication/publication.hpp"

namespace dealfeed {

namespace http = platform::http;

// How a refresh cycle ended: with a publication, with nothing harvested, or
// ended early by an error.
enum class CycleOutcome { Published, Empty, Failed };
// "published", "empty", "failed": in health answers and metric labels.
std::string_view nameOf(CycleOutcome outcome);

// What the refresh task reports as it goes; every call on its thread.
class RefreshObserver {
 public:
  enum class Page { Fetched, NoAnswer, Incomplete, Undecodable };
  enum class Rule { Tried, Applied, Refused, Limited, LinkChanged };

  virtual void cycleEnded(CycleOutcome outcome) = 0;
  virtual void pageRead(Page outcome) = 0;
  virtual void ruleCounted(Rule event) = 0;

 protected:
  ~RefreshObserver() = default;
};

// What answers a listed topic's details once the list has found it: the
// forum's detail document fetched, shared by overlapping requests.
class TopicDetailsSource {
 public:
  // `topic` is the listed topic as held in the publication it was found in.
  virtual void serve(http::Responder w, std::shared_ptr<const Topic> topic) = 0;

 protected:
  ~TopicDetailsSource() = default;
};

// Whose turn it is to harvest, when several replicas share one harvest
// (fleet/): asked on the refresh task's thread.
class HarvestTurn {
 public:
  // At the start of each cycle: true when this process harvests it; else
  // the cycle only pauses, and the publications come from another.
  virtual bool harvestsNow() = 0;
  // After this process's cycle published `publication`.
  virtual void harvested(const Publication& publication) = 0;

 protected:
  ~HarvestTurn() = default;
};

class App {
 public:
  // What the core works with, given when it is made and fixed afterwards.
  struct Inputs {
    std::string forumAPIURL{};       // scheme and host, optionally a port; no "/" after them
    std::string redirectRulesURL{};  // http(s), or file:// and an absolute path
    // Where the cycles publish and the parts read; none: the App's own.
    Publications* publications = nullptr;
    // Every fetch of the harvest. Whoever makes the App keeps it alive.
    platform::client::Fetcher* upstream = nullptr;
    const platform::sys::Clock* clock = &platform::sys::Clock::system();
    RefreshObserver* observer = nullptr;    // none: nothing counted
    TopicDetailsSource* details = nullptr;  // none: details answer 500
    HarvestTurn* turn = nullptr;            // none: every cycle harvests
    // Wraps the API router's handler on the multiplexer (cross-origin reads).
    std::function<http::Handler(http::Handler)> wrapApi{};
    http::ServerOptions server{};  // what Run serves with
  };
  explicit App(Inputs inputs);

 private:
  std::unique_ptr<Publications> ownPublications_;  // when none was given

 public:
  App() : App(Inputs{}) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::unique_ptr<http::Router> Router;
  std::string BasePath;
  // The publications, swapped whole by the refresh task; readers take one
  // reference and keep a consistent publication for as long as they hold it.
  // Null until the first.
  Publications& CurrentTopics;
  // Written and read by the refresh task alone.
  std::vector<Redirect> Redirects;

  // Sets the base path and the API router, and registers the router on
  // `mux` for every path.
  void Initialize(http::ServeMux& mux = http::DefaultServeMux());

  // Logs, listens on every local address at `httpPort` and serves for the
  // rest of the process. A failure to listen or serve ends the process.
  [[noreturn]] void Run(const std::string& httpPort);

  // The refresh task: runs refresh cycles one after another, never returns.
  [[noreturn]] void refreshTopics();
  // One cycle: harvest, de-duplicate, score, clean links, publish.
  void refreshOnce();

  // Listing pages firstPage .. lastPage-1 of forum `id`, sponsored topics left out.
  std::vector<Topic> getDeals(std::int64_t id, std::int64_t firstPage, std::int64_t lastPage);
  // The rules document; failures are logged and give fewer rules.
  std::vector<Redirect> getRedirects();
  // Rewrites offer links of `t` in place with the rules in Redirects.
  std::vector<Topic>& stripRedirects(std::vector<Topic>& t);

  void listTopics(http::Request& r, http::Responder w);
  void getTopicDetails(http::Request& r, http::Responder w);

 private:
  void initializeRoutes();
  void report(CycleOutcome outcome);
  void count(RefreshObserver::Page outcome);
  void count(RefreshObserver::Rule event);

  Inputs inputs_;
};

bool isSponsor(const Topic& t);
std::vector<Topic> deduplicateTopics(const std::vector<Topic>& topics);
void updateScores(std::vector<Topic>& t);
// A pause of 60 to 90 whole seconds, drawn uniformly.
std::chrono::seconds drawPause();

}  // namespace dealfeed
