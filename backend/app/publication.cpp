// Publication: a cycle's encoded topics become the list everyone reads, and
// whatever else is made from each list is made from here.

#include <exception>
#include <utility>

#include "app/app.hpp"
#include "platform/http/entity.hpp"
#include "platform/log/log.hpp"

namespace dealfeed {

namespace {

// Below this, compressing costs a couple of milliseconds at most: not worth
// an answer without its compressed forms.
constexpr std::size_t kCompressLaterFrom = 4 * 1024;

}  // namespace

EncodedTopics encodeTopics(std::vector<Topic> topics) {
  std::string json = toJSON(&topics);
  return {std::move(topics), std::move(json)};
}

Publication App::publish(EncodedTopics list) {
  auto published = std::make_shared<PublishedTopics>();
  published->topics = std::move(list.topics);
  published->publishedAt = now();
  published->publishedSince = steadyNow();
  published->list =
      http::PublishedEntity::make(std::move(list.json), "application/json", published->publishedAt);
  Publication publication{CurrentTopics.load(), published};
  // Until the first list, every answer is "null": the plain bytes are worth
  // more than a wait for their compressed forms.
  if (publication.previous || published->list->bytes().size() < kCompressLaterFrom) {
    published->list->compress();
  }
  CurrentTopics.store(std::move(published));
  return publication;
}

void App::finishPublication(const Publication& publication) {
  // The list is out and its cycle counted: a failure here costs its
  // compressed forms or a listener's work, never the cycle.
  try {
    publication.current->list->compress();
  } catch (const std::exception& e) {
    platform::log::error("compressing the list failed: {}", e.what());
  }
  for (const PublicationListener& listener : publicationListeners_) {
    try {
      listener(publication);
    } catch (const std::exception& e) {
      platform::log::error("publication listener failed: {}", e.what());
    }
  }
}

void App::publishTopics(std::vector<Topic> topics) {
  finishPublication(publish(encodeTopics(std::move(topics))));
}

void App::onPublished(PublicationListener listener) {
  publicationListeners_.push_back(std::move(listener));
}

}  // namespace dealfeed
