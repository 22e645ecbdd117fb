// Making a publication whole, then putting it out in one step.

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <random>
#include <thread>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/sys/cpus.hpp"
#include "publication/publication.hpp"

namespace dealfeed {

namespace http = platform::http;
namespace log = platform::log;

namespace {

// Below this, compressing costs a couple of milliseconds at most: not worth
// answers without their compressed forms.
constexpr std::size_t kCompressLaterFrom = 4 * 1024;

// Unique across restarts, so that a client resuming after one gets a reset
// rather than the change of another process's publication.
std::string drawInstance() {
  std::random_device random;
  const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{:x}{:04x}", started.count(), random() & 0xffff);
}

}  // namespace

std::shared_ptr<const http::PublishedEntity> PublicationDraft::entity(std::string bytes,
                                                                      std::string contentType) {
  auto made =
      http::PublishedEntity::make(std::move(bytes), std::move(contentType), current_->publishedAt);
  current_->entities.push_back(made);
  return made;
}

Publications::Publications(Options options)
    : clock_(options.clock), instance_(std::move(options.instance)) {
  if (instance_.empty()) instance_ = drawInstance();
}

void Publications::onPublished(Listener listener) {
  listeners_.push_back(std::move(listener));
}

std::shared_ptr<const Publication> Publications::publish(std::vector<Topic> topics) {
  std::lock_guard lock(publishing_);
  std::shared_ptr<const Publication> previous = current_.load();
  auto made = std::make_shared<Publication>();
  made->sequence = ++sequence_;
  made->id = fmt::format("{}-{}", instance_, made->sequence);
  if (previous) made->previousId = previous->id;
  made->publishedAt = clock_->now();
  made->publishedSince = clock_->steadyNow();
  trending_.record(made->publishedAt, topics);
  made->scorePerHour = trending_.scoresPerHour(topics);
  made->topics = std::move(topics);
  const Publication* drafted = previous.get();
  return putOut(std::move(made), std::move(previous), drafted);
}

std::shared_ptr<const Publication> Publications::publishAs(Harvest harvest, const Harvest* before) {
  std::lock_guard lock(publishing_);
  std::shared_ptr<const Publication> previous = current_.load();
  if (previous && previous->id == harvest.id) return nullptr;
  auto made = std::make_shared<Publication>();
  // Subscribers are told of each publication once, by sequence: it never
  // goes back here, even when this process published alone for a while.
  sequence_ = std::max(sequence_ + 1, harvest.sequence);
  made->sequence = sequence_;
  made->id = std::move(harvest.id);
  made->previousId = std::move(harvest.previousId);
  made->publishedAt = harvest.publishedAt;
  made->publishedSince = clock_->steadyNow();
  trending_.record(made->publishedAt, harvest.topics);
  made->scorePerHour = std::move(harvest.scorePerHour);
  made->scorePerHour.resize(harvest.topics.size());
  made->topics = std::move(harvest.topics);

  // What the parts compare with: the publication this one follows, as it was
  // where it was made. Only its topics, rates, ids and time: no documents.
  const Publication* drafted = previous.get();
  Publication followed;
  if ((!previous || previous->id != made->previousId) && before != nullptr &&
      before->id == made->previousId && !made->previousId.empty()) {
    followed.id = before->id;
    followed.previousId = before->previousId;
    followed.sequence = previous ? previous->sequence : 0;
    followed.publishedAt = before->publishedAt;
    followed.topics = before->topics;
    followed.scorePerHour = before->scorePerHour;
    followed.scorePerHour.resize(followed.topics.size());
    drafted = &followed;
  }
  return putOut(std::move(made), std::move(previous), drafted);
}

std::shared_ptr<const Publication> Publications::putOut(std::shared_ptr<Publication> made,
                                                        std::shared_ptr<const Publication> previous,
                                                        const Publication* drafted) {
  PublicationDraft draft(*made, drafted);
  made->list = draft.entity(toJSON(&made->topics), "application/json");
  made->documents.reserve(makers_.size());
  for (const auto& make : makers_) {
    std::shared_ptr<const void> document;
    try {
      document = make(draft);
    } catch (const std::exception& e) {
      log::error("making a publication's document failed: {}", e.what());
    }
    made->documents.push_back(std::move(document));
  }

  // Until the first publication every answer says there is none: the plain
  // bytes are worth more than a wait for their compressed forms.
  std::size_t bytes = 0;
  for (const auto& entity : made->entities) bytes += entity->bytes().size();
  const bool compressFirst = previous || bytes < kCompressLaterFrom;
  if (compressFirst) compressAll(made->entities);

  std::shared_ptr<const Publication> published = std::move(made);
  current_.store(published);
  for (const Listener& listener : listeners_) {
    try {
      listener(*published, previous.get());
    } catch (const std::exception& e) {
      log::error("publication listener failed: {}", e.what());
    }
  }
  if (!compressFirst) compressAll(published->entities);
  return published;
}

void compressAll(const std::vector<std::shared_ptr<const http::PublishedEntity>>& entities) {
  // The documents are independent, and a cycle's end waits for the slowest:
  // one thread each, as far as there are CPUs for them.
  const std::size_t threads = std::min<std::size_t>(entities.size(), platform::sys::usableCpus());
  const auto compressFrom = [&](std::size_t first) {
    for (std::size_t i = first; i < entities.size(); i += threads) {
      try {
        entities[i]->compress();
      } catch (const std::exception& e) {
        log::error("compressing a published document failed: {}", e.what());
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(compressFrom, t);
  compressFrom(0);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace dealfeed
