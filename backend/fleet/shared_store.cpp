/*
 * Keeps the fleet's recent publications in a database table, through which the harvester hands
 * them to its followers. writeShared adds a row, prunes old ones and notifies in one transaction;
 * a follower then lists the ids with sharedIds and loads each with readShared. Topics travel as
 * the publication's own JSON list and rates as comma-separated text, matched by position.
 * migrateSharedStore has to run on the database before the others, since it creates the table.
 */
#include "fleet/shared_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "model/model.hpp"
#include "platform/log/log.hpp"

namespace dealfeed::fleet {

namespace store = platform::store;
namespace log = platform::log;

namespace {

// The harvester's own publication time, to the nanosecond: the feeds and the
// events show it, and Last-Modified is made of it.
std::int64_t nanosecondsOf(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

const std::vector<store::Migration>& migrations() {
  // PostgreSQL alone runs a fleet; the SQLite text is only there to fill the slot.
  static const std::string schema = R"(
CREATE TABLE fleet_publications (
  position BIGSERIAL PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  previous_id TEXT NOT NULL,
  sequence BIGINT NOT NULL,
  published_at BIGINT NOT NULL,
  topics TEXT NOT NULL,
  score_per_hour TEXT NOT NULL
);
)";
  static const std::vector<store::Migration> all = {{schema, schema}};
  return all;
}

}  // namespace

// Both the harvester's and the follower's connections call this after opening, so the table is
// there whichever comes first.
void migrateSharedStore(store::Database& db) {
  store::migrate(db, "fleet_schema", migrations());
}

void writeShared(store::Database& db, const Publication& publication) {
  db.transaction([&] {
    // An id already stored keeps its first row, so writing a publication twice changes nothing in
    // it; the notification below still goes out.
    db.execute(
        "INSERT INTO fleet_publications (id, previous_id, sequence, published_at, topics, "
        "score_per_hour) VALUES (?1, ?2, CAST(?3 AS BIGINT), CAST(?4 AS BIGINT), ?5, ?6) "
        "ON CONFLICT (id) DO NOTHING",
        {publication.id, publication.previousId, static_cast<std::int64_t>(publication.sequence),
         nanosecondsOf(publication.publishedAt), std::string(publication.list->bytes()),
         formatRates(publication.scorePerHour)});
    // Prunes by position, not by count: with a kKept of 8 and a newest position of 50, rows up to
    // 42 go. Positions can have gaps, as a skipped insert still uses up a number, so fewer than
    // kKept rows may remain, but not more.
    db.execute(
        "DELETE FROM fleet_publications WHERE position <= "
        "(SELECT max(position) FROM fleet_publications) - CAST(?1 AS BIGINT)",
        {static_cast<std::int64_t>(kKept)});
    // Delivered at commit, and only then: a follower that hears of it finds it.
    db.execute("SELECT pg_notify(?1, ?2)", {std::string(kChannel), publication.id});
  });
}

std::vector<std::string> sharedIds(store::Database& db) {
  std::vector<std::string> ids;
  db.execute("SELECT id FROM fleet_publications ORDER BY position DESC LIMIT CAST(?1 AS BIGINT)",
             {static_cast<std::int64_t>(kKept)},
             [&](const store::Row& row) { ids.push_back(row.text(0)); });
  // The query has to sort newest first for LIMIT to keep the latest ids. Fleet::catchUp needs them
  // oldest first: it takes the last as the newest and publishes those after its current one in
  // turn.
  std::reverse(ids.begin(), ids.end());
  return ids;
}

std::optional<Harvest> readShared(store::Database& db, const std::string& id) {
  std::optional<Harvest> found;
  db.execute(
      "SELECT id, previous_id, sequence, published_at, topics, score_per_hour "
      "FROM fleet_publications WHERE id = ?1",
      {id}, [&](const store::Row& row) {
        Harvest harvest;
        harvest.id = row.text(0);
        harvest.previousId = row.text(1);
        harvest.sequence = static_cast<std::uint64_t>(row.integer(2));
        harvest.publishedAt = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(row.integer(3))));
        auto topics = parseTopics(row.text(4));
        auto rates = parseRates(row.text(5));
        // Rates belong to topics by index, so differing lengths make the row unusable even when
        // both parse.
        if (!topics || !rates || rates->size() != topics->size()) {
          log::error("fleet: publication {} in the store does not decode", harvest.id);
          // Leaves the result empty, as for an id that is not stored; catchUp skips both.
          return;
        }
        harvest.topics = std::move(*topics);
        harvest.scorePerHour = std::move(*rates);
        found = std::move(harvest);
      });
  return found;
}

std::string formatRates(const std::vector<double>& rates) {
  std::string text;
  for (double rate : rates) {
    if (!text.empty()) text += ',';
    // "{}" writes the shortest digits that read back as the same double, so followers get the
    // harvester's exact rates.
    fmt::format_to(std::back_inserter(text), "{}", rate);
  }
  return text;
}

std::optional<std::vector<double>> parseRates(std::string_view text) {
  std::vector<double> rates;
  // No rates is a valid list, the text formatRates gives for an empty vector, and not a failure.
  if (text.empty()) return rates;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (;;) {
    double rate = 0;
    const auto [next, error] = std::from_chars(at, end, rate);
    // Also refuses a trailing comma: after "1.5," nothing is left to parse.
    if (error != std::errc()) return std::nullopt;
    rates.push_back(rate);
    if (next == end) return rates;
    if (*next != ',') return std::nullopt;
    at = next + 1;
  }
}

std::optional<std::vector<Topic>> parseTopics(std::string_view listBytes) {
  TopicsResponse decoded;
  std::string wrapped;
  wrapped.reserve(listBytes.size() + 12);
  // The stored text is the bare list, while the decoder used here reads a TopicsResponse, so the
  // list is wrapped as its "topics" member.
  wrapped.append("{\"topics\":").append(listBytes).append("}");
  // A true result from decodeJSON means failure.
  if (decodeJSON(wrapped, decoded)) return std::nullopt;
  return std::move(decoded.Topics);
}

}  // namespace dealfeed::fleet
