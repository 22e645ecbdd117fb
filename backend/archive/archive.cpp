// The archive's threads: one writer that takes publications from a bounded
// queue, retries through faults and runs retention between writes, and a
// few readers that answer the archive's requests from their own connections.

#include "archive/archive.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "app/respond.hpp"
#include "archive/query.hpp"
#include "archive/storage.hpp"
#include "platform/http/negotiate.hpp"
#include "platform/log/log.hpp"
#include "platform/sys/cpus.hpp"

namespace dealfeed {
namespace {

namespace http = platform::http;
namespace log = platform::log;
namespace store = platform::store;
using platform::metrics::Counter;
using platform::metrics::Gauge;
using platform::metrics::Histogram;
using platform::metrics::Registry;

constexpr std::string_view kListPath = "/archive/topics";
// serve() cuts this many characters off a path that is not kListPath, so it must stay the very
// prefix given to the mux.
constexpr std::string_view kTopicPrefix = "/archive/topics/";
// Between retention's statements, so that a long catch-up leaves the store
// to other connections now and then.
constexpr std::chrono::milliseconds kRetentionPause{20};
// Each reader keeps a connection of its own, so this also bounds the readers' connections: 2
// usable CPUs give 2, 16 give 4.
constexpr unsigned kMaxReaders = 4;
// A failed store is retried by the writer within seconds.
constexpr http::Literal kRetryAfter = "5";

const std::vector<double> kWriteBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                           0.1,   0.25,   0.5,   1,    2.5,   10};

// `retryLater` goes with the 503s of a stopping, failing or busy archive; the 404s leave it out,
// as waiting is no remedy for a wrong id.
void sendError(http::Responder w, unsigned status, std::shared_ptr<const std::string> body,
               bool retryLater = false) {
  http::Response response;
  // A miss or a failure may be gone a moment later: never reused.
  if (status != 400) response.setHeader("Cache-Control", "no-cache");
  if (retryLater) response.setHeader("Retry-After", kRetryAfter);
  respondWithJSON(std::move(w), status, std::move(body), std::move(response));
}

std::optional<std::uint64_t> topicIdOf(std::string_view text) {
  std::uint64_t id = 0;
  // from_chars takes no sign or blank for an unsigned type and reports a value past 64 bits as an
  // error. "12a" stops before the "a", so `end` falls short of the text's end; "0" alone passes.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Only the decimal text of an id: "0123" names no topic.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

// `mutex` guards the deque, both counts and the two plain flags. `bound` and the metric pointers
// are set before any thread starts and stay as they are, so they are read without it.
struct Archive::Queue {
  std::mutex mutex;
  // Shared by three kinds of waiter: the writer wanting work, pause() watching for a stop and
  // drain() watching `finished`. Hence notify_all: notify_one could wake the wrong one.
  std::condition_variable changed;
  std::deque<std::shared_ptr<const Publication>> waiting;
  // While the archive runs, queued - finished is what waits plus the one publication the writer
  // may hold.
  std::uint64_t queued = 0;    // publications ever queued
  std::uint64_t finished = 0;  // of those, written or dropped
  bool dropping = false;       // a run of drops under way, logged once
  bool stopping = false;
  std::size_t bound = 1;
  // The writer has told of a fault that still lasts.
  std::atomic<bool> storeDown{false};

  // The pointers below lead into this registry or the one given, which must then live as long as
  // they are used.
  std::unique_ptr<Registry> ownRegistry;  // when the inputs gave none
  Gauge* up = nullptr;
  Gauge* waitingGauge = nullptr;
  Counter* writesOk = nullptr;
  Counter* writesFailed = nullptr;
  Counter* dropped = nullptr;
  Counter* deleted = nullptr;
  Counter* queriesFailed = nullptr;
  Counter* queriesRefused = nullptr;
  Histogram* writeSeconds = nullptr;

  // Never waits for the store. With a bound of 16 and 16 waiting, a 17th publication pushes out
  // the first, so the newest is kept.
  void add(std::shared_ptr<const Publication> publication) {
    bool dropsBegin = false;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      waiting.push_back(std::move(publication));
      ++queued;
      while (waiting.size() > bound) {
        waiting.pop_front();
        // A drop counts as finished too, or drain() would wait for a publication that no one will
        // write.
        ++finished;
        dropped->add();
        dropsBegin = dropsBegin || !dropping;
        dropping = true;
      }
      waitingGauge->set(static_cast<double>(waiting.size()));
    }
    changed.notify_all();
    // Logged with the lock released, so that a slow log does not hold up the writer.
    if (dropsBegin) {
      log::warn("store behind: the oldest publications waiting are dropped (at most {} wait)",
                bound);
    }
  }
};

// Queries on threads of their own, each with its own connection, made when
// first needed and again after the server went away.
class Archive::Readers {
 public:
  using Answer = std::function<void(store::Database&, http::Responder&)>;

  Readers(store::Address address, std::size_t threads, std::size_t bound, Queue& queue)
      : address_(std::move(address)), bound_(bound), queue_(queue) {
    // Started in the constructor's body, when the members run() uses are all built.
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  // Waits for the queries under way; jobs still queued are answered 503 by run() before its thread
  // ends.
  ~Readers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // False when too many wait already.
  bool submit(Answer answer, http::Responder& w) {
    {
      std::lock_guard lock(mutex_);
      // On false `w` has not been moved from: the caller still holds it and has to answer.
      if (stopping_ || jobs_.size() >= bound_) return false;
      jobs_.push_back({std::move(answer), std::move(w)});
    }
    // One is enough: a job needs one reader, and any of them can take it.
    wake_.notify_one();
    return true;
  }

 private:
  struct Job {
    Answer answer;
    http::Responder w;
  };

  // `db` is local to the thread, and queries run with the lock released, so one slow query holds
  // up neither submit() nor the other readers.
  void run() {
    std::unique_ptr<store::Database> db;
    for (;;) {
      std::optional<Job> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Reached with an empty queue only on a stop. Testing the queue and not `stopping_` lets
        // the jobs left over get their answer first.
        if (jobs_.empty()) return;
        job.emplace(std::move(jobs_.front()));
        jobs_.pop_front();
      }
      if (stopping()) {
        static const auto stopped = errorBody("the archive is stopping");
        sendError(std::move(job->w), 503, stopped, true);
        continue;
      }
      // A connection kept from before may have lost its server meanwhile (a
      // restart): a query that fails on one is tried once more on a new one.
      for (bool kept = db != nullptr;; kept = false) {
        try {
          // Opened inside the try, so a store that cannot be reached ends in the same 503 as a
          // failed query.
          if (!db) db = store::open(address_);
          job->answer(*db, job->w);
          // Ends the run of failures: the next one may be warned of again.
          failing_ = false;
        } catch (const std::exception& e) {
          // A query can fail on a connection that still works; that one is kept and the query is
          // not repeated.
          const bool lost = db && !db->healthy();
          if (lost) db.reset();
          // `continue` sets `kept` to false, so a second loss goes on to the 503: two tries at
          // most.
          if (lost && kept) continue;
          queue_.queriesFailed->add();
          // A fault the writer has told of is not told again; another, once a run.
          if (!failing_.exchange(true) && !queue_.storeDown) {
            log::warn("archive query failed: {}", e.what());
          } else {
            // A run that began while the writer's fault lasted also stays here after the writer
            // recovers, since exchange() marked it even then, until a query succeeds.
            log::debug("archive query failed: {}", e.what());
          }
          static const auto failed = errorBody("the archive is unavailable");
          sendError(std::move(job->w), 503, failed, true);
        }
        break;
      }
    }
  }

  // Takes the lock itself, so it must not be called with `mutex_` held.
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  store::Address address_;
  std::size_t bound_;
  Queue& queue_;
  // Shared by the readers: a query that works on any thread ends the run for all.
  std::atomic<bool> failing_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

Archive::Archive(Inputs inputs) : inputs_(std::move(inputs)), queue_(std::make_shared<Queue>()) {
  // Values out of range are pulled in, not refused: 0 days become 1, 5000 become 3650.
  inputs_.historyDays = std::clamp(inputs_.historyDays, kMinHistoryDays, kMaxHistoryDays);
  // A pause of 0 would stay 0 when doubled, and the writer would retry without rest.
  inputs_.firstRetry = std::max(inputs_.firstRetry, std::chrono::milliseconds(1));
  // Comes after firstRetry is settled, so that the cap in writeLoop() never falls below the first
  // pause.
  inputs_.longestRetry = std::max(inputs_.longestRetry, inputs_.firstRetry);
  Queue& q = *queue_;
  // With a bound of 0, add() would drop each publication it had just queued.
  q.bound = std::max<std::size_t>(inputs_.maxQueued, 1);
  Registry* registry = inputs_.metrics;
  // The series exist either way, so the code that counts need not test for null.
  if (registry == nullptr) {
    q.ownRegistry = std::make_unique<Registry>();
    registry = q.ownRegistry.get();
  }
  q.up = &registry->gauge("dealfeed_store_up", "Whether the last write to the store worked.");
  q.waitingGauge = &registry->gauge("dealfeed_store_queued_publications",
                                    "Publications waiting to be written to the store.");
  constexpr std::string_view kWrites = "Publications written to the store, by outcome.";
  q.writesOk = &registry->counter("dealfeed_store_writes_total", kWrites, {{"outcome", "ok"}});
  q.writesFailed =
      &registry->counter("dealfeed_store_writes_total", kWrites, {{"outcome", "failed"}});
  q.dropped =
      &registry->counter("dealfeed_store_dropped_publications_total",
                         "Publications dropped unwritten: the queue for the store was full.");
  q.deleted = &registry->counter("dealfeed_store_retention_deleted_rows_total",
                                 "Rows deleted for being older than HISTORY_DAYS.");
  constexpr std::string_view kQueries = "Archive queries that got no answer from the store.";
  q.queriesFailed = &registry->counter("dealfeed_archive_queries_unanswered_total", kQueries,
                                       {{"reason", "failed"}});
  q.queriesRefused = &registry->counter("dealfeed_archive_queries_unanswered_total", kQueries,
                                        {{"reason", "busy"}});
  q.writeSeconds =
      &registry->histogram("dealfeed_store_write_duration_seconds",
                           "Time to write one publication to the store.", kWriteBuckets);

  // Opened and migrated before any thread starts: a failure leaves the constructor with nothing to
  // join.
  writer_ = store::open(inputs_.address);
  const int version = store::migrate(*writer_, archive::kSchemaTable, archive::migrations());
  std::vector<Publications::TrendSample> trend;
  try {
    trend = archive::readTrend(*writer_);
  } catch (const std::exception& e) {
    // Keeps the constructor's promise of StoreError, whatever readTrend() threw.
    throw store::StoreError(std::string(e.what()));
  }
  // Restored only ahead of a first publication; a list already out keeps the trend it has.
  if (!inputs_.publications.load()) inputs_.publications.restoreTrend(trend);
  q.up->set(1);
  log::info("archive: {} (schema version {}, {} days kept)", inputs_.address.redacted, version,
            inputs_.historyDays);

  readers_ =
      std::make_unique<Readers>(inputs_.address, std::min(platform::sys::usableCpus(), kMaxReaders),
                                std::max<std::size_t>(inputs_.maxWaitingQueries, 1), q);
  // From here on `writer_` belongs to the writer thread, and the constructor touches it no more.
  writerThread_ = std::thread([this] { writeLoop(); });

  // Held weakly because the listener stays registered after the archive is gone: lock() then gives
  // null and the publication is passed over.
  std::weak_ptr<Queue> queue = queue_;
  Publications& publications = inputs_.publications;
  inputs_.publications.onPublished(
      [queue, &publications](const Publication& current, const Publication*) {
        const auto open = queue.lock();
        if (!open) return;
        // The listener runs on the publishing thread right after the swap,
        // so the latest is `current`; a copy only were it not.
        auto shared = publications.load();
        if (shared.get() != &current) shared = std::make_shared<const Publication>(current);
        open->add(std::move(shared));
      });
}

// A write under way is finished and a retry pause is cut short, but what still waits is not
// written: call drain() first to give it time.
Archive::~Archive() {
  {
    std::lock_guard lock(queue_->mutex);
    // Set under the lock, or the writer could find it false, miss the notification and sleep on.
    queue_->stopping = true;
  }
  queue_->changed.notify_all();
  if (writerThread_.joinable()) writerThread_.join();
  // Joined while the other members still stand, since a query under way uses `inputs_` and the
  // queue.
  readers_.reset();
}

bool Archive::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_->mutex);
  // Fixed at the call, so that publications queued later do not prolong the wait.
  const std::uint64_t target = queue_->queued;
  return queue_->changed.wait_for(lock, timeout, [&] { return queue_->finished >= target; });
}

bool Archive::pause(std::chrono::milliseconds length) {
  std::unique_lock lock(queue_->mutex);
  // Wakes for other news, such as a new publication, do not end the pause: the predicate sends it
  // back to wait out the remaining time.
  return !queue_->changed.wait_for(lock, length, [&] { return queue_->stopping; });
}

void Archive::writeLoop() {
  Queue& q = *queue_;
  std::chrono::milliseconds backoff = inputs_.firstRetry;
  // Kept across failed tries, so the same publication is retried until it is written or the
  // archive stops. Meanwhile drops touch only those in the queue.
  std::shared_ptr<const Publication> current;
  for (;;) {
    if (!current) {
      std::unique_lock lock(q.mutex);
      q.changed.wait(lock, [&] { return q.stopping || !q.waiting.empty(); });
      if (q.stopping) return;
      current = std::move(q.waiting.front());
      q.waiting.pop_front();
      q.waitingGauge->set(static_cast<double>(q.waiting.size()));
    }
    if (!tryWrite(*current)) {
      if (!pause(backoff)) return;
      // With the default pauses the retries come after 1, 2, 4, 8, 16, 32 and then 60 seconds
      // each.
      backoff = std::min(backoff * 2, inputs_.longestRetry);
      continue;
    }
    current.reset();
    backoff = inputs_.firstRetry;
    // Runs before the publication is counted as finished, so retention's time is part of what
    // drain() waits for. Its result is not needed: what was left undone is taken up after a later
    // write.
    retain();
    {
      std::lock_guard lock(q.mutex);
      ++q.finished;
      q.dropping = false;
    }
    q.changed.notify_all();
  }
}

bool Archive::tryWrite(const Publication& publication) {
  Queue& q = *queue_;
  try {
    // Empty after a try that lost its connection, as the catch below leaves it.
    if (!writer_) {
      writer_ = store::open(inputs_.address);
      store::migrate(*writer_, archive::kSchemaTable, archive::migrations());
    }
    const auto started = std::chrono::steady_clock::now();
    archive::writePublication(*writer_, publication);
    // Reached only when the write did not throw, so the histogram holds successful writes, without
    // the time spent reconnecting.
    q.writeSeconds->observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    q.writesOk->add();
    if (faulty_) {
      faulty_ = false;
      q.storeDown = false;
      q.up->set(1);
      log::warn("store available again");
    }
    return true;
  } catch (const std::exception& e) {
    q.writesFailed->add();
    // A connection that still works is kept for the next try.
    if (writer_ && !writer_->healthy()) writer_.reset();
    // One message when a fault begins and one when it ends; the retries between show only in the
    // failed counter.
    if (!faulty_) {
      faulty_ = true;
      // The copy of `faulty_` that the readers may see, hence atomic.
      q.storeDown = true;
      q.up->set(0);
      log::warn("store unavailable: {}", e.what());
    }
    return false;
  }
}

// Called only after a write that worked, so `writer_` is set.
bool Archive::retain() {
  // The interval is measured on the steady clock, so that setting the system time does not shift
  // it; the rows' age needs the calendar time.
  const auto now = inputs_.clock->steadyNow();
  if (lastRetention_ && now - *lastRetention_ < kRetentionEvery) return true;
  // A row exactly historyDays old stays; one a millisecond older goes.
  const std::int64_t cutoff =
      toMillis(inputs_.clock->now() - std::chrono::days(inputs_.historyDays));
  // Both deletions share one cutoff, so a long catch-up does not chase a moving limit.
  for (const auto deleteOld : {archive::deleteOldSeries, archive::deleteOldTopics}) {
    for (;;) {
      std::size_t deleted = 0;
      try {
        deleted = deleteOld(*writer_, cutoff, kRetentionBatch);
      } catch (const std::exception& e) {
        // The next write tells of a store that failed; retention waits for it.
        log::debug("retention stopped: {}", e.what());
        return false;
      }
      queue_->deleted->add(deleted);
      // A short batch is the last: 2500 old rows go as 1000, 1000 and 500, while exactly 2000 need
      // a third statement that deletes none.
      if (deleted < kRetentionBatch) break;
      if (!pause(kRetentionPause)) return false;
      // Held for this test only and released before the next statement, so add() does not wait for
      // a deletion.
      std::lock_guard lock(queue_->mutex);
      if (!queue_->waiting.empty()) return false;  // resumed after that write
    }
  }
  // Set only when both deletions came to their end; after an early stop, the next write tries
  // again without waiting for kRetentionEvery.
  lastRetention_ = now;
  return true;
}

void Archive::registerOn(http::ServeMux& mux, const http::CorsPolicy& cors) {
  // The handler captures `this`, so the mux must not call it once the archive is destroyed.
  const http::Handler handler =
      http::withCors(cors, [this](http::Request& r, http::Responder w) { serve(r, std::move(w)); });
  mux.handle(std::string(kListPath), handler);
  mux.handle(std::string(kTopicPrefix), handler);
}

// Checks the request on the calling thread and leaves the store to a reader: a wrong method, query
// or id is answered without taking a place in the queue.
void Archive::serve(http::Request& r, http::Responder w) {
  static const auto notFound = errorBody("Topic not found");
  static const auto busy = errorBody("the archive is busy");
  if (r.method != "GET" && r.method != "HEAD") return w.send(http::methodNotAllowed("GET, HEAD"));

  // Makes the answer's JSON on a reader's thread; nullopt stands for a topic the archive does not
  // have.
  std::function<std::optional<std::string>(store::Database&)> body;
  if (r.path == kListPath) {
    auto parsed = parseArchiveQuery(r.hasQuery ? std::string_view(r.query) : std::string_view());
    if (auto* problem = std::get_if<std::string>(&parsed)) {
      return respondWithJSON(std::move(w), 400, {{"error", *problem}});
    }
    // The time is read when the query runs, as the request may have waited for a reader.
    body = [this, query = std::get<ArchiveQuery>(std::move(parsed))](store::Database& db) {
      return std::optional<std::string>(
          archive::listTopics(db, query, toMillis(inputs_.clock->now())));
    };
  } else {
    // Only the two registered patterns lead here, so this path starts with kTopicPrefix:
    // "/archive/topics/42" leaves "42".
    const std::string_view rest = std::string_view(r.path).substr(kTopicPrefix.size());
    if (rest.find('/') != std::string_view::npos) return w.send(http::notFound());
    const auto id = topicIdOf(rest);
    if (!id) return sendError(std::move(w), 404, notFound);
    // The id is captured by value, as `rest` points into the request.
    body = [id = *id](store::Database& db) { return archive::topicDetails(db, id); };
  }

  // Copied, because the answer runs on another thread, possibly after serve() has returned and the
  // request is gone.
  std::optional<std::string> ifNoneMatch;
  if (const auto value = r.header("If-None-Match")) ifNoneMatch.emplace(*value);
  Readers::Answer answer = [this, body = std::move(body), ifNoneMatch = std::move(ifNoneMatch)](
                               store::Database& db, http::Responder& w) {
    // Comes before anything is sent: if it throws, `w` is still unused, and the reader can try
    // again or send the 503.
    std::optional<std::string> found = body(db);
    if (!found) return sendError(std::move(w), 404, notFound);
    http::Response response;
    // The archive changes as publications do.
    response.setHeader("Cache-Control", inputs_.publications.cacheControl());
    // Made from the body itself, so a 304 still costs the query and saves only the sending.
    std::string etag = http::strongETag(*found);
    if (ifNoneMatch && http::noneMatch(*ifNoneMatch, etag)) {
      response.status = 304;
      response.setHeader("ETag", std::move(etag));
      return w.send(std::move(response));
    }
    response.setHeader("ETag", std::move(etag));
    respondWithJSON(std::move(w), 200, std::make_shared<const std::string>(std::move(*found)),
                    std::move(response));
  };
  if (!readers_->submit(std::move(answer), w)) {
    queue_->queriesRefused->add();
    sendError(std::move(w), 503, busy, true);
  }
}

// Takes the same two patterns as registerOn(), so a client is told the reason in JSON. The handler
// captures nothing and needs no archive to exist.
void serveArchiveOff(http::ServeMux& mux, const http::CorsPolicy& cors) {
  const http::Handler handler = http::withCors(cors, [](http::Request&, http::Responder w) {
    static const auto off = errorBody("the archive is off");
    respondWithJSON(std::move(w), 404, off);
  });
  mux.handle(std::string(kListPath), handler);
  mux.handle(std::string(kTopicPrefix), handler);
}

}  // namespace dealfeed
