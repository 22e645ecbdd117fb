#include "service/service.hpp"

#include <utility>

#include "board/board.hpp"
#include "platform/http/cors.hpp"

namespace dealfeed {

namespace http = platform::http;

http::ServerOptions Service::serving(const Settings& settings, Operations& operations) {
  http::ServerOptions options;
  options.maxConnections = settings.MaxConnections;
  options.observer = &operations.metrics().http;
  return options;
}

Service::Service(Inputs inputs)
    : publications({.clock = inputs.clock}),
      operations({publications, inputs.version, inputs.commit, inputs.clock}),
      serverOptions(serving(inputs.settings, operations)),
      details({inputs.upstream, inputs.settings.ForumAPIURL, inputs.settings.DetailsCache,
               inputs.clock, inputs.settings.DetailsCacheBytes, &publications}),
      app({
          .forumAPIURL = inputs.settings.ForumAPIURL,
          .redirectRulesURL = inputs.settings.RedirectRulesURL,
          .publications = &publications,
          .upstream = &inputs.upstream,
          .clock = inputs.clock,
          .observer = &operations,
          .details = &details,
          .wrapApi = [cors = inputs.settings.Cors](
                         http::Handler api) { return http::withCors(cors, std::move(api)); },
          .server = serverOptions,
      }),
      feeds({publications, inputs.settings.ForumWebURL, inputs.settings.Cors}) {
  EventHub::Options live;
  live.maxSubscribers = eventsCap(inputs.settings.EventsMaxClients, inputs.settings.MaxConnections);
  live.forumWebURL = inputs.settings.ForumWebURL;
  live.maxEvent = largestEvent(serverOptions);
  events = std::make_shared<EventHub>(publications, std::move(live));

  if (inputs.settings.Database) {
    archive = std::make_unique<Archive>(Archive::Inputs{.publications = publications,
                                                        .address = *inputs.settings.Database,
                                                        .historyDays = inputs.settings.HistoryDays,
                                                        .clock = inputs.clock,
                                                        .metrics = &operations.metrics().registry});
  }

  http::ServeMux& mux = *inputs.mux;
  app.Initialize(mux);
  operations.registerOn(mux);
  serveBoard(mux);
  feeds.registerOn(mux);
  serveEvents(mux, events, inputs.settings.Cors);
  if (archive) {
    archive->registerOn(mux, inputs.settings.Cors);
  } else {
    serveArchiveOff(mux, inputs.settings.Cors);
  }
}

}  // namespace dealfeed
