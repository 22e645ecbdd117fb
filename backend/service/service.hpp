#pragma once
// What the service is made of: the core and every part beside it, each
// given what it needs and registered on its own paths, in one place that
// start-up and the tests share.

#include <memory>
#include <string>

#include "alerts/alerts.hpp"
#include "app/app.hpp"
#include "archive/archive.hpp"
#include "details/details.hpp"
#include "events/events.hpp"
#include "feeds/feeds.hpp"
#include "fleet/fleet.hpp"
#include "ops/operations.hpp"
#include "ops/settings.hpp"
#include "platform/client/client.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/server.hpp"
#include "platform/sys/clock.hpp"
#include "publication/publication.hpp"

namespace dealfeed {

class Service {
 public:
  struct Inputs {
    const Settings& settings;
    // Every upstream fetch, the harvest's and the details'. Kept alive by the caller.
    platform::client::Fetcher& upstream;
    const platform::sys::Clock* clock = &platform::sys::Clock::system();
    platform::http::ServeMux* mux = &platform::http::DefaultServeMux();
    std::string version = "unknown";  // what was built, for /healthz and /metrics
    std::string commit = "unknown";
  };
  // Throws platform::store::StoreError when DATABASE_URL names a store that
  // cannot be opened or brought up to date.
  // Throws alerts::RulesError when ALERTS_FILE's rules will not do.
  explicit Service(Inputs inputs);
  // Stops the fleet's follower before the parts it publishes to go.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Documents are made with every publication in the order of their parts here.
  Publications publications;
  Operations operations;  // /healthz, /metrics; what the refresh task reports
  // What the server runs with (the connection cap, the observer, the stream
  // bounds), which the event hub sizes its largest event by.
  const platform::http::ServerOptions serverOptions;
  DetailFetches details;  // the forum's detail documents, shared and kept
  // One harvest shared with the replicas on DATABASE_URL's PostgreSQL
  // (FLEET=shared); null otherwise. Started once every part is made.
  std::unique_ptr<Fleet> fleet;
  App app;                           // the list, the details, the refresh task
  Feeds feeds;                       // /feeds/deals.{atom,rss,json}
  std::shared_ptr<EventHub> events;  // /events
  std::unique_ptr<Archive> archive;  // DATABASE_URL's store and /archive/topics; null without one
  // ALERTS_FILE's rules matched at each publication and delivered; null without the setting.
  std::unique_ptr<alerts::Alerts> alerts;

 private:
  static platform::http::ServerOptions serving(const Settings& settings, Operations& operations);
  static std::unique_ptr<Fleet> fleetOf(const Inputs& inputs, Publications& publications,
                                        Operations& operations);
};

}  // namespace dealfeed
