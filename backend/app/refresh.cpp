#include <malloc.h>

#include <exception>
#include <random>
#include <unordered_set>

#include "app/app.hpp"
#include "platform/log/log.hpp"

namespace dealfeed {

namespace log = platform::log;

namespace {

constexpr std::int64_t kForum = 9;
constexpr std::int64_t kFirstPage = 1;
constexpr std::int64_t kLastPage = 6;  // not requested: pages 1 to 5

// The followers of a shared harvest make their publication from the list's
// JSON, which does not keep everything (bytes that are not UTF-8 come back
// as U+FFFD): the harvester publishes what they will read, so that every
// replica makes the same documents.
std::vector<Topic> asReadBack(std::vector<Topic> topics) {
  TopicsResponse read;
  if (decodeJSON("{\"topics\":" + toJSON(&topics) + "}", read)) return topics;
  return std::move(read.Topics);
}

}  // namespace

void App::refreshTopics() {
  for (;;) {
    CurrentTopics.cycleBegins();
    try {
      if (inputs_.turn == nullptr || inputs_.turn->harvestsNow()) refreshOnce();
    } catch (const std::exception& e) {
      // Whatever went wrong costs this cycle only; the next one runs as usual.
      log::error("refresh cycle failed: {}", e.what());
      report(CycleOutcome::Failed);
    }
    // What a flood of connections or a large cycle freed would otherwise stay
    // in malloc's arenas for good: give it back while the service pauses.
    malloc_trim(0);
    const std::chrono::seconds pause = drawPause();
    CurrentTopics.pauseBegins(pause);
    inputs_.clock->sleep(pause);
  }
}

void App::refreshOnce() {
  log::info("Refreshing topics");
  std::vector<Topic> topics = getDeals(kForum, kFirstPage, kLastPage);
  // Nothing harvested: keep serving the last list, and keep its rules.
  if (topics.empty()) return report(CycleOutcome::Empty);
  topics = deduplicateTopics(topics);
  updateScores(topics);
  log::info("Refreshing redirects");
  Redirects = getRedirects();
  std::vector<Topic> cleaned = std::move(stripRedirects(topics));
  if (inputs_.turn != nullptr) cleaned = asReadBack(std::move(cleaned));
  const auto published = CurrentTopics.publish(std::move(cleaned));
  report(CycleOutcome::Published);
  if (inputs_.turn != nullptr) inputs_.turn->harvested(*published);
}

void App::report(CycleOutcome outcome) {
  if (inputs_.observer != nullptr) inputs_.observer->cycleEnded(outcome);
}

void App::count(RefreshObserver::Page outcome) {
  if (inputs_.observer != nullptr) inputs_.observer->pageRead(outcome);
}

void App::count(RefreshObserver::Rule event) {
  if (inputs_.observer != nullptr) inputs_.observer->ruleCounted(event);
}

std::string_view nameOf(CycleOutcome outcome) {
  switch (outcome) {
    case CycleOutcome::Published:
      return "published";
    case CycleOutcome::Empty:
      return "empty";
    case CycleOutcome::Failed:
      return "failed";
  }
  return "unknown";
}

std::vector<Topic> deduplicateTopics(const std::vector<Topic>& topics) {
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(topics.size());
  std::vector<Topic> unique;
  unique.reserve(topics.size());
  for (const Topic& topic : topics) {
    if (!seen.insert(topic.TopicID).second) {
      log::debug("Removing duplicate topic: {}", topic.TopicID);
      continue;
    }
    unique.push_back(topic);
  }
  return unique;
}

void updateScores(std::vector<Topic>& t) {
  for (Topic& topic : t) {
    // Unsigned arithmetic wraps where a signed overflow would be undefined;
    // converting back is two's complement since C++20.
    topic.Score = static_cast<std::int64_t>(static_cast<std::uint64_t>(topic.Votes.Up) -
                                            static_cast<std::uint64_t>(topic.Votes.Down));
  }
}

std::chrono::seconds drawPause() {
  // Seeded from the system's entropy, so the pauses differ from run to run.
  thread_local std::mt19937 random{std::random_device{}()};
  return std::chrono::seconds(60 + std::uniform_int_distribution<int>(0, 30)(random));
}

}  // namespace dealfeed
