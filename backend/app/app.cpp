#include "app/app.hpp"

#include <cstdlib>
#include <utility>

#include "app/board.hpp"
#include "platform/http/decorate.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"

namespace dealfeed {

namespace log = platform::log;

void App::Initialize(http::ServeMux& mux) {
  BasePath = "/api/v1";
  http::Router outer;
  Router = std::make_unique<http::Router>(outer.subrouter(BasePath));
  mux.handle("/",
             http::withCors(Cors, [router = Router.get()](http::Request& r, http::Responder w) {
               router->serve(r, std::move(w));
             }));
  // What these say is true only of the moment it was asked.
  mux.handle("/healthz", http::withHeader("Cache-Control", "no-store",
                                          [this](http::Request& r, http::Responder w) {
                                            healthCheck(r, std::move(w));
                                          }));
  mux.handle("/metrics", http::withHeader("Cache-Control", "no-store",
                                          [this](http::Request& r, http::Responder w) {
                                            serveMetrics(r, std::move(w));
                                          }));
  serveBoard(mux);
  initializeRoutes();
  initializeFeeds(mux);
  // After the feeds: its listener reads the rates theirs has just made.
  initializeEvents(mux);
  registerGauges();
}

void App::Run(const std::string& httpPort) {
  log::info("Serving requests on port {}", httpPort);
  http::ServerOptions options;
  options.observer = &Metrics.http;
  options.maxConnections = MaxConnections;
  http::Server server(
      [](http::Request& r, http::Responder w) { http::DefaultServeMux().serve(r, std::move(w)); },
      options);
  auto error = server.listen(":" + httpPort);
  // Only the log can tell which port the system picked.
  if (!error && httpPort.find_first_not_of('0') == std::string::npos) {
    log::info("Listening on :{} (a port the system chose)", server.port());
  }
  if (!error) error = server.serve();
  log::error("{}", error.value_or("serve: stopped"));
  log::flush(std::chrono::seconds(2));  // the line above, unless the output is stuck
  // No shutdown procedure: the refresh task is not waited for.
  std::_Exit(1);
}

}  // namespace dealfeed
