#pragma once
// A publication: one harvest's topics and every document the surfaces answer
// with, made whole before anyone sees it, swapped in one step, and never
// changed afterwards. Every surface answers from the one it holds, so once
// any of them shows a publication, none shows an older one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "pkg/utils/snapshot.hpp"
#include "platform/http/entity.hpp"
#include "platform/http/message.hpp"
#include "platform/sys/clock.hpp"
#include "publication/trending.hpp"

namespace dealfeed {

// Names one kind of document that a part makes from every publication.
template <class T>
class DocumentKey {
 public:
  DocumentKey() = default;

 private:
  friend class Publications;
  friend struct Publication;
  explicit DocumentKey(std::size_t index) : index_(index) {}
  std::size_t index_ = static_cast<std::size_t>(-1);
};

struct Publication {
  std::string id;          // "<instance>-<sequence>" of the process that harvested it
  std::string previousId;  // empty at the first
  // This process's order: 1 for the first, more for each after it. A
  // publication taken from another process keeps that one's sequence, or
  // one more than this process's last when that is later.
  std::uint64_t sequence = 0;
  std::vector<Topic> topics;
  std::vector<double> scorePerHour;  // one per topic, in the same order
  std::chrono::system_clock::time_point publishedAt;
  // The same moment on the monotonic clock: ages are measured from it.
  std::chrono::steady_clock::time_point publishedSince;
  // The list answer's document.
  std::shared_ptr<const platform::http::PublishedEntity> list;

  // The document of `key` made for this publication; null when its making
  // failed (logged) or the key is not this process's.
  template <class T>
  const T* document(DocumentKey<T> key) const {
    if (key.index_ >= documents.size()) return nullptr;
    return static_cast<const T*>(documents[key.index_].get());
  }
  // The same, sharing this publication's lifetime.
  template <class T>
  std::shared_ptr<const T> share(DocumentKey<T> key,
                                 std::shared_ptr<const Publication> self) const {
    const T* found = document(key);
    if (found == nullptr) return nullptr;
    return std::shared_ptr<const T>(std::move(self), found);
  }

  // By key index; what each part made.
  std::vector<std::shared_ptr<const void>> documents;
  // Every entity made for this publication, the list's included: all get
  // their compressed forms at once.
  std::vector<std::shared_ptr<const platform::http::PublishedEntity>> entities;
};

// What a part's maker sees of the publication being made: everything made
// before it, and the publication it replaces.
class PublicationDraft {
 public:
  const Publication& current() const { return *current_; }
  const Publication* previous() const { return previous_; }
  // An entity of this publication, compressed with the others.
  std::shared_ptr<const platform::http::PublishedEntity> entity(std::string bytes,
                                                                std::string contentType);

 private:
  friend class Publications;
  PublicationDraft(Publication& current, const Publication* previous)
      : current_(&current), previous_(previous) {}
  Publication* current_;
  const Publication* previous_;
};

// What another process published: all it takes to make the same
// publication here, with the same id, the same bytes and entity tags.
struct Harvest {
  std::string id;
  std::string previousId;
  std::uint64_t sequence = 0;
  std::chrono::system_clock::time_point publishedAt;
  std::vector<Topic> topics;
  std::vector<double> scorePerHour;  // one per topic
};

// The one writer of publications and their readers' source.
class Publications {
 public:
  struct Options {
    const platform::sys::Clock* clock = &platform::sys::Clock::system();
    std::string instance{};  // names this process's publications; empty: drawn at start
  };
  explicit Publications(Options options);
  Publications() : Publications(Options{}) {}
  Publications(const Publications&) = delete;
  Publications& operator=(const Publications&) = delete;

  // The latest publication; null before the first.
  std::shared_ptr<const Publication> load() const { return current_.load(); }
  const std::string& instance() const { return instance_; }

  template <class T>
  using Maker = std::function<std::shared_ptr<const T>(PublicationDraft&)>;
  // A document every publication carries from now on, made from its draft in
  // the order added. Only before the first publication.
  template <class T>
  DocumentKey<T> addDocument(Maker<T> make) {
    makers_.push_back([make = std::move(make)](PublicationDraft& draft) {
      return std::shared_ptr<const void>(make(draft));
    });
    return DocumentKey<T>(makers_.size() - 1);
  }

  // Called on the publishing thread once a publication is out (the events
  // sent to subscribers), with the one it replaced (null at the first). Only
  // before the first publication.
  using Listener = std::function<void(const Publication& current, const Publication* previous)>;
  void onPublished(Listener listener);

  // Makes the publication of `topics` whole (rates, the list's document, every
  // part's), then swaps it in and tells the listeners. A large first one goes
  // out before its compressed forms, which follow at once; every later one has
  // them from the start, so that a cache never keeps a plain answer where a
  // compressed one belongs. A part that fails is logged; the rest still runs.
  std::shared_ptr<const Publication> publish(std::vector<Topic> topics);
  // The same for a publication another process made: its id, previous id,
  // time and rates as they are (its scores recorded, so that this process's
  // rates go on from the same samples should it harvest next). The parts
  // make their documents from it with `before` as the previous publication
  // when the current one is not the one it follows (one missed, or none
  // yet), so that the change is the same as where it was made. Null when it
  // is the current one already.
  std::shared_ptr<const Publication> publishAs(Harvest harvest, const Harvest* before = nullptr);

  // Score samples kept from before a restart, so that score_per_hour is
  // right from the first publication. Only before the first publication.
  struct TrendSample {
    std::uint64_t topicID;
    std::chrono::system_clock::time_point at;
    std::int64_t score;
  };
  void restoreTrend(const std::vector<TrendSample>& samples) {
    for (const TrendSample& s : samples) trending_.restore(s.topicID, s.at, s.score);
  }

  // How long the current publication stays the latest: the refresh task marks
  // a cycle under way, then the pause after it.
  void cycleBegins();
  void pauseBegins(std::chrono::seconds pause);
  // Cache-Control of the published documents: fresh until the current pause
  // ends, when the next cycle may publish anew. A value that lives for the process.
  platform::http::Borrowed cacheControl() const;

  const platform::sys::Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<const Publication> putOut(std::shared_ptr<Publication> made,
                                            std::shared_ptr<const Publication> previous,
                                            const Publication* drafted);

  const platform::sys::Clock* clock_;
  std::string instance_;
  // One publication at a time: a follower's thread and the refresh task may
  // both publish while this process changes its role.
  std::mutex publishing_;
  std::uint64_t sequence_ = 0;  // under publishing_
  TrendingTracker trending_;    // under publishing_
  std::vector<std::function<std::shared_ptr<const void>(PublicationDraft&)>> makers_;
  std::vector<Listener> listeners_;
  utils::Snapshot<Publication> current_;
  // When the current pause ends, in nanoseconds of the steady clock's epoch;
  // 0 while a cycle runs.
  std::atomic<std::int64_t> pauseEndsAt_{0};
};

// Compresses every entity of `entities`, several at once where CPUs allow.
void compressAll(
    const std::vector<std::shared_ptr<const platform::http::PublishedEntity>>& entities);

}  // namespace dealfeed
