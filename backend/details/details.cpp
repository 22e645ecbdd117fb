// GET /api/v1/topics/{id}: a listed topic with its description and the
// beginning of its first post, fetched from the forum API at request time;
// requests that overlap share one fetch.

#include "details/details.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/respond.hpp"
#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace dealfeed {

namespace client = platform::client;
namespace json = platform::json;
namespace log = platform::log;

namespace {

using std::chrono::steady_clock;

// The error answers never change: one copy of each serves every request.
struct ErrorBodies {
  std::shared_ptr<const std::string> fetchFailed = errorBody("Failed to fetch details");
  std::shared_ptr<const std::string> readFailed = errorBody("Failed to read response");
  std::shared_ptr<const std::string> parseFailed = errorBody("Failed to parse response");
};
const ErrorBodies& errors() {
  static const ErrorBodies bodies;
  return bodies;
}

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string unexpectedStatus(const client::Result& result) {
  std::string text = "unexpected status " + std::to_string(result.status);
  if (!result.reason.empty()) text += " " + result.reason;
  return text;
}

// The document a fetch brought, or null with `failure` set to the error
// body; a failure's warning is logged here, once for the fetch.
std::shared_ptr<const DetailDocument> documentOf(const client::Result& result, std::string_view url,
                                                 std::shared_ptr<const std::string>& failure) {
  using Kind = client::Result::Kind;
  if (result.kind == Kind::NoAnswer) {
    log::warn("error fetching topic details: {}\n", log::escapeControls(result.error));
    failure = errors().fetchFailed;
    return nullptr;
  }
  // An error status is a failed fetch, whatever its body says.
  if (result.status < 200 || result.status > 299) {
    log::warn("error fetching topic details: GET {}: {}\n", log::escapeControls(url),
              log::escapeControls(unexpectedStatus(result)));
    failure = errors().fetchFailed;
    return nullptr;
  }
  if (result.kind == Kind::Incomplete) {
    log::warn("could not read response body: {}\n", log::escapeControls(result.error));
    failure = errors().readFailed;
    return nullptr;
  }
  json::Map data;
  if (auto error = json::decodeMap(result.body, data)) {
    log::warn("could not unmarshal response body: {}", log::escapeControls(*error));
    failure = errors().parseFailed;
    return nullptr;
  }
  return std::make_shared<const DetailDocument>(
      DetailDocument{extractDescription(data), extractFirstPost(data)});
}

// `kept`: the answer stays in the cache, where the room the encoder grew
// into beyond its bytes would count against the cap.
std::shared_ptr<const std::string> encodeDetails(const Topic& topic, const DetailDocument& document,
                                                 bool kept = false) {
  std::string answer = toJSON(TopicDetails{topic, document.description, document.firstPost});
  if (kept) answer.shrink_to_fit();
  return std::make_shared<const std::string>(std::move(answer));
}

// What a text holds beyond its own object: nothing while it fits inside.
std::size_t heapBytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

}  // namespace

// What an entry holds: its map node (with the next pointer and a bucket),
// its list node, the document and the answer with the blocks that count
// their owners, and their texts.
std::size_t DetailFetches::entryBytes(const DetailDocument& document, const std::string* answer) {
  constexpr std::size_t kNodes = sizeof(std::pair<const std::uint64_t, Cached>) +
                                 2 * sizeof(void*) + sizeof(std::uint64_t) + 2 * sizeof(void*);
  constexpr std::size_t kOwners = 2 * sizeof(int) + sizeof(void*);
  std::size_t bytes = kNodes + kOwners + sizeof(DetailDocument) + heapBytes(document.description) +
                      heapBytes(document.firstPost);
  if (answer != nullptr) bytes += kOwners + sizeof(std::string) + heapBytes(*answer);
  return bytes;
}

DetailFetches::DetailFetches(Inputs inputs) : inputs_(std::move(inputs)) {
  // Ids that left the list are never asked for again: their entries go at
  // the first publication after their time.
  if (inputs_.publications != nullptr && inputs_.cacheSeconds.count() > 0) {
    inputs_.publications->onPublished([this](const Publication&, const Publication*) { sweep(); });
  }
}

std::size_t DetailFetches::cachedTopics() const {
  std::size_t topics = 0;
  for (const CacheShard& shard : cache_) {
    std::lock_guard lock(shard.mutex);
    topics += shard.entries.size();
  }
  return topics;
}

std::size_t DetailFetches::cachedBytes() const {
  std::size_t bytes = 0;
  for (const CacheShard& shard : cache_) {
    std::lock_guard lock(shard.mutex);
    bytes += shard.bytes;
  }
  return bytes;
}

void DetailFetches::drop(CacheShard& shard,
                         std::unordered_map<std::uint64_t, Cached>::iterator entry) {
  shard.bytes -= entry->second.bytes;
  shard.used.erase(entry->second.used);
  shard.entries.erase(entry);
}

void DetailFetches::fit(CacheShard& shard) const {
  while (shard.bytes > share() && !shard.used.empty()) {
    drop(shard, shard.entries.find(shard.used.back()));
  }
}

void DetailFetches::sweep() {
  const auto now = inputs_.clock->steadyNow();
  for (CacheShard& shard : cache_) {
    std::lock_guard lock(shard.mutex);
    for (auto entry = shard.entries.begin(); entry != shard.entries.end();) {
      const auto next = std::next(entry);
      if (now - entry->second.fetchedAt >= inputs_.cacheSeconds) drop(shard, entry);
      entry = next;
    }
  }
}

std::string DetailFetches::urlOf(std::uint64_t id) const {
  return inputs_.forumAPIURL + "/api/topics/" + std::to_string(id);
}

// Every details answer says how long it may be reused: a document only for
// as long as the service itself reuses it, a failure not at all.
void DetailFetches::send(http::Responder w, unsigned status,
                         std::shared_ptr<const std::string> body) const {
  http::Response response;
  if (status == 200 && inputs_.cacheSeconds.count() > 0) {
    response.setHeader("Cache-Control",
                       "public, max-age=" + std::to_string(inputs_.cacheSeconds.count()));
  } else {
    response.setHeader("Cache-Control", "no-cache");
  }
  respondWithJSON(std::move(w), status, std::move(body), std::move(response));
}

void DetailFetches::serve(http::Responder w, std::shared_ptr<const Topic> topic) {
  if (inputs_.cacheSeconds.count() > 0) {
    if (auto answer = cached(topic)) return send(std::move(w), 200, answer);
  }
  // Only listed ids come here, so at most one fetch per listed topic is under
  // way; a request that comes meanwhile waits for that fetch's outcome.
  const std::uint64_t id = topic->TopicID;
  if (!flights_.join(id, Waiter{std::move(w), std::move(topic)})) return;
  try {
    // The handler returns at once; the answers leave from the client's thread.
    inputs_.upstream.get(urlOf(id), [this, id](client::Result result) { finish(id, result); });
  } catch (...) {
    flights_.end(id);  // its waiters, dropped, answer 500
    throw;
  }
}

void DetailFetches::finish(std::uint64_t id, const client::Result& result) {
  std::shared_ptr<const std::string> failure;
  std::shared_ptr<const DetailDocument> document;
  try {
    document = documentOf(result, urlOf(id), failure);
    // Stored before the fetch ends, so that no request finds neither.
    if (document && inputs_.cacheSeconds.count() > 0) remember(id, document);
  } catch (...) {
    flights_.end(id);
    throw;
  }
  std::vector<Waiter> waiters = flights_.end(id);
  if (!document) {
    for (Waiter& waiter : waiters) send(std::move(waiter.w), 500, failure);
    return;
  }
  // Requests that found the same listed topic share one encoding; only
  // those around a publication found another.
  const Topic* encodedFor = nullptr;
  std::shared_ptr<const std::string> answer;
  for (Waiter& waiter : waiters) {
    if (waiter.topic.get() != encodedFor) {
      answer = encodeDetails(*waiter.topic, *document);
      encodedFor = waiter.topic.get();
    }
    send(std::move(waiter.w), 200, answer);
  }
}

std::shared_ptr<const std::string> DetailFetches::cached(
    const std::shared_ptr<const Topic>& topic) {
  const auto now = inputs_.clock->steadyNow();
  CacheShard& shard = cache_[topic->TopicID % kCacheShards];
  std::shared_ptr<const DetailDocument> document;
  {
    std::lock_guard lock(shard.mutex);
    auto entry = shard.entries.find(topic->TopicID);
    if (entry == shard.entries.end()) return nullptr;
    if (now - entry->second.fetchedAt >= inputs_.cacheSeconds) {
      drop(shard, entry);
      return nullptr;
    }
    shard.used.splice(shard.used.begin(), shard.used, entry->second.used);
    // A live snapshot's topics have addresses of their own, so an equal
    // address is the same listed topic.
    if (entry->second.answer && entry->second.topic.lock() == topic) return entry->second.answer;
    document = entry->second.document;
  }
  auto answer = encodeDetails(*topic, *document, true);
  const std::size_t bytes = entryBytes(*document, answer.get());
  std::lock_guard lock(shard.mutex);
  auto entry = shard.entries.find(topic->TopicID);
  // An answer that would not fit beside its document is made anew each time.
  if (entry != shard.entries.end() && entry->second.document == document && bytes <= share()) {
    shard.bytes += bytes - entry->second.bytes;
    entry->second.bytes = bytes;
    entry->second.topic = topic;
    entry->second.answer = answer;
    fit(shard);  // the entry is the most recently used: the others go first
  }
  return answer;
}

void DetailFetches::remember(std::uint64_t id, std::shared_ptr<const DetailDocument> document) {
  const auto now = inputs_.clock->steadyNow();
  const std::size_t bytes = entryBytes(*document, nullptr);
  CacheShard& shard = cache_[id % kCacheShards];
  std::lock_guard lock(shard.mutex);
  if (auto old = shard.entries.find(id); old != shard.entries.end()) drop(shard, old);
  if (bytes > share()) return;  // it would push out everything else and still not fit
  shard.used.push_front(id);
  try {
    shard.entries.emplace(id,
                          Cached{std::move(document), now, {}, nullptr, bytes, shard.used.begin()});
  } catch (...) {
    shard.used.pop_front();
    throw;
  }
  shard.bytes += bytes;
  fit(shard);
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
  if (platform::text::isValidUtf8(text)) {
    // Back off over the bytes of the character that byte `cut` continues.
    while (cut > 0 && isContinuationByte(text[cut])) --cut;
  }
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace dealfeed
