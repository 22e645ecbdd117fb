#include <utility>

#include "app/app.hpp"
#include "platform/http/negotiate.hpp"

namespace dealfeed {

void App::initializeRoutes() {
  Router->handle("GET", "/topics",
                 [this](http::Request& r, http::Responder w) { listTopics(r, std::move(w)); });
  Router->handle("GET", "/topics/{id}",
                 [this](http::Request& r, http::Responder w) { getTopicDetails(r, std::move(w)); });
}

void App::listTopics(http::Request& r, http::Responder w) {
  static const auto unpublished = std::make_shared<const std::string>(toJSON(nullptr));
  auto published = CurrentTopics.load();
  if (!published) return respondWithJSON(std::move(w), 200, unpublished);

  const http::Coding coding = http::chooseCoding(
      r.header("Accept-Encoding"), {published->gzip.has_value(), published->brotli.has_value()});
  const std::string* body = &published->json;
  const std::string* etag = &published->etag;
  std::shared_ptr<const http::SealedBody> sealed = published->sealed;
  http::Response response;
  // Caches must keep the codings apart, whichever one this answer has.
  response.setHeader("Vary", "Accept-Encoding");
  if (coding == http::Coding::Gzip) {
    body = &published->gzip->body;
    etag = &published->gzip->etag;
    sealed = published->gzip->sealed;
    response.setHeader("Content-Encoding", "gzip");
  } else if (coding == http::Coding::Brotli) {
    body = &published->brotli->body;
    etag = &published->brotli->etag;
    sealed = published->brotli->sealed;
    response.setHeader("Content-Encoding", "br");
  }

  if (http::unchanged(r, *etag, published->publishedAt)) {
    http::Response notModified(304);
    notModified.setHeader("Vary", "Accept-Encoding");
    notModified.setHeader("ETag", std::string(*etag));  // no body to tie a borrowed value to
    return w.send(std::move(notModified));
  }
  response.setHeader("ETag", http::Borrowed{*etag});
  response.setHeader("Last-Modified", http::Borrowed{published->lastModified});
  response.sealed = std::move(sealed);
  // The body shares the snapshot, so it and the borrowed values stay valid
  // however long the write takes.
  respondWithJSON(std::move(w), 200, std::shared_ptr<const std::string>(published, body),
                  std::move(response));
}

void respondWithJSON(http::Responder w, unsigned code, std::shared_ptr<const std::string> json,
                     http::Response response) {
  response.status = code;
  response.setHeader("Content-Type", "application/json");
  response.body = std::move(json);
  w.send(std::move(response));
}

void respondWithJSON(http::Responder w, unsigned code, const TopicDetails& payload) {
  respondWithJSON(std::move(w), code, std::make_shared<const std::string>(toJSON(payload)));
}

void respondWithJSON(http::Responder w, unsigned code,
                     const std::map<std::string, std::string>& payload) {
  respondWithJSON(std::move(w), code, std::make_shared<const std::string>(toJSON(payload)));
}

}  // namespace dealfeed
