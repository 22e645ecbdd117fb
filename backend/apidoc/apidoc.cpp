#include "apidoc/apidoc.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "apidoc/description.hpp"
#include "platform/http/entity.hpp"

namespace dealfeed {

namespace http = platform::http;

void serveApiDescription(http::ServeMux& mux, const http::CorsPolicy& cors) {
  // Made once: the document is the build's and never changes while it runs.
  std::shared_ptr<const http::PublishedEntity> entity = http::PublishedEntity::make(
      std::string(apidoc::description()), "application/json", std::chrono::system_clock::now());
  mux.handle("/openapi.json", http::withCors(cors, [entity = std::move(entity)](http::Request& r,
                                                                                http::Responder w) {
               if (r.method != "GET" && r.method != "HEAD") {
                 return w.send(http::methodNotAllowed("GET, HEAD"));
               }
               // Compressed at the first answer rather than at start-up, before the first list.
               entity->compress();
               http::Response response;
               response.setHeader("Cache-Control", "no-cache");
               w.send(entity->answer(r, std::move(response)));
             }));
}

}  // namespace dealfeed
