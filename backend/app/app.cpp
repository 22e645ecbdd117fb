#include "app/app.hpp"

#include <cstdlib>
#include <utility>

#include "platform/compress/compress.hpp"
#include "platform/http/decorate.hpp"
#include "platform/http/negotiate.hpp"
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
  initializeRoutes();
  registerListGauges();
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
  if (!error) error = server.serve();
  log::error("{}", error.value_or("serve: stopped"));
  // No shutdown procedure: the refresh task is not waited for.
  std::_Exit(1);
}

void App::publishTopics(std::vector<Topic> topics) {
  auto published = std::make_shared<PublishedTopics>();
  published->topics = std::move(topics);
  published->json = toJSON(&published->topics);
  published->json.shrink_to_fit();  // the encoder's estimate is generous; the list is kept
  published->sealed = http::SealedBody::of(published->json);
  published->etag = http::strongETag(published->json);
  // Compressed once here rather than per answer; a form that does not shrink is dropped.
  const auto keep = [&](std::optional<std::string> body) -> std::optional<Representation> {
    if (!body || body->size() >= published->json.size()) return std::nullopt;
    std::string etag = http::strongETag(*body);
    auto sealed = http::SealedBody::of(*body);
    return Representation{std::move(*body), std::move(etag), std::move(sealed)};
  };
  published->gzip = keep(platform::compress::gzip(published->json));
  published->brotli = keep(platform::compress::brotli(published->json));
  published->publishedAt = now();
  published->lastModified = http::formatHTTPDate(published->publishedAt);
  CurrentTopics.store(std::move(published));
}

}  // namespace dealfeed
