/*
 * Builds the whole service in one constructor: the publications come first, the parts that make
 * documents from them or listen to them follow, then a shared fleet, if configured, is started and
 * the handlers are put on the caller's mux. The parts hold pointers or references to one another,
 * so the order of members in the class decides both what may be used while building and what is
 * still alive while tearing down.
 */
#include "service/service.hpp"

#include <utility>

#include "apidoc/apidoc.hpp"
#include "board/board.hpp"
#include "platform/http/cors.hpp"

namespace dealfeed {

namespace http = platform::http;
namespace json = platform::json;

// The options point into the metrics of `operations`, which therefore has to be built earlier and
// outlive whatever serves with them.
http::ServerOptions Service::serving(const Settings& settings, Operations& operations) {
  http::ServerOptions options;
  options.maxConnections = settings.MaxConnections;
  options.observer = &operations.metrics().http;
  return options;
}

std::unique_ptr<Fleet> Service::fleetOf(const Inputs& inputs, Publications& publications,
                                        Operations& operations) {
  const auto& database = inputs.settings.Database;
  // All three conditions must hold: a shared setting with no database, or with another engine,
  // still gives null, and the service runs without a fleet.
  if (!database || database->engine != platform::store::Engine::Postgres ||
      !inputs.settings.FleetShared) {
    return nullptr;
  }
  return std::make_unique<Fleet>(Fleet::Inputs{.publications = publications,
                                               .address = *database,
                                               .metrics = &operations.metrics().registry,
                                               .clock = inputs.clock});
}

// Members go in reverse order, so the alerts, archive, events, feeds and app would be gone before
// the fleet; a publication arriving in between would call into destroyed parts.
Service::~Service() {
  if (fleet) fleet->stop();
}

// Members are initialised in the order the class declares them, whatever this list says:
// `serverOptions` reads `operations`, and `app` takes the addresses of `details` and the fleet, so
// moving a declaration can hand out something not yet built.
Service::Service(Inputs inputs)
    : publications({.clock = inputs.clock}),
      operations({publications, inputs.version, inputs.commit, inputs.clock}),
      serverOptions(serving(inputs.settings, operations)),
      details({inputs.upstream, inputs.settings.ForumAPIURL, inputs.settings.DetailsCache,
               inputs.clock, inputs.settings.DetailsCacheBytes, &publications}),
      fleet(fleetOf(inputs, publications, operations)),
      app({
          .forumAPIURL = inputs.settings.ForumAPIURL,
          .redirectRulesURL = inputs.settings.RedirectRulesURL,
          .publications = &publications,
          .upstream = &inputs.upstream,
          .clock = inputs.clock,
          .observer = &operations,
          .details = &details,
          .turn = fleet.get(),
          .wrapApi = [cors = inputs.settings.Cors](
                         http::Handler api) { return http::withCors(cors, std::move(api)); },
          .server = serverOptions,
      }),
      feeds({publications, inputs.settings.ForumWebURL, inputs.settings.Cors,
             inputs.settings.PublicURL}) {
  EventHub::Options live;
  live.maxSubscribers = eventsCap(inputs.settings.EventsMaxClients, inputs.settings.MaxConnections);
  live.forumWebURL = inputs.settings.ForumWebURL;
  // Taken from the same options the app's server gets, so the two cannot disagree about the
  // bounds.
  live.maxEvent = largestEvent(serverOptions);
  events = std::make_shared<EventHub>(publications, std::move(live));

  if (inputs.settings.Database) {
    archive = std::make_unique<Archive>(Archive::Inputs{.publications = publications,
                                                        .address = *inputs.settings.Database,
                                                        .historyDays = inputs.settings.HistoryDays,
                                                        .clock = inputs.clock,
                                                        .metrics = &operations.metrics().registry});
  }

  if (!inputs.settings.AlertsFile.empty()) {
    alerts::ChannelBases bases;
    // An empty setting leaves the base as ChannelBases made it, instead of overwriting it with an
    // empty string.
    if (!inputs.settings.AlertsDiscordURL.empty()) bases.discord = inputs.settings.AlertsDiscordURL;
    if (!inputs.settings.AlertsSlackURL.empty()) bases.slack = inputs.settings.AlertsSlackURL;
    if (!inputs.settings.AlertsTelegramURL.empty()) {
      bases.telegram = inputs.settings.AlertsTelegramURL;
    }
    alerts = std::make_unique<alerts::Alerts>(
        alerts::Alerts::Inputs{.publications = publications,
                               .rulesFile = inputs.settings.AlertsFile,
                               .store = inputs.settings.Database,
                               .sender = inputs.upstream,
                               .forumWebURL = inputs.settings.ForumWebURL,
                               .bases = std::move(bases),
                               .clock = inputs.clock,
                               .metrics = &operations.metrics().registry});
    // The section keeps a plain pointer, so health must not be written once the alerts are
    // destroyed, which happens before `operations` goes.
    operations.addHealthSection(
        "alerts", [made = alerts.get()](json::Writer& out) { made->writeHealth(out); });
  }

  if (fleet) {
    operations.addHealthSection(
        "fleet", [fleet = fleet.get()](json::Writer& out) { fleet->writeHealth(out); });
    // Last of the parts, since documents and listeners may be added only before the first
    // publication, and a running fleet may publish from its own thread.
    fleet->start();
  }

  http::ServeMux& mux = *inputs.mux;
  app.Initialize(mux);
  operations.registerOn(mux);
  serveBoard(mux);
  serveApiDescription(mux, inputs.settings.Cors);
  feeds.registerOn(mux);
  serveEvents(mux, events, inputs.settings.Cors);
  // `archive` is set exactly when a database is configured, so one of the two branches registers,
  // never both.
  if (archive) {
    archive->registerOn(mux, inputs.settings.Cors);
  } else {
    serveArchiveOff(mux, inputs.settings.Cors);
  }
}

}  // namespace dealfeed
