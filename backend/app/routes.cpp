#include <utility>

#include "app/app.hpp"
#include "platform/http/entity.hpp"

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
  http::Response response;
  if (!published) {
    // Not a list: a cache in front must not keep it in place of one that
    // another replica, or this one a moment later, has.
    response.setHeader("Cache-Control", "no-cache");
    return respondWithJSON(std::move(w), 200, unpublished, std::move(response));
  }
  response.setHeader("Cache-Control", publishedCacheControl());
  w.send(published->list->answer(r, std::move(response)));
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
