// The API's two routes: the published list, and one listed topic's details.

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include "app/app.hpp"
#include "app/respond.hpp"
#include "platform/log/log.hpp"

namespace dealfeed {

namespace {

// A linear walk comparing decimal texts, so "0123" or "+123" never match.
const Topic* findTopic(const Publication* published, std::string_view topicID) {
  if (published == nullptr) return nullptr;
  // Only an id's one decimal form names it ("0123" does not): parsed and
  // checked once, then compared as a number, not written out for every topic.
  std::uint64_t id = 0;
  const char* last = topicID.data() + topicID.size();
  const auto parsed = std::from_chars(topicID.data(), last, id);
  if (parsed.ec != std::errc{} || parsed.ptr != last) return nullptr;
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), id).ptr;
  if (std::string_view(digits, end - digits) != topicID) return nullptr;
  for (const Topic& topic : published->topics) {
    if (topic.TopicID == id) return &topic;
  }
  return nullptr;
}

// A miss may be listed a moment later: never reused.
void sendFailure(http::Responder w, unsigned status, std::shared_ptr<const std::string> body) {
  http::Response response;
  response.setHeader("Cache-Control", "no-cache");
  respondWithJSON(std::move(w), status, std::move(body), std::move(response));
}

}  // namespace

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
  response.setHeader("Cache-Control", CurrentTopics.cacheControl());
  w.send(published->list->answer(r, std::move(response)));
}

void App::getTopicDetails(http::Request& r, http::Responder w) {
  static const auto notFound = errorBody("Topic not found");
  static const auto fetchFailed = errorBody("Failed to fetch details");
  auto published = CurrentTopics.load();
  const Topic* topic = findTopic(published.get(), r.param("id"));
  if (topic == nullptr) return sendFailure(std::move(w), 404, notFound);
  if (inputs_.details == nullptr) {
    platform::log::warn("error fetching topic details: no forum client\n");
    return sendFailure(std::move(w), 500, fetchFailed);
  }
  // The answer carries the topic as found here, even when a newer list is
  // published during the fetch: the answer holds this publication until it is sent.
  inputs_.details->serve(std::move(w), std::shared_ptr<const Topic>(std::move(published), topic));
}

}  // namespace dealfeed
