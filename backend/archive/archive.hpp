#pragma once
// The service's memory: every published topic kept in a database (SQLite or
// PostgreSQL), its values over time, when it left the list; rows past
// HISTORY_DAYS deleted; /archive/topics and /archive/topics/{id} answered
// from it. Writes and queries run on threads of the archive's own, each with
// its own connection, so that neither the refresh thread nor an event loop
// ever waits for the store.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/cors.hpp"
#include "platform/http/message.hpp"
#include "platform/http/mux.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/store/database.hpp"
#include "platform/sys/clock.hpp"
#include "publication/publication.hpp"

namespace dealfeed {

class Archive {
 public:
  struct Inputs {
    Publications& publications;
    platform::store::Address address;  // from DATABASE_URL
    int historyDays = 90;              // HISTORY_DAYS, 1..3650
    const platform::sys::Clock* clock = &platform::sys::Clock::system();
    platform::metrics::Registry* metrics = nullptr;  // its series, when given
    // Publications waiting for the store, past which the oldest is dropped.
    std::size_t maxQueued = 16;
    // The pause before the first retry of a failed write, doubled at each
    // failure up to the longest.
    std::chrono::milliseconds firstRetry{std::chrono::seconds(1)};
    std::chrono::milliseconds longestRetry{std::chrono::seconds(60)};
    // Queries waiting for a reader, past which a request gets 503.
    std::size_t maxWaitingQueries = 64;
  };

  // Opens the store, brings its schema up to date and gives the publications
  // the trend samples kept, so that score_per_hour is right from the first
  // publication. Throws platform::store::StoreError on any failure.
  explicit Archive(Inputs inputs);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // GET /archive/topics and /archive/topics/{id}, cross-origin reads as `cors` allows.
  void registerOn(platform::http::ServeMux& mux, const platform::http::CorsPolicy& cors);

  // Waits until every publication queued so far is written or dropped;
  // false when `timeout` passed first.
  bool drain(std::chrono::milliseconds timeout);

  // Rows older than this many days are deleted.
  static constexpr int kMinHistoryDays = 1, kMaxHistoryDays = 3650;
  // How often at most retention runs, and how many rows a statement deletes.
  static constexpr std::chrono::minutes kRetentionEvery{5};
  static constexpr std::size_t kRetentionBatch = 1000;

 private:
  // What the publications' listener reaches, which may outlive the archive.
  struct Queue;
  class Readers;

  void writeLoop();
  // One try at writing `publication`, reconnecting first when needed.
  bool tryWrite(const Publication& publication);
  // Retention's batches while nothing waits to be written; false when it
  // stopped early for a publication, a failure or a stop.
  bool retain();
  // A pause the writer takes, cut short by a stop; false when stopping.
  bool pause(std::chrono::milliseconds length);
  void serve(platform::http::Request& r, platform::http::Responder w);

  Inputs inputs_;
  std::shared_ptr<Queue> queue_;
  std::unique_ptr<platform::store::Database> writer_;                   // the writer thread's alone
  bool faulty_ = false;                                                 // the writer thread's alone
  std::optional<std::chrono::steady_clock::time_point> lastRetention_;  // the same
  std::unique_ptr<Readers> readers_;
  std::thread writerThread_;
};

// With no store configured: both archive paths answer 404 {"error":"the archive is off"}.
void serveArchiveOff(platform::http::ServeMux& mux, const platform::http::CorsPolicy& cors);

}  // namespace dealfeed
