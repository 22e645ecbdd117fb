// The archive's two costs, on each engine: writing one publication of 200
// topics as the sample forum moves them (a day of publications, one a
// minute, and the bytes that day adds to the store), and /archive/topics
// queries over a store of many synthetic topics (the query function alone;
// HTTP load is run.py's). PostgreSQL is the tests' own server when the test
// support folder is in the build, else skipped. Prints one JSON object.
//   cmake --build build --target bench_archive && build/bin/bench_archive --topics 1000000
// With --fill PATH it only fills a SQLite store at PATH with that many topics
// (or what --fill-seconds allows) and keeps it, for run.py's service to serve.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "archive/query.hpp"
#include "archive/storage.hpp"
#include "platform/store/database.hpp"

#ifdef BENCH_WITH_POSTGRES
#include "postgres.hpp"
#endif

namespace {

namespace store = platform::store;
using Clock = std::chrono::steady_clock;
using dealfeed::Publication;
using dealfeed::Topic;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_archive: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Gives a JSON object, or null for no samples, so the caller can paste either in as a value. With
// 50 samples, p50 is index 25 and p99 is index 49, the same as max.
std::string percentiles(std::vector<double> samples) {
  if (samples.empty()) return "null";
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  char out[160];
  std::snprintf(out, sizeof out, R"({"p50":%.3f,"p99":%.3f,"max":%.3f,"n":%zu})", at(0.5), at(0.99),
                samples.back(), samples.size());
  return out;
}

const char* const kBrands[] = {"Acme",   "Globex", "Initech",  "Umbrella", "Hooli",  "Vandelay",
                               "Stark",  "Wayne",  "Wonka",    "Soylent",  "Tyrell", "Cyberdyne",
                               "Oscorp", "Gringo", "Nakatomi", "Zorg"};
const char* const kProducts[] = {"headphones", "monitor", "keyboard", "router",  "laptop",
                                 "chair",      "desk",    "lamp",     "kettle",  "blender",
                                 "drill",      "tent",    "backpack", "jacket",  "sneakers",
                                 "phone",      "tablet",  "camera",   "speaker", "vacuum"};
const char* const kWords[] = {"pro",  "max",    "mini",        "wireless", "4k",  "ultra", "deal",
                              "sale", "bundle", "refurbished", "2-pack",   "oak", "steel", "café"};
const char* const kDealers[] = {"Bricks & Bytes", "Sound Shop", "Mega Mart",  "Corner Store",
                                "Gadget Hub",     "Outdoor Co", "Home Goods", "Möbel Haus"};

// Draws from the caller's generator, which the callers seed with a constant. The ID goes into the
// title as its own sku word, which gives a query something that only few topics match; the title
// also has <, > and & in it, and some have a non-ASCII word.
Topic makeTopic(std::uint64_t id, std::mt19937_64& rng) {
  // The list must arrive as a reference to the array: sizeof then gives the whole array, where a
  // pointer would give a wrong count.
  const auto pick = [&](const auto& list) {
    return list[rng() % (sizeof(list) / sizeof(list[0]))];
  };
  Topic t;
  t.TopicID = id;
  t.ForumID = 9;
  t.Title = std::string(pick(kBrands)) + " " + pick(kProducts) + " " + pick(kWords) + " " +
            pick(kWords) + " sku" + std::to_string(id) + " - " + std::to_string(10 + rng() % 60) +
            "% off <today> & more";
  t.Views = static_cast<std::int64_t>(40 + rng() % 90000);
  t.Replies = static_cast<std::int64_t>(rng() % 40);
  t.WebPath = "/topics/" + std::to_string(id) + "-deal";
  t.PostTime = "2026-12-30T10:15:00Z";
  t.LastPostTime = "2026-12-31T08:00:00Z";
  t.Votes = {static_cast<std::int64_t>(rng() % 250), static_cast<std::int64_t>(rng() % 20)};
  t.Offer = {pick(kDealers), "https://shop.example.com/item/" + std::to_string(id)};
  // Score is kept equal to up minus down, here from -19 to 249; writeDay raises Up and Score by
  // the same amount to keep it so.
  t.Score = t.Votes.Up - t.Votes.Down;
  return t;
}

Publication publication(std::vector<Topic> topics, std::chrono::system_clock::time_point at) {
  Publication p;
  p.topics = std::move(topics);
  p.publishedAt = at;
  return p;
}

// What the two measurements need to know about a database. Each calls fresh for itself, so neither
// sees the other's rows, and bytes reports the size of the store it is handed.
struct Engine {
  std::string name;
  std::function<store::Address()> fresh;  // a new, empty store
  std::function<std::int64_t(store::Database&)> bytes;
};

// A fixed start, so the stored times do not depend on when the benchmark runs.
const auto kStart = std::chrono::sys_days(std::chrono::year(2026) / 12 / 1);

// A day of publications, one a minute, moving as the sample forum's do:
// three topics in four gain votes, replies and views each time, a flash deal
// comes and goes, and a new topic takes the oldest one's place every ten minutes.
std::string writeDay(const Engine& engine, int publications) {
  const auto db = store::open(engine.fresh());
  store::migrate(*db, dealfeed::archive::kSchemaTable, dealfeed::archive::migrations());
  // Measured after the migration, so the tables' own empty size is not counted as growth.
  const std::int64_t before = engine.bytes(*db);
  std::mt19937_64 rng(9);
  std::vector<Topic> listed;
  // Runs parallel to listed: rate[i] is what listed[i] gains per publication, from 0 to 3.
  // Whatever is erased from or added to one must be erased from or added to the other at the same
  // place.
  std::vector<int> rate;
  std::uint64_t next = 1;
  for (int i = 0; i < 200; ++i) {
    listed.push_back(makeTopic(next++, rng));
    rate.push_back(static_cast<int>(rng() % 4));
  }
  // Kept out of listed, so its votes and views stay the same each time it comes back.
  const Topic flash = makeTopic(next++, rng);
  std::vector<double> samples;
  for (int n = 0; n < publications; ++n) {
    for (std::size_t i = 0; i < listed.size(); ++i) {
      // At rate 3 a topic gains 3 votes, 1 reply and 51 views; at rate 1 the halving rounds the
      // replies down to 0.
      listed[i].Votes.Up += rate[i];
      listed[i].Score += rate[i];
      listed[i].Replies += rate[i] / 2;
      listed[i].Views += 17 * rate[i];
    }
    if (n % 10 == 9) {
      listed.erase(listed.begin());
      rate.erase(rate.begin());
      listed.push_back(makeTopic(next++, rng));
      rate.push_back(static_cast<int>(rng() % 4));
    }
    // A copy, so the flash deal put in below does not stay in listed for the next publication.
    std::vector<Topic> shown = listed;
    if (n % 2 == 1) {
      // Odd publications show the flash deal in fourth place. Dropping the last topic keeps the
      // count at 200, so that topic also leaves and returns every other time.
      shown.insert(shown.begin() + 3, flash);
      shown.pop_back();
    }
    // Built before the clock starts, so only the write is timed. Its time is a simulated minute,
    // not the real one.
    const Publication p = publication(std::move(shown), kStart + std::chrono::minutes(n));
    const auto started = Clock::now();
    dealfeed::archive::writePublication(*db, p);
    samples.push_back(ms(Clock::now() - started));
  }
  const std::int64_t after = engine.bytes(*db);
  // Scales the growth to 1,440 minutes: a run of 60 publications has its growth multiplied by 24.
  const double perDay = static_cast<double>(after - before) * 1440.0 / publications;
  char out[512];
  // A fragment without outer braces; main puts it and the one from queryOver into one object.
  std::snprintf(out, sizeof out, R"("write_ms":%s,"publications":%d,"bytes_per_day":%.0f)",
                percentiles(samples).c_str(), publications, perDay);
  return out;
}

// Publications of 1,000 new topics each, each ending the one before, until
// `topics` are stored or `deadline` has passed; how many are stored.
std::size_t fill(store::Database& db, std::size_t topics, Clock::time_point deadline) {
  std::mt19937_64 rng(11);
  std::size_t first = 0;
  // The deadline is looked at only between batches, so the last batch may run past it.
  for (std::size_t n = 0; first < topics && Clock::now() < deadline; first += 1000, ++n) {
    std::vector<Topic> batch;
    for (std::size_t id = first; id < std::min(topics, first + 1000); ++id) {
      batch.push_back(makeTopic(id + 1, rng));
    }
    // Each batch leaves out all topics of the one before and is dated one minute later, so only
    // the last batch is still listed at the end.
    dealfeed::archive::writePublication(
        db, publication(std::move(batch), kStart + std::chrono::minutes(static_cast<int>(n))));
  }
  // first moves in steps of 1,000 and can overshoot: for 2,500 topics it ends at 3,000, and the
  // answer is 2,500.
  return std::min(first, topics);
}

// Fills one store and then times each query over it, one after another on the same connection.
// Neither the fill nor the parsing is part of a query's time.
std::string queryOver(const Engine& engine, std::size_t topics, int rounds) {
  const auto db = store::open(engine.fresh());
  store::migrate(*db, dealfeed::archive::kSchemaTable, dealfeed::archive::migrations());
  const auto fillStarted = Clock::now();
  fill(*db, topics, Clock::time_point::max());
  const double fillSeconds = ms(Clock::now() - fillStarted) / 1000;
  // Points to the middle of the store, not its end: with 1,000,000 topics it is minute 500 and ID
  // 500,000. It shows what a page far from the start costs.
  const std::string lastCursor = dealfeed::encodeCursor(
      {dealfeed::ArchiveOrder::New,
       dealfeed::toMillis(kStart + std::chrono::minutes(topics / 2000)), topics / 2});
  // The texts are URL-encoded as in a request: + is a space and %C3%A9 is é. The last one finds
  // nothing, since no generated title contains zzz.
  const char* const queries[] = {
      "",
      "q=headphones",
      "q=acme+wireless",
      "q=sku4242",
      "q=caf%C3%A9&dealer=m%C3%B6bel+haus",
      "q=pro&order=score",
      "order=score&min_score=200",
      "order=ended&limit=100",
      "q=zzz",
  };
  std::string out = R"("query_ms":{)";
  std::vector<double> all;
  for (const char* const text : queries) {
    std::vector<std::string> variants = {text};
    // Only the query without filters is also run from the cursor, so the first page and a deep
    // page can be compared.
    if (std::string_view(text).empty()) variants.push_back("cursor=" + lastCursor);
    for (const std::string& query : variants) {
      const auto parsed = dealfeed::parseArchiveQuery(query);
      if (!std::holds_alternative<dealfeed::ArchiveQuery>(parsed)) fail("bad query " + query);
      std::vector<double> samples;
      for (int i = 0; i < rounds; ++i) {
        const auto started = Clock::now();
        const std::string body =
            dealfeed::archive::listTopics(*db, std::get<dealfeed::ArchiveQuery>(parsed));
        samples.push_back(ms(Clock::now() - started));
        // Applies to q=zzz too: an answer without topics still has to have a body of 10 bytes or
        // more.
        if (body.size() < 10) fail("empty answer");
      }
      all.insert(all.end(), samples.begin(), samples.end());
      // out ends in { only before the first entry, so each later one gets its comma here.
      if (out.back() != '{') out += ",";
      // The query text is the JSON key, cut to 40 characters because the cursor may be long. A new
      // query must differ from the others within that length.
      out += "\"" + (query.empty() ? std::string("(none)") : query.substr(0, 40)) +
             "\":" + percentiles(samples);
    }
  }
  char tail[256];
  std::snprintf(tail, sizeof tail, R"(},"query_all_ms":%s,"stored_topics":%zu,"fill_s":%.1f)",
                percentiles(all).c_str(), topics, fillSeconds);
  return out + tail;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t topics = 1'000'000;
  int publications = 1440, rounds = 50;
  bool postgres = true, queries = true;
  std::string fillPath;
  double fillSeconds = 0;  // 0: no limit
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves the loop's own i forward, so the loop does not read the value as a flag. Call it once
    // per flag.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--topics") {
      topics = std::stoul(value());
    } else if (arg == "--publications") {
      publications = std::stoi(value());
    } else if (arg == "--rounds") {
      rounds = std::stoi(value());
    } else if (arg == "--no-postgres") {
      postgres = false;
    } else if (arg == "--no-queries") {
      queries = false;
    } else if (arg == "--fill") {
      fillPath = value();
    } else if (arg == "--fill-seconds") {
      fillSeconds = std::stod(value());
    } else {
      fail(
          "usage: bench_archive [--topics N] [--publications N] [--rounds N] [--no-postgres] "
          "[--no-queries] [--fill PATH [--fill-seconds S]]");
    }
  }

  // Fill mode ends the program here, without measurements and without the temporary folder, so the
  // store at the path remains.
  if (!fillPath.empty()) {
    // A file already at the path is deleted first, so the store starts out empty.
    std::filesystem::remove(fillPath);
    const auto parsed = store::parseAddress("sqlite://" + fillPath);
    if (const auto* problem = std::get_if<std::string>(&parsed)) fail(*problem);
    const auto db = store::open(std::get<store::Address>(parsed));
    store::migrate(*db, dealfeed::archive::kSchemaTable, dealfeed::archive::migrations());
    const auto started = Clock::now();
    // Seconds come as a double and the clock counts in whole ticks, hence the cast. Without a
    // limit the deadline is the latest time the clock can hold.
    const auto deadline = fillSeconds > 0
                              ? started + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(fillSeconds))
                              : Clock::time_point::max();
    const std::size_t stored = fill(*db, topics, deadline);
    // The service opens a file whose log of writes is already in it.
    db->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    std::printf("{\"stored_topics\":%zu,\"fill_s\":%.1f}\n", stored,
                ms(Clock::now() - started) / 1000);
    return 0;
  }

  std::string pattern = (std::filesystem::temp_directory_path() / "archive-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  const std::filesystem::path dir = pattern;
  int files = 0;
  // Each call of fresh raises files, so the stores are bench1.db, bench2.db and so on in the
  // temporary folder, which is deleted at the end.
  const Engine sqlite{"sqlite",
                      [&] {
                        const std::string url =
                            "sqlite://" +
                            (dir / ("bench" + std::to_string(++files) + ".db")).string();
                        return std::get<store::Address>(store::parseAddress(url));
                      },
                      [](store::Database& db) {
                        // Moves the write-ahead log into the main file and empties it before the
                        // size is read, both before and after the day. The size is pages times
                        // bytes per page: 1,000 pages of 4,096 bytes are 4,096,000.
                        db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
                        const auto rows = db.query("PRAGMA page_count");
                        const auto size = db.query("PRAGMA page_size");
                        return rows.at(0).integer(0) * size.at(0).integer(0);
                      }};
  // Each engine's fragments go into one object under its name. With --no-queries the large fill is
  // left out as well, since queryOver does it.
  std::string out = "{\"sqlite\":{" + writeDay(sqlite, publications) +
                    (queries ? "," + queryOver(sqlite, topics, rounds) : "") + "}";

#ifdef BENCH_WITH_POSTGRES
  std::unique_ptr<testing_support::Postgres> server;
  // Empty means PostgreSQL can run; otherwise it holds the reason, which goes into the output in
  // place of figures.
  const std::string why = postgres ? testing_support::Postgres::unavailable() : "--no-postgres";
  if (why.empty()) {
    server = std::make_unique<testing_support::Postgres>();
    const Engine pg{
        "postgres",
        [&] {
          // Creates a database on each call, so the writes and the queries each start from an
          // empty one on the same server.
          const std::string url =
              server->url(testing_support::Postgres::kPasswordUser,
                          testing_support::Postgres::kPassword, server->createDatabase());
          return std::get<store::Address>(store::parseAddress(url));
        },
        [](store::Database& db) {
          // Makes the space of dead rows reusable before measuring. The size is of the whole
          // database, but its starting part cancels out when writeDay subtracts before from after.
          db.execute("VACUUM");
          return db.query("SELECT pg_database_size(current_database())").at(0).integer(0);
        }};
    out += ",\"postgres\":{" + writeDay(pg, publications) +
           (queries ? "," + queryOver(pg, topics, rounds) : "") + "}";
  } else {
    out += ",\"postgres\":\"skipped: " + why + "\"";
  }
#else
  (void)postgres;
  out += ",\"postgres\":\"skipped: built without the test support folder\"";
#endif
  // By now writeDay and queryOver have returned and their database handles are gone, so no store
  // in the folder is still open.
  std::filesystem::remove_all(dir);
  std::printf("%s}\n", out.c_str());
  return 0;
}
