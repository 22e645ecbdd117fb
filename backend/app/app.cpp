#include "app/app.hpp"

#include <cstdlib>
#include <utility>

#include "platform/log/log.hpp"

namespace dealfeed {

namespace log = platform::log;

App::App(Inputs inputs)
    : ownPublications_(inputs.publications != nullptr
                           ? nullptr
                           : std::make_unique<Publications>(Publications::Options{inputs.clock})),
      CurrentTopics(inputs.publications != nullptr ? *inputs.publications : *ownPublications_),
      inputs_(std::move(inputs)) {}

void App::Initialize(http::ServeMux& mux) {
  BasePath = "/api/v1";
  http::Router outer;
  Router = std::make_unique<http::Router>(outer.subrouter(BasePath));
  http::Handler api = [router = Router.get()](http::Request& r, http::Responder w) {
    // The root and the feeds' folder are no documents of their own: they send
    // a reader on to the board and to the feeds' outline. Relative, so that a
    // proxy's path prefix is kept.
    if (r.method == "GET" || r.method == "HEAD") {
      if (r.path == "/") return w.send(http::temporaryRedirect("board/", r));
      if (r.path == "/feeds/") return w.send(http::temporaryRedirect("deals.opml", r));
    }
    router->serve(r, std::move(w));
  };
  mux.handle("/", inputs_.wrapApi ? inputs_.wrapApi(std::move(api)) : std::move(api));
  initializeRoutes();
}

void App::Run(const std::string& httpPort) {
  log::info("Serving requests on port {}", httpPort);
  http::Server server(
      [](http::Request& r, http::Responder w) { http::DefaultServeMux().serve(r, std::move(w)); },
      inputs_.server);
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
