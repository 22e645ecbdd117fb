// GET /api/v1/topics/{id}: a listed topic with its description and the
// beginning of its first post, fetched from the forum API at request time.

#include "app/details.hpp"

#include <charconv>
#include <memory>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace dealfeed {

namespace client = platform::client;
namespace json = platform::json;
namespace log = platform::log;

namespace {

std::map<std::string, std::string> errorBody(std::string message) {
  return {{"error", std::move(message)}};
}

// A linear walk comparing decimal texts, so "0123" or "+123" never match.
const Topic* findTopic(const PublishedTopics* published, std::string_view topicID) {
  if (published == nullptr) return nullptr;
  char digits[24];
  for (const Topic& topic : published->topics) {
    const auto end = std::to_chars(digits, digits + sizeof(digits), topic.TopicID).ptr;
    if (std::string_view(digits, end - digits) == topicID) return &topic;
  }
  return nullptr;
}

bool isWellFormedUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = platform::text::sequenceLength(bytes + i, text.size() - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string unexpectedStatus(const client::Result& result) {
  std::string text = "unexpected status " + std::to_string(result.status);
  if (!result.reason.empty()) text += " " + result.reason;
  return text;
}

// Runs on the client's thread once the fetch has come to `result`.
void answerDetails(http::Responder w, const Topic& topic, std::string_view url,
                   const client::Result& result) {
  using Kind = client::Result::Kind;
  if (result.kind == Kind::NoAnswer) {
    log::warn("error fetching topic details: {}\n", log::escapeControls(result.error));
    return respondWithJSON(std::move(w), 500, errorBody("Failed to fetch details"));
  }
  // An error status is a failed fetch, whatever its body says.
  if (result.status < 200 || result.status > 299) {
    log::warn("error fetching topic details: GET {}: {}\n", log::escapeControls(url),
              log::escapeControls(unexpectedStatus(result)));
    return respondWithJSON(std::move(w), 500, errorBody("Failed to fetch details"));
  }
  if (result.kind == Kind::Incomplete) {
    log::warn("could not read response body: {}\n", log::escapeControls(result.error));
    return respondWithJSON(std::move(w), 500, errorBody("Failed to read response"));
  }
  json::Map data;
  if (auto error = json::decodeMap(result.body, data)) {
    log::warn("could not unmarshal response body: {}", log::escapeControls(*error));
    return respondWithJSON(std::move(w), 500, errorBody("Failed to parse response"));
  }
  TopicDetails details;
  details.Topic = topic;
  details.Description = extractDescription(data);
  details.FirstPost = extractFirstPost(data);
  respondWithJSON(std::move(w), 200, details);
}

}  // namespace

void App::getTopicDetails(http::Request& r, http::Responder w) {
  const std::string_view topicID = r.param("id");
  auto published = CurrentTopics.load();
  const Topic* topic = findTopic(published.get(), topicID);
  if (topic == nullptr) return respondWithJSON(std::move(w), 404, errorBody("Topic not found"));
  std::string url = ForumAPIURL + "/api/topics/" + std::string(topicID);
  if (Upstream == nullptr) {
    client::Result none;
    none.error = "no forum client";
    return answerDetails(std::move(w), *topic, url, none);
  }
  // The callback holds this snapshot, so the answer carries the topic as
  // found here even when a newer list is published during the fetch. The
  // handler returns at once; the answer leaves from the client's thread.
  std::shared_ptr<const Topic> held(std::move(published), topic);
  Upstream->get(url,
                [topic = std::move(held), w = std::move(w), url](client::Result result) mutable {
                  answerDetails(std::move(w), *topic, url, result);
                });
}

std::string extractDescription(const json::Map& data) {
  const json::Map* topic = json::member<json::Map>(data, "topic");
  const std::string* description =
      topic ? json::member<std::string>(*topic, "description") : nullptr;
  return description ? *description : std::string();
}

std::string extractFirstPost(const json::Map& data) {
  const json::List* posts = json::member<json::List>(data, "posts");
  if (posts == nullptr || posts->empty()) return {};
  const json::Map* first = posts->front().as<json::Map>();
  const std::string* body = first ? json::member<std::string>(*first, "body") : nullptr;
  return body ? excerpt(*body) : std::string();
}

std::string excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  std::size_t cut = kExcerptBytes;
  if (isWellFormedUtf8(text)) {
    // Back off over the bytes of the character that byte `cut` continues.
    while (cut > 0 && isContinuationByte(text[cut])) --cut;
  }
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace dealfeed
