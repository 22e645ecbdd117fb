#include "archive/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "model/price.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/fold.hpp"
#include "publication/trending.hpp"

namespace dealfeed::archive {
namespace {

namespace store = platform::store;
using store::Database;
using store::Engine;
using store::Value;

// Rows per statement: one round trip each for PostgreSQL, well inside both
// engines' limits on parameters.
constexpr std::size_t kRowsPerStatement = 100;

// Times are integers (milliseconds) and the search text is made here, so
// that the two schemas differ only in how each engine indexes that text.
// A listed topic's row is written only when it changes: its last sight is
// the latest publication's (archive_state), and last_seen is set when it
// leaves the list. The trend keeps one row per publication of the last hour.
// {0}: what follows the series table's definition.
constexpr std::string_view kCommonTables = R"(
CREATE TABLE archive_series (
  topic_id BIGINT NOT NULL,
  at BIGINT NOT NULL,
  up BIGINT NOT NULL,
  down BIGINT NOT NULL,
  score BIGINT NOT NULL,
  views BIGINT NOT NULL,
  replies BIGINT NOT NULL,
  PRIMARY KEY (topic_id, at)
){0};
CREATE INDEX archive_series_by_at ON archive_series (at);
CREATE TABLE archive_trend (
  at BIGINT PRIMARY KEY,
  scores TEXT NOT NULL
);
CREATE TABLE archive_state (
  id INTEGER PRIMARY KEY,
  last_publication BIGINT NOT NULL
);
CREATE INDEX archive_topics_by_first_seen ON archive_topics (first_seen, topic_id);
CREATE INDEX archive_topics_by_peak_score ON archive_topics (peak_score, topic_id);
CREATE INDEX archive_topics_by_ended_at ON archive_topics (ended_at, topic_id)
  WHERE ended_at IS NOT NULL;
CREATE INDEX archive_topics_by_last_seen ON archive_topics (last_seen) WHERE ended_at IS NOT NULL;
CREATE INDEX archive_topics_listed ON archive_topics (topic_id) WHERE ended_at IS NULL;
CREATE INDEX archive_topics_by_dealer ON archive_topics (dealer);
)";

// The topic's columns after its id; the same in both engines.
constexpr std::string_view kTopicColumns = R"(
  record TEXT NOT NULL,
  search_text TEXT NOT NULL,
  dealer TEXT NOT NULL,
  score BIGINT NOT NULL,
  peak_score BIGINT NOT NULL,
  up BIGINT NOT NULL,
  down BIGINT NOT NULL,
  views BIGINT NOT NULL,
  replies BIGINT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  ended_at BIGINT)";

// SQLite: the rowid is the topic id, the series is stored in its key's
// order (a table fewer to write), and an FTS5 table over search_text
// (external content, kept by triggers; the ascii tokenizer splits only at
// ASCII punctuation and blanks, as searchTerms does, so terms go in as they are).
std::string sqliteSchema() {
  return fmt::format(R"(
CREATE TABLE archive_topics (
  topic_id INTEGER PRIMARY KEY,{});
{}
CREATE VIRTUAL TABLE archive_search USING fts5(
  search_text, content='archive_topics', content_rowid='topic_id', tokenize='ascii');
CREATE TRIGGER archive_search_added AFTER INSERT ON archive_topics BEGIN
  INSERT INTO archive_search (rowid, search_text) VALUES (new.topic_id, new.search_text);
END;
CREATE TRIGGER archive_search_removed AFTER DELETE ON archive_topics BEGIN
  INSERT INTO archive_search (archive_search, rowid, search_text)
    VALUES ('delete', old.topic_id, old.search_text);
END;
CREATE TRIGGER archive_search_changed AFTER UPDATE OF search_text ON archive_topics
  WHEN old.search_text IS NOT new.search_text BEGIN
  INSERT INTO archive_search (archive_search, rowid, search_text)
    VALUES ('delete', old.topic_id, old.search_text);
  INSERT INTO archive_search (rowid, search_text) VALUES (new.topic_id, new.search_text);
END;
)",
                     kTopicColumns, fmt::format(kCommonTables, " WITHOUT ROWID"));
}

// PostgreSQL: the terms made a tsvector as they are (array_to_tsvector
// does no parsing), generated and under a GIN index; room left in each page
// so that a change of values alone is a heap-only update, which touches no index.
std::string postgresSchema() {
  return fmt::format(R"(
CREATE TABLE archive_topics (
  topic_id BIGINT PRIMARY KEY,{},
  search tsvector GENERATED ALWAYS AS
    (array_to_tsvector(string_to_array(search_text, ' '))) STORED)
  WITH (fillfactor = 80);
{}
CREATE INDEX archive_topics_search ON archive_topics USING GIN (search);
)",
                     kTopicColumns, fmt::format(kCommonTables, ""));
}

// "(CAST(?a AS BIGINT), ...)" rows of `columns` parameters each, numbered
// from `first`; `texts` marks the columns that are text.
std::string valueRows(std::size_t rows, std::size_t columns, std::size_t first,
                      const std::vector<bool>& texts) {
  std::string out;
  std::size_t n = first;
  for (std::size_t r = 0; r < rows; ++r) {
    out += r == 0 ? "(" : ", (";
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out += ", ";
      out += texts[c] ? fmt::format("?{}", n) : fmt::format("CAST(?{} AS BIGINT)", n);
      ++n;
    }
    out += ")";
  }
  return out;
}

std::int64_t idOf(const Topic& topic) {
  return static_cast<std::int64_t>(topic.TopicID);
}

void writeSeries(Database& db, std::int64_t at, const std::vector<const Topic*>& topics) {
  // Only topics whose values differ from those kept (or that are new) get a row.
  const std::string sql = fmt::format(
      "INSERT INTO archive_series (topic_id, at, up, down, score, views, replies) "
      "SELECT v.column1, CAST(?1 AS BIGINT), v.column2, v.column3, v.column4, v.column5, "
      "v.column6 FROM (VALUES {}) AS v LEFT JOIN archive_topics t ON t.topic_id = v.column1 "
      "WHERE t.topic_id IS NULL OR t.up <> v.column2 OR t.down <> v.column3 "
      "OR t.score <> v.column4 OR t.views <> v.column5 OR t.replies <> v.column6 "
      "ON CONFLICT (topic_id, at) DO UPDATE SET up = excluded.up, down = excluded.down, "
      "score = excluded.score, views = excluded.views, replies = excluded.replies",
      valueRows(topics.size(), 6, 2, std::vector<bool>(6, false)));
  std::vector<Value> values{at};
  for (const Topic* t : topics) {
    values.insert(values.end(),
                  {idOf(*t), t->Votes.Up, t->Votes.Down, t->Score, t->Views, t->Replies});
  }
  db.execute(sql, values);
}

void writeTopics(Database& db, std::int64_t at, const std::vector<const Topic*>& topics) {
  const std::vector<bool> texts = {false, true,  true, true, false, false, false,
                                   false, false, true, true, false, false};
  const std::string sql = fmt::format(
      "INSERT INTO archive_topics (topic_id, record, search_text, dealer, score, up, down, views, "
      "replies, price_amount, price_currency, price_cents, posted, peak_score, first_seen, "
      "last_seen, ended_at) "
      "SELECT v.column1, v.column2, v.column3, v.column4, v.column5, v.column6, v.column7, "
      "v.column8, v.column9, v.column10, v.column11, v.column12, v.column13, v.column5, "
      "CAST(?1 AS BIGINT), CAST(?1 AS BIGINT), NULL "
      "FROM (VALUES {}) AS v WHERE true "
      "ON CONFLICT (topic_id) DO UPDATE SET record = excluded.record, "
      "search_text = excluded.search_text, dealer = excluded.dealer, score = excluded.score, "
      "up = excluded.up, down = excluded.down, views = excluded.views, "
      "replies = excluded.replies, price_amount = excluded.price_amount, "
      "price_currency = excluded.price_currency, price_cents = excluded.price_cents, "
      "posted = excluded.posted, last_seen = excluded.last_seen, ended_at = NULL, "
      "peak_score = CASE WHEN excluded.score > archive_topics.peak_score THEN excluded.score "
      "ELSE archive_topics.peak_score END "
      // The record holds every value shown, the price comes from its title:
      // the same record, nothing to write, but for a row kept before prices
      // or post times were.
      "WHERE archive_topics.record <> excluded.record OR archive_topics.ended_at IS NOT NULL "
      "OR COALESCE(archive_topics.price_amount, '') <> COALESCE(excluded.price_amount, '') "
      "OR COALESCE(archive_topics.posted, -1) <> COALESCE(excluded.posted, -1)",
      valueRows(topics.size(), texts.size(), 2, texts));
  std::vector<Value> values{at};
  for (const Topic* t : topics) {
    values.insert(values.end(), {idOf(*t), toJSON(*t), searchText(t->Title, t->Offer.DealerName),
                                 platform::text::foldCase(t->Offer.DealerName), t->Score,
                                 t->Votes.Up, t->Votes.Down, t->Views, t->Replies});
    const std::optional<Price> price = extractPrice(t->Title);
    const std::int64_t cents = price ? centsOf(price->amount).value_or(-1) : -1;  // -1: none
    // Values by type, as listTopics makes them, for g++'s sake.
    if (price) {
      values.emplace_back(std::in_place_type<std::string>, price->amount);
      values.emplace_back(std::in_place_type<std::string>, price->currency);
    } else {
      values.emplace_back(std::in_place_type<std::monostate>);
      values.emplace_back(std::in_place_type<std::monostate>);
    }
    if (cents >= 0) {
      values.emplace_back(std::in_place_type<std::int64_t>, cents);
    } else {
      values.emplace_back(std::in_place_type<std::monostate>);
    }
    // Read as the feeds read it; one that does not parse is kept as none.
    if (const auto posted = parseTopicTime(t->PostTime)) {
      values.emplace_back(std::in_place_type<std::int64_t>, toMillis(*posted));
    } else {
      values.emplace_back(std::in_place_type<std::monostate>);
    }
  }
  db.execute(sql, values);
}

// "id:score,id:score": the trend's row of one publication.
std::string trendRow(const std::vector<const Topic*>& topics) {
  std::string out;
  for (const Topic* t : topics) {
    if (!out.empty()) out.push_back(',');
    out += fmt::format("{}:{}", t->TopicID, t->Score);
  }
  return out;
}

void readTrendRow(std::chrono::system_clock::time_point at, std::string_view row,
                  std::vector<Publications::TrendSample>& out) {
  while (!row.empty()) {
    const std::size_t comma = std::min(row.find(','), row.size());
    const std::string_view pair = row.substr(0, comma);
    row.remove_prefix(std::min(comma + 1, row.size()));
    const std::size_t colon = pair.find(':');
    if (colon == std::string_view::npos) continue;
    std::uint64_t id = 0;
    std::int64_t score = 0;
    const auto idEnd = std::from_chars(pair.data(), pair.data() + colon, id);
    const auto scoreEnd =
        std::from_chars(pair.data() + colon + 1, pair.data() + pair.size(), score);
    if (idEnd.ec == std::errc() && scoreEnd.ec == std::errc()) out.push_back({id, at, score});
  }
}

// A topic's last sight: the latest publication while it is listed.
constexpr std::string_view kLastSeen =
    "CASE WHEN ended_at IS NULL THEN COALESCE((SELECT last_publication FROM archive_state "
    "WHERE id = 1), last_seen) ELSE last_seen END";

// The topic's object, left open for more keys.
void appendTopic(std::string& out, const store::Row& row, std::size_t first) {
  // The record as the list wrote it, then what the archive knows of it.
  std::string record = row.text(first);
  if (record.empty() || record.back() != '}') record = "{}";
  record.pop_back();
  out += record;
  if (record.size() > 1) out.push_back(',');
  platform::json::Writer w(out);
  w.key("first_seen");
  w.string(formatMillis(row.integer(first + 1)));
  w.key("last_seen");
  w.string(formatMillis(row.integer(first + 2)));
  w.key("ended_at");
  if (row.isNull(first + 3)) {
    w.null();
  } else {
    w.string(formatMillis(row.integer(first + 3)));
  }
  w.key("peak_score");
  w.int64(row.integer(first + 4));
  if (row.isNull(first + 5)) {
    appendPrice(out, std::nullopt);
  } else {
    appendPrice(out, Price{row.text(first + 5), row.text(first + 6)});
  }
}

const std::string kShownColumns = fmt::format(
    "record, first_seen, {}, ended_at, peak_score, price_amount, price_currency", kLastSeen);

std::size_t deleteReturning(Database& db, std::string_view sql, std::int64_t cutoff,
                            std::size_t batch) {
  std::size_t deleted = 0;
  db.execute(sql, {cutoff, static_cast<std::int64_t>(batch)},
             [&](const store::Row&) { ++deleted; });
  return deleted;
}

}  // namespace

// The title's price: its amount as the records write it, its currency, and
// whole cents, exact in both engines, for max_price and the price order.
// Rows written before are filled as each topic is written again.
constexpr std::string_view kPriceColumns = R"(
ALTER TABLE archive_topics ADD COLUMN price_amount TEXT;
ALTER TABLE archive_topics ADD COLUMN price_currency TEXT;
ALTER TABLE archive_topics ADD COLUMN price_cents BIGINT;
CREATE INDEX archive_topics_by_price ON archive_topics (price_cents, topic_id);
)";

// The post time in milliseconds, for max_age; none where it does not parse.
// Listed topics get it at their next write; the rows kept before are read
// from their records here, only those written in the form the feeds read
// (the pattern), so that each engine's wider time syntax adds nothing.
constexpr std::string_view kPostedColumn = R"(
ALTER TABLE archive_topics ADD COLUMN posted BIGINT;
CREATE INDEX archive_topics_by_posted ON archive_topics (posted, topic_id);
)";
constexpr std::string_view kSqlitePostedBackfill = R"(
UPDATE archive_topics SET posted = CAST(round((julianday(kept.t) - 2440587.5) * 86400000.0) AS INTEGER)
FROM (SELECT topic_id AS id, json_extract(record, '$.post_time') AS t FROM archive_topics
      WHERE json_valid(record)) AS kept
WHERE topic_id = kept.id AND kept.t GLOB
  '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9][T ][0-9][0-9]:[0-9][0-9]:[0-9][0-9]*'
  AND (kept.t GLOB '*Z' OR kept.t GLOB '*[+-][0-9][0-9]:[0-9][0-9]')
  AND date(julianday(substr(kept.t, 1, 10))) = substr(kept.t, 1, 10);
)";
// SQLite carries a day past its month's end into the next (the date
// compared); PostgreSQL refuses it (the exception caught): none either way.
constexpr std::string_view kPostgresPostedBackfill = R"(
DO $$
DECLARE kept RECORD;
BEGIN
  FOR kept IN SELECT topic_id, record::json->>'post_time' AS t FROM archive_topics LOOP
    IF kept.t ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})$' THEN
      BEGIN
        UPDATE archive_topics
          SET posted = CAST(floor(extract(epoch FROM CAST(kept.t AS timestamptz)) * 1000) AS BIGINT)
          WHERE topic_id = kept.topic_id;
      EXCEPTION WHEN others THEN NULL;
      END;
    END IF;
  END LOOP;
END $$;
)";

const std::vector<store::Migration>& migrations() {
  static const std::vector<store::Migration> all = {
      {sqliteSchema(), postgresSchema()},
      {std::string(kPriceColumns), std::string(kPriceColumns)},
      {fmt::format("{}{}", kPostedColumn, kSqlitePostedBackfill),
       fmt::format("{}{}", kPostedColumn, kPostgresPostedBackfill)},
  };
  return all;
}

void writePublication(Database& db, const Publication& publication) {
  const std::int64_t at = toMillis(publication.publishedAt);
  // A topic listed twice counts once: a statement may not touch a row twice.
  std::vector<const Topic*> topics;
  std::unordered_set<std::uint64_t> seen;
  for (const Topic& topic : publication.topics) {
    if (seen.insert(topic.TopicID).second) topics.push_back(&topic);
  }
  const auto chunks = [&](auto write) {
    for (std::size_t i = 0; i < topics.size(); i += kRowsPerStatement) {
      const auto end = topics.begin() +
                       static_cast<std::ptrdiff_t>(std::min(topics.size(), i + kRowsPerStatement));
      write(db, at,
            std::vector<const Topic*>(topics.begin() + static_cast<std::ptrdiff_t>(i), end));
    }
  };
  const std::int64_t window =
      std::chrono::duration_cast<std::chrono::milliseconds>(TrendingTracker::kWindow).count();
  db.transaction([&] {
    std::optional<std::int64_t> previous;
    db.execute("SELECT last_publication FROM archive_state WHERE id = 1", {},
               [&](const store::Row& row) { previous = row.integer(0); });
    std::vector<std::int64_t> ended;
    db.execute("SELECT topic_id FROM archive_topics WHERE ended_at IS NULL", {},
               [&](const store::Row& row) {
                 if (!seen.contains(static_cast<std::uint64_t>(row.integer(0)))) {
                   ended.push_back(row.integer(0));
                 }
               });
    chunks(writeSeries);  // before the topics, which hold the values compared
    chunks(writeTopics);
    // What was listed before and is not now was last seen at the publication before.
    for (std::size_t i = 0; i < ended.size(); i += kRowsPerStatement) {
      std::vector<Value> values{at, previous.value_or(at)};
      std::string list;
      for (std::size_t k = i; k < std::min(ended.size(), i + kRowsPerStatement); ++k) {
        values.emplace_back(std::in_place_type<std::int64_t>, ended[k]);
        list += fmt::format("{}CAST(?{} AS BIGINT)", list.empty() ? "" : ", ", values.size());
      }
      db.execute(fmt::format("UPDATE archive_topics SET ended_at = CAST(?1 AS BIGINT), "
                             "last_seen = CAST(?2 AS BIGINT) WHERE topic_id IN ({})",
                             list),
                 values);
    }
    db.execute(
        "INSERT INTO archive_state (id, last_publication) VALUES (1, CAST(?1 AS BIGINT)) "
        "ON CONFLICT (id) DO UPDATE SET last_publication = excluded.last_publication",
        {at});
    db.execute(
        "INSERT INTO archive_trend (at, scores) VALUES (CAST(?1 AS BIGINT), ?2) "
        "ON CONFLICT (at) DO UPDATE SET scores = excluded.scores",
        {at, trendRow(topics)});
    db.execute("DELETE FROM archive_trend WHERE at < ?1", {at - window});
  });
}

std::vector<Publications::TrendSample> readTrend(Database& db) {
  std::vector<Publications::TrendSample> samples;
  db.execute("SELECT at, scores FROM archive_trend ORDER BY at", {}, [&](const store::Row& row) {
    readTrendRow(std::chrono::system_clock::time_point(std::chrono::milliseconds(row.integer(0))),
                 row.text(1), samples);
  });
  return samples;
}

std::size_t deleteOldSeries(Database& db, std::int64_t cutoff, std::size_t batch) {
  return deleteReturning(db,
                         "DELETE FROM archive_series WHERE (topic_id, at) IN "
                         "(SELECT topic_id, at FROM archive_series WHERE at < ?1 LIMIT ?2) "
                         "RETURNING 1",
                         cutoff, batch);
}

std::size_t deleteOldTopics(Database& db, std::int64_t cutoff, std::size_t batch) {
  const std::size_t ended = deleteReturning(
      db,
      "DELETE FROM archive_topics WHERE topic_id IN (SELECT topic_id FROM archive_topics "
      "WHERE ended_at IS NOT NULL AND last_seen < ?1 LIMIT ?2) RETURNING 1",
      cutoff, batch);
  if (ended == batch) return ended;
  // Still listed, but nothing was published since the cutoff.
  return ended + deleteReturning(db,
                                 "DELETE FROM archive_topics WHERE topic_id IN (SELECT topic_id "
                                 "FROM archive_topics WHERE ended_at IS NULL AND "
                                 "(SELECT last_publication FROM archive_state WHERE id = 1) < ?1 "
                                 "LIMIT ?2) RETURNING 1",
                                 cutoff, batch - ended);
}

std::string listTopics(Database& db, const ArchiveQuery& query, std::int64_t now) {
  std::vector<Value> values;
  // Values by type: a Value moved through a parameter trips g++'s
  // uninitialised-variant warning.
  const auto parameter = [&]<class T>(T value) {
    values.emplace_back(std::in_place_type<T>, std::move(value));
    return fmt::format("?{}", values.size());
  };
  std::vector<std::string> conditions;
  const ArchiveSearch& search = query.search;
  if (db.engine() == Engine::Sqlite) {
    // FTS5 has no NOT of its own but between two queries: the excluded
    // groups are a query of their own.
    constexpr std::string_view kMatching =
        "topic_id {}IN (SELECT rowid FROM archive_search WHERE archive_search MATCH {})";
    if (search.required()) {
      conditions.push_back(fmt::format(kMatching, "", parameter(fts5Required(search))));
    }
    if (!search.excluded.empty()) {
      conditions.push_back(fmt::format(kMatching, "NOT ", parameter(fts5Excluded(search))));
    }
  } else {
    if (search.required()) {
      conditions.push_back(
          fmt::format("search @@ CAST({} AS tsquery)", parameter(tsRequired(search))));
    }
    if (!search.excluded.empty()) {
      conditions.push_back(
          fmt::format("NOT (search @@ CAST({} AS tsquery))", parameter(tsExcluded(search))));
    }
  }
  if (!query.dealers.empty()) {
    std::string any;
    for (const std::string& dealer : query.dealers) {
      any += any.empty() ? "" : ", ";
      any += parameter(dealer);
    }
    conditions.push_back(fmt::format("dealer IN ({})", any));
  }
  if (query.minScore) conditions.push_back("score >= " + parameter(std::int64_t{*query.minScore}));
  if (query.maxPriceCents) {
    conditions.push_back("price_cents <= " + parameter(std::int64_t{*query.maxPriceCents}));
  }
  if (query.maxAgeSeconds) {
    // The oldest post time that passes; the parser keeps the age within int64 nanoseconds.
    conditions.push_back("posted >= " + parameter(std::int64_t{now - *query.maxAgeSeconds * 1000}));
  }
  if (query.since) {
    conditions.push_back(fmt::format("{} >= {}", kLastSeen, parameter(std::int64_t{*query.since})));
  }
  if (query.until) {
    conditions.push_back(fmt::format("{} <= {}", kLastSeen, parameter(std::int64_t{*query.until})));
  }
  const std::string key = query.order == ArchiveOrder::Score   ? "peak_score"
                          : query.order == ArchiveOrder::Ended ? "ended_at"
                          : query.order == ArchiveOrder::Price
                              ? fmt::format("COALESCE(price_cents, {})", kNoPriceKey)
                              : "first_seen";
  // Cheapest first, the rest highest first; ties always to the higher id.
  const bool ascending = query.order == ArchiveOrder::Price;
  if (query.order == ArchiveOrder::Ended) conditions.emplace_back("ended_at IS NOT NULL");
  if (query.after) {
    const std::string after = parameter(std::int64_t{query.after->key});
    const std::string id = parameter(static_cast<std::int64_t>(query.after->topicID));
    conditions.push_back(
        ascending ? fmt::format("({0} > {1} OR ({0} = {1} AND topic_id < {2}))", key, after, id)
                  : fmt::format("({}, topic_id) < ({}, {})", key, after, id));
  }
  std::string sql = fmt::format("SELECT topic_id, {}, {} FROM archive_topics", key, kShownColumns);
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += conditions[i];
  }
  // One more than asked: whether another page follows.
  sql += fmt::format(" ORDER BY {} {}, topic_id DESC LIMIT {}", key, ascending ? "ASC" : "DESC",
                     parameter(static_cast<std::int64_t>(query.limit + 1)));

  std::string out = "{\"topics\":[";
  std::size_t count = 0;
  std::optional<ArchiveCursor> last;
  bool more = false;
  db.execute(sql, values, [&](const store::Row& row) {
    if (count == query.limit) {
      more = true;
      return;
    }
    if (count++ > 0) out.push_back(',');
    appendTopic(out, row, 2);
    out.push_back('}');
    last = ArchiveCursor{query.order, row.integer(1), static_cast<std::uint64_t>(row.integer(0))};
  });
  out += "],\"next_cursor\":";
  if (more && last) {
    platform::json::appendString(out, encodeCursor(*last));
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}

std::optional<std::string> topicDetails(Database& db, std::uint64_t topicID) {
  std::optional<std::string> out;
  const std::int64_t id = static_cast<std::int64_t>(topicID);
  // One transaction, so that the series belongs to the topic as read.
  db.transaction([&] {
    db.execute(fmt::format("SELECT {} FROM archive_topics WHERE topic_id = ?1", kShownColumns),
               {id}, [&](const store::Row& row) {
                 out.emplace();
                 appendTopic(*out, row, 0);
               });
    if (!out) return;
    *out += ",\"series\":[";
    bool first = true;
    db.execute(
        "SELECT at, up, down, score, views, replies FROM archive_series "
        "WHERE topic_id = ?1 ORDER BY at",
        {id}, [&](const store::Row& row) {
          if (!first) out->push_back(',');
          first = false;
          platform::json::Writer w(*out);
          w.beginObject();
          w.key("at");
          w.string(formatMillis(row.integer(0)));
          static constexpr std::string_view kNames[] = {"up", "down", "score", "views", "replies"};
          for (std::size_t i = 0; i < 5; ++i) {
            w.key(kNames[i]);
            w.int64(row.integer(i + 1));
          }
          w.endObject();
        });
    *out += "]}";
  });
  return out;
}

}  // namespace dealfeed::archive
