#include "board/board.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "board/files.hpp"
#include "platform/http/entity.hpp"

namespace dealfeed {

namespace http = platform::http;

namespace {

struct Served {
  std::shared_ptr<const http::PublishedEntity> entity;
  bool immutable;
};

// Only the board's own files may run or style the page; a description's
// markup that slipped through could neither load nor send anything.
constexpr http::Literal kPolicy{
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"};

void secure(http::Response& response) {
  response.setHeader("Content-Security-Policy", kPolicy);
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("Referrer-Policy", "no-referrer");
}

}  // namespace

void serveBoard(http::ServeMux& mux) {
  // Made once; the files never change while the process runs.
  auto served = std::make_shared<std::map<std::string, Served, std::less<>>>();
  const auto built = std::chrono::system_clock::now();
  for (const auto& file : board::files()) {
    served->emplace(std::string(file.name),
                    Served{http::PublishedEntity::make(std::string(file.bytes),
                                                       std::string(file.contentType), built),
                           file.immutable});
  }

  mux.handle("/board", [](http::Request& r, http::Responder w) {
    http::Response response(301);
    response.setHeader("Location", r.query.empty() ? std::string("/board/") : "/board/?" + r.query);
    w.send(std::move(response));
  });
  mux.handle("/board/", [served](http::Request& r, http::Responder w) {
    if (r.method != "GET" && r.method != "HEAD") return w.send(http::methodNotAllowed("GET, HEAD"));
    auto found = served->find(std::string_view(r.path).substr(std::string_view("/board/").size()));
    if (found == served->end()) return w.send(http::notFound());
    // The first answer of each file makes its compressed forms; a few
    // milliseconds once, rather than at start-up before the first list.
    found->second.entity->compress();
    http::Response response;
    if (found->second.immutable) {
      response.setHeader("Cache-Control", "public, max-age=31536000, immutable");
    } else {
      response.setHeader("Cache-Control", "no-cache");
    }
    secure(response);
    w.send(found->second.entity->answer(r, std::move(response)));
  });
}

}  // namespace dealfeed
