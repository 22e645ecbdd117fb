#pragma once
// What the archive keeps and how it reads it back, as statements on one
// connection: the schema's migrations, a publication written, retention, the
// trend samples, and the answers' JSON. The threads and HTTP are archive.cpp's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/query.hpp"
#include "platform/store/database.hpp"
#include "publication/publication.hpp"

namespace dealfeed::archive {

inline constexpr std::string_view kSchemaTable = "archive_schema";
const std::vector<platform::store::Migration>& migrations();

// One publication in one transaction: each topic's latest record, first and
// last seen, peak score; a series row where a value changed; ended_at for
// topics no longer listed; the trend samples of the last hour.
void writePublication(platform::store::Database& db, const Publication& publication);

// The samples score_per_hour needs after a restart, in time order per topic.
std::vector<Publications::TrendSample> readTrend(platform::store::Database& db);

// Deletes at most `batch` rows older than `cutoff` (milliseconds): series
// rows taken before it, or topics last seen before it. How many went.
std::size_t deleteOldSeries(platform::store::Database& db, std::int64_t cutoff, std::size_t batch);
std::size_t deleteOldTopics(platform::store::Database& db, std::int64_t cutoff, std::size_t batch);

// The body of /archive/topics for `query`, `now` (milliseconds; left out,
// the system clock's) the time max_age counts back from.
std::string listTopics(platform::store::Database& db, const ArchiveQuery& query,
                       std::int64_t now = toMillis(std::chrono::system_clock::now()));
// The body of /archive/topics/{id}; nullopt for a topic the archive does not hold.
std::optional<std::string> topicDetails(platform::store::Database& db, std::uint64_t topicID);

}  // namespace dealfeed::archive
