#include "app/app.hpp"

#include <cstdlib>
#include <utility>

#include "platform/http/server.hpp"
#include "platform/log/log.hpp"

namespace dealfeed {

namespace log = platform::log;

void App::Initialize(http::ServeMux& mux) {
  BasePath = "/api/v1";
  http::Router outer;
  Router = std::make_unique<http::Router>(outer.subrouter(BasePath));
  mux.handle("/", [router = Router.get()](http::Request& r, http::Responder w) {
    router->serve(r, std::move(w));
  });
  initializeRoutes();
}

void App::Run(const std::string& httpPort) {
  log::info("Serving requests on port {}", httpPort);
  http::Server server(
      [](http::Request& r, http::Responder w) { http::DefaultServeMux().serve(r, std::move(w)); });
  auto error = server.listen(":" + httpPort);
  if (!error) error = server.serve();
  log::error("{}", error.value_or("serve: stopped"));
  // No shutdown procedure: the refresh task is not waited for.
  std::_Exit(1);
}

void App::publishTopics(std::vector<Topic> topics) {
  auto published = std::make_shared<PublishedTopics>();
  published->topics = std::move(topics);
  published->json = toJSON(&published->topics);
  published->sealed = http::SealedBody::of(published->json);
  CurrentTopics.store(std::move(published));
}

}  // namespace dealfeed
