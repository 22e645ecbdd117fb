#pragma once
// What the details answer takes from a topic detail document, and what the
// details handler shares between requests.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/app.hpp"
#include "model/model.hpp"
#include "pkg/utils/single_flight.hpp"
#include "platform/client/client.hpp"
#include "platform/http/message.hpp"
#include "platform/json/tree.hpp"
#include "platform/sys/clock.hpp"
#include "publication/publication.hpp"

namespace dealfeed {

// The longest first post answered whole, in bytes.
inline constexpr std::size_t kExcerptBytes = 200;

// The "description" text of the "topic" object, or the empty text.
std::string extractDescription(const platform::json::Map& data);

// The excerpt of the "body" text of the first element of "posts" when that
// element is an object, or the empty text. Later elements are never looked at.
std::string extractFirstPost(const platform::json::Map& data);

// `text` itself up to kExcerptBytes, else its beginning followed by "...":
// cut after the last whole character that fits when `text` is well-formed
// UTF-8, at exactly kExcerptBytes when it is not.
std::string excerpt(std::string_view text);

// What an answer takes from one fetched detail document.
struct DetailDocument {
  std::string description;
  std::string firstPost;
};

// The details handler's shared state: at most one upstream fetch per topic
// under way, whose outcome every request that came meanwhile is answered
// with, and, when a cache time is set, the documents fetched lately, reused
// for that long.
class DetailFetches final : public TopicDetailsSource {
 public:
  struct Inputs {
    platform::client::Fetcher& upstream;
    std::string forumAPIURL{};             // no "/" after the host or port
    std::chrono::seconds cacheSeconds{0};  // DETAILS_CACHE_SECONDS; 0: every answer fetched
    const platform::sys::Clock* clock = &platform::sys::Clock::system();
    // DETAILS_CACHE_BYTES: the most the documents and answers kept may hold.
    std::size_t cacheBytes = std::size_t{64} << 20;
    // At each of its publications the expired entries are dropped; none:
    // only the byte cap and a request for the same topic drop them.
    Publications* publications = nullptr;
  };
  explicit DetailFetches(Inputs inputs);

  // Answers a request for `topic`, the listed topic as held in the
  // publication the request found it in.
  void serve(platform::http::Responder w, std::shared_ptr<const Topic> topic) override;

  // Fetches under way now, and the requests that wait for the one of topic `id`.
  std::size_t underWay() const { return flights_.size(); }
  std::size_t waiting(std::uint64_t id) const { return flights_.waiters(id); }

  // Topics kept now, and the bytes they hold as counted against cacheBytes.
  std::size_t cachedTopics() const;
  std::size_t cachedBytes() const;

  // The cache is split by topic id into this many parts, each with its own
  // lock and an equal share of cacheBytes, from which it drops the topic
  // used least recently.
  static constexpr std::size_t kCacheShards = 16;

 private:
  struct Waiter {
    platform::http::Responder w;
    std::shared_ptr<const Topic> topic;
  };
  // A document and the last answer made of it, sent again to requests that
  // found the same listed topic. The topic is held weakly: an entry must not
  // keep a list that has been replaced, its bodies and memory files, alive.
  struct Cached {
    std::shared_ptr<const DetailDocument> document;
    std::chrono::steady_clock::time_point fetchedAt;
    std::weak_ptr<const Topic> topic;
    std::shared_ptr<const std::string> answer;
    std::size_t bytes = 0;                    // of the entry, counted in its shard's
    std::list<std::uint64_t>::iterator used;  // its place in the shard's order of use
  };
  struct alignas(64) CacheShard {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, Cached> entries;
    std::list<std::uint64_t> used;  // ids, the most recently used first
    std::size_t bytes = 0;          // of every entry
  };

  void finish(std::uint64_t id, const platform::client::Result& result);
  std::shared_ptr<const std::string> cached(const std::shared_ptr<const Topic>& topic);
  void remember(std::uint64_t id, std::shared_ptr<const DetailDocument> document);
  void sweep();
  // Each shard's part of cacheBytes.
  std::size_t share() const { return inputs_.cacheBytes / kCacheShards; }
  // With the shard's lock held.
  static void drop(CacheShard& shard, std::unordered_map<std::uint64_t, Cached>::iterator entry);
  void fit(CacheShard& shard) const;
  static std::size_t entryBytes(const DetailDocument& document, const std::string* answer);
  std::string urlOf(std::uint64_t id) const;
  void send(platform::http::Responder w, unsigned status,
            std::shared_ptr<const std::string> body) const;

  Inputs inputs_;
  utils::SingleFlight<std::uint64_t, Waiter> flights_;
  std::array<CacheShard, kCacheShards> cache_;
};

}  // namespace dealfeed
