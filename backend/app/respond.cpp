/*
 * Builds and sends the service's JSON answers: the overloads for a topic's details and for a map
 * encode their payload into a shared string and pass it to the first overload, which alone fills
 * in the response and sends it.
 */
#include "app/respond.hpp"

#include <utility>

namespace dealfeed {

namespace http = platform::http;

void respondWithJSON(http::Responder w, unsigned code, std::shared_ptr<const std::string> json,
                     http::Response response) {
  response.status = code;
  response.setHeader("Content-Type", "application/json");
  // Only the pointer moves, so one static error body can serve many answers.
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

std::shared_ptr<const std::string> errorBody(std::string_view message) {
  return std::make_shared<const std::string>(
      toJSON(std::map<std::string, std::string>{{"error", std::string(message)}}));
}

}  // namespace dealfeed
