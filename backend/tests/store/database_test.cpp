#include "platform/store/database.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cfloat>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "postgres.hpp"
#include "raw_client.hpp"
#include "scratch_dir.hpp"

namespace {

using platform::store::Address;
using platform::store::Database;
using platform::store::Engine;
using platform::store::Migration;
using platform::store::Row;
using platform::store::StoreError;
using platform::store::Value;
using testing_support::Postgres;
using testing_support::PostgresEnvironment;
using testing_support::ScratchDir;

const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

std::string sqliteUrl(const std::string& path) {
  return "sqlite://" + boost::urls::encode(path, boost::urls::pchars + '/');
}

Address addressOf(const std::string& url) {
  auto parsed = platform::store::parseAddress(url);
  if (auto* why = std::get_if<std::string>(&parsed)) throw std::runtime_error(*why);
  return std::get<Address>(parsed);
}

// The message of the StoreError that `work` throws, or "<no StoreError>".
std::string storeError(const std::function<void()>& work) {
  try {
    work();
  } catch (const StoreError& e) {
    return e.what();
  }
  return "<no StoreError>";
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

std::string describe(const Value& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return "integer " + std::to_string(*n);
  if (const auto* d = std::get_if<double>(&value)) return "real " + Row({*d}).text(0);
  if (const auto* s = std::get_if<std::string>(&value)) {
    return "text \"" + s->substr(0, 80) + (s->size() > 80 ? "..." : "") + "\"";
  }
  return "null";
}

// The same cases against each engine: SQLite in a scratch folder, and a
// database of its own on the shared PostgreSQL server, reached as the role
// that gives a password, which no message may show.
class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (postgres()) {
      std::string why;
      server_ = PostgresEnvironment::server(&why);
      if (server_ == nullptr) GTEST_SKIP() << why;
    }
    useNewDatabase();
  }

  // Points url_ at an empty database of its own.
  void useNewDatabase() {
    if (!postgres()) {
      url_ = sqliteUrl(scratch_.path("store" + std::to_string(++databases_) + ".db"));
      redacted_ = url_;
      return;
    }
    const std::string name = server_->createDatabase();
    url_ = server_->url(Postgres::kPasswordUser, Postgres::kPassword, name);
    redacted_ = "postgresql://" + std::string(Postgres::kPasswordUser) +
                ":***@127.0.0.1:" + std::to_string(server_->port()) + "/" + name;
  }

  std::unique_ptr<Database> connect() const { return platform::store::open(addressOf(url_)); }

  bool postgres() const { return GetParam() == Engine::Postgres; }

  // What every message of the store must be: about this address, on one line, without the password.
  void expectNamed(const std::string& message) const {
    EXPECT_EQ(message.rfind(redacted_ + ": ", 0), 0u) << message;
    EXPECT_FALSE(contains(message, "sesame")) << message;
    EXPECT_FALSE(contains(message, "\n")) << message;
  }

  std::int64_t count(Database& db, const std::string& table) const {
    return db.query("SELECT count(*) FROM " + table).at(0).integer(0);
  }

  ScratchDir scratch_;
  Postgres* server_ = nullptr;
  std::string url_;
  std::string redacted_;
  int databases_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) {
                           return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
                         });

struct RoundTrip {
  const char* name;
  const char* column;
  Value value;
};

const std::vector<RoundTrip> kRoundTrips = {
    {"largest integer", "i", std::numeric_limits<std::int64_t>::max()},
    {"smallest integer", "i", std::numeric_limits<std::int64_t>::min()},
    {"zero", "i", std::int64_t{0}},
    {"a fraction with no exact binary form", "r", 0.1},
    {"a negative fraction", "r", -2.5},
    {"largest double", "r", DBL_MAX},
    {"lowest double", "r", -DBL_MAX},
    {"smallest subnormal", "r", std::numeric_limits<double>::denorm_min()},
    {"empty text is not null", "t", std::string()},
    {"UTF-8", "t", std::string("Gr\u00fc\u00dfe aus K\u00f6ln, \u6771\u4eac, \U0001F642")},
    {"SQL in a value", "t", std::string("'); DROP TABLE kinds; --")},
    {"placeholders in a value", "t", std::string("?1 $1 ? :name")},
    {"long text", "t", std::string(100000, 'x')},
    {"null integer", "i", std::monostate{}},
    {"null real", "r", std::monostate{}},
    {"null text", "t", std::monostate{}},
};

TEST_P(StoreTest, EachKindOfValueComesBackAsItWent) {
  auto db = connect();
  db->execute("CREATE TABLE kinds (id INTEGER PRIMARY KEY, i BIGINT, r DOUBLE PRECISION, t TEXT)");
  std::int64_t id = 0;
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    ++id;
    db->execute(std::string("INSERT INTO kinds (id, ") + c.column + ") VALUES (?1, ?2)",
                {id, c.value});
    const auto rows =
        db->query(std::string("SELECT ") + c.column + " FROM kinds WHERE id = ?1", {id});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].value(0) == c.value)
        << describe(rows[0].value(0)) << " came back for " << describe(c.value);
  }
  // The value that reads as SQL was bound: the table is still there, whole.
  EXPECT_EQ(count(*db, "kinds"), id);
}

TEST_P(StoreTest, TextWithNulIsKeptOrRefusedNeverCut) {
  auto db = connect();
  db->execute("CREATE TABLE notes (t TEXT)");
  const std::string text("before\0after", 12);
  const std::string error =
      storeError([&] { db->execute("INSERT INTO notes VALUES (?1)", {text}); });
  if (postgres()) {
    expectNamed(error);
    EXPECT_TRUE(contains(error, "NUL")) << error;
    EXPECT_EQ(count(*db, "notes"), 0);
  } else {
    EXPECT_EQ(error, "<no StoreError>");
    EXPECT_EQ(db->query("SELECT t FROM notes").at(0).text(0), text);
  }
}

struct Placeholders {
  const char* name;
  const char* sql;
  std::vector<Value> parameters;
  std::vector<std::string> row;
  bool postgresOnly = false;
};

const std::vector<Placeholders> kPlaceholders = {
    {"in a literal", "SELECT '?1', ?1", {std::string("x")}, {"?1", "x"}},
    {"after a doubled quote", "SELECT 'it''s ?2', ?1", {std::string("x")}, {"it's ?2", "x"}},
    {"in a quoted name", R"(SELECT "?2" FROM (SELECT ?1 AS "?2") AS q)", {std::string("x")}, {"x"}},
    {"in a line comment", "SELECT ?1 -- or ?2\n", {std::string("x")}, {"x"}},
    {"in a block comment", "SELECT /* ?2 */ ?1", {std::string("x")}, {"x"}},
    {"by number, not by place", "SELECT ?2, ?1", {std::string("a"), std::string("b")}, {"b", "a"}},
    {"one used twice",
     "SELECT CAST(?1 AS TEXT) || CAST(?1 AS TEXT)",
     {std::string("ab")},
     {"abab"}},
    {"the tenth",
     "SELECT ?10, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9",
     {std::string("1"), std::string("2"), std::string("3"), std::string("4"), std::string("5"),
      std::string("6"), std::string("7"), std::string("8"), std::string("9"), std::string("10")},
     {"10", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
    {"in a dollar-quoted string", "SELECT $$?2$$, ?1", {std::string("x")}, {"?2", "x"}, true},
    {"in a tagged dollar quote",
     "SELECT $q$ it's ?2 $q$, ?1",
     {std::string("x")},
     {" it's ?2 ", "x"},
     true},
    {"in an escape string", R"(SELECT E'\' ?2', ?1)", {std::string("x")}, {"' ?2", "x"}, true},
};

TEST_P(StoreTest, NumberedParametersOutsideQuotesAndComments) {
  auto db = connect();
  for (const Placeholders& c : kPlaceholders) {
    if (c.postgresOnly && !postgres()) continue;
    SCOPED_TRACE(c.name);
    std::vector<Row> rows;
    const std::string error = storeError([&] { rows = db->query(c.sql, c.parameters); });
    ASSERT_EQ(error, "<no StoreError>");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), c.row.size());
    for (std::size_t i = 0; i < c.row.size(); ++i) EXPECT_EQ(rows[0].text(i), c.row[i]);
  }
}

struct Refused {
  const char* name;
  const char* sql;
  std::vector<Value> parameters;
  const char* why;  // in either engine's words
  const char* orWhy;
};

const std::vector<Refused> kRefused = {
    {"too few values", "SELECT ?1, ?2", {std::string("a")}, "takes 2 parameters, 1 given", ""},
    {"too many values",
     "SELECT ?1",
     {std::string("a"), std::string("b")},
     "takes 1 parameters, 2 given",
     ""},
    {"values for none", "SELECT 1", {std::int64_t{1}}, "takes 0 parameters, 1 given", ""},
    {"two statements", "SELECT 1; SELECT 2", {}, "one statement", "multiple commands"},
    {"a syntax error", "SELEC 1", {}, "syntax error", ""},
    {"no such table", "SELECT * FROM nowhere", {}, "nowhere", ""},
};

TEST_P(StoreTest, RefusedStatementsSayWhyAndWhere) {
  auto db = connect();
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.name);
    const std::string error = storeError([&] { db->execute(c.sql, c.parameters); });
    expectNamed(error);
    EXPECT_TRUE(contains(error, c.why) || (*c.orWhy != '\0' && contains(error, c.orWhy))) << error;
  }
  // Still usable after all of that.
  EXPECT_EQ(db->query("SELECT ?1", {std::int64_t{7}}).at(0).integer(0), 7);
}

TEST_P(StoreTest, TransactionCommitsWhatItDid) {
  auto db = connect();
  db->execute("CREATE TABLE deals (title TEXT)");
  db->transaction([&] {
    db->execute("INSERT INTO deals VALUES (?1)", {std::string("one")});
    db->execute("INSERT INTO deals VALUES (?1)", {std::string("two")});
  });
  auto other = connect();
  EXPECT_EQ(count(*other, "deals"), 2);
}

struct Thrown {};

TEST_P(StoreTest, TransactionRollsBackWhenItsWorkThrows) {
  auto db = connect();
  db->execute("CREATE TABLE deals (title TEXT)");
  EXPECT_THROW(db->transaction([&] {
    db->execute("INSERT INTO deals VALUES (?1)", {std::string("lost")});
    throw Thrown{};
  }),
               Thrown);
  EXPECT_EQ(count(*db, "deals"), 0);
  EXPECT_EQ(count(*connect(), "deals"), 0);

  EXPECT_THROW(db->transaction([&] {
    db->execute("INSERT INTO deals VALUES (?1)", {std::string("lost")});
    db->transaction([] {});
  }),
               std::logic_error);
  EXPECT_EQ(count(*db, "deals"), 0);

  // Neither left a transaction open behind it.
  db->transaction([&] { db->execute("INSERT INTO deals VALUES (?1)", {std::string("kept")}); });
  EXPECT_EQ(count(*connect(), "deals"), 1);
}

TEST_P(StoreTest, CommitThatFailsLeavesNoTransactionOpen) {
  auto db = connect();
  // Deferred: the missing parent is found at COMMIT (and only with foreign keys on).
  db->executeScript(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (parent INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  const std::string error = storeError([&] {
    db->transaction([&] { db->execute("INSERT INTO child VALUES (?1)", {std::int64_t{7}}); });
  });
  expectNamed(error);
  EXPECT_TRUE(contains(error, "FOREIGN KEY") || contains(error, "foreign key")) << error;
  db->transaction([&] { db->execute("INSERT INTO parent VALUES (?1)", {std::int64_t{1}}); });
  auto other = connect();
  EXPECT_EQ(count(*other, "child"), 0);
  EXPECT_EQ(count(*other, "parent"), 1);
}

TEST_P(StoreTest, TransactionWithAFailedStatementIsNotReportedCommittedWhenItWasNot) {
  auto db = connect();
  db->execute("CREATE TABLE deals (title TEXT NOT NULL)");
  auto work = [&] {
    db->execute("INSERT INTO deals VALUES (?1)", {std::string("one")});
    EXPECT_THROW(db->execute("INSERT INTO deals VALUES (?1)", {std::monostate{}}), StoreError);
  };
  const std::string error = storeError([&] { db->transaction(work); });
  if (postgres()) {
    // PostgreSQL aborts the whole transaction at the failed statement.
    expectNamed(error);
    EXPECT_TRUE(contains(error, "rolled back")) << error;
    EXPECT_EQ(count(*connect(), "deals"), 0);
  } else {
    // SQLite undoes the failed statement alone.
    EXPECT_EQ(error, "<no StoreError>");
    EXPECT_EQ(count(*connect(), "deals"), 1);
  }
}

TEST_P(StoreTest, RowCallbackMayRunTheSameStatementAgain) {
  auto db = connect();
  db->execute("CREATE TABLE n (v INTEGER)");
  for (std::int64_t v = 1; v <= 3; ++v) db->execute("INSERT INTO n VALUES (?1)", {v});
  const char* below = "SELECT v FROM n WHERE v < ?1 ORDER BY v";
  std::vector<std::string> pairs;
  db->execute(below, {std::int64_t{4}}, [&](const Row& outer) {
    db->execute(below, {outer.integer(0)},
                [&](const Row& inner) { pairs.push_back(outer.text(0) + ">" + inner.text(0)); });
  });
  EXPECT_EQ(pairs, (std::vector<std::string>{"2>1", "3>1", "3>2"}));
}

// Three steps: a table, a column with a row, and a step in each engine's own SQL.
std::vector<Migration> steps(std::size_t how_many) {
  std::vector<Migration> all = {
      {"CREATE TABLE topics (id INTEGER PRIMARY KEY, title TEXT NOT NULL)",
       "CREATE TABLE topics (id INTEGER PRIMARY KEY, title TEXT NOT NULL)"},
      {"ALTER TABLE topics ADD COLUMN votes INTEGER NOT NULL DEFAULT 0;"
       "INSERT INTO topics (id, title) VALUES (1, 'first')",
       "ALTER TABLE topics ADD COLUMN votes INTEGER NOT NULL DEFAULT 0;"
       "INSERT INTO topics (id, title) VALUES (1, 'first')"},
      {"CREATE TABLE made_by (name TEXT); INSERT INTO made_by VALUES ('sqlite')",
       "CREATE TABLE made_by (name TEXT); INSERT INTO made_by VALUES ('postgres')"},
  };
  all.resize(how_many);
  return all;
}

void expectAtThree(Database& db, Engine engine) {
  const auto versions = db.query("SELECT version FROM schema_version");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].integer(0), 3);
  // Step 2 ran once: one row, with the column it added.
  EXPECT_EQ(db.query("SELECT count(*), min(votes) FROM topics").at(0).text(0), "1");
  EXPECT_EQ(db.query("SELECT name FROM made_by").at(0).text(0),
            engine == Engine::Sqlite ? "sqlite" : "postgres");
}

TEST_P(StoreTest, MigratesFromWhereverItIsToTheLast) {
  struct Start {
    const char* name;
    std::size_t before;  // steps applied by an older build first
  };
  for (const Start start : {Start{"a new database", 0}, Start{"after step 1", 1},
                            Start{"after step 2", 2}, Start{"already at the last", 3}}) {
    SCOPED_TRACE(start.name);
    useNewDatabase();
    auto db = connect();
    if (start.before > 0) {
      ASSERT_EQ(platform::store::migrate(*db, "schema_version", steps(start.before)),
                static_cast<int>(start.before));
    }
    EXPECT_EQ(platform::store::migrate(*db, "schema_version", steps(3)), 3);
    expectAtThree(*db, GetParam());
  }
}

TEST_P(StoreTest, RefusesADatabaseNewerThanTheBuild) {
  auto db = connect();
  platform::store::migrate(*db, "schema_version", steps(3));
  const std::string error =
      storeError([&] { platform::store::migrate(*db, "schema_version", steps(2)); });
  expectNamed(error);
  EXPECT_TRUE(contains(error, "schema version 3 is newer than this build knows (2)")) << error;
  expectAtThree(*db, GetParam());
}

TEST_P(StoreTest, MigrationThatFailsLeavesTheVersionAsItWas) {
  auto db = connect();
  std::vector<Migration> broken = steps(2);
  broken.push_back({"CREATE TABLE made_by (name TEXT); INSERT INTO nowhere VALUES (1)",
                    "CREATE TABLE made_by (name TEXT); INSERT INTO nowhere VALUES (1)"});
  const std::string error =
      storeError([&] { platform::store::migrate(*db, "schema_version", broken); });
  expectNamed(error);
  EXPECT_TRUE(contains(error, "nowhere") && contains(error, "migration 3")) << error;
  EXPECT_EQ(db->query("SELECT version FROM schema_version").at(0).integer(0), 2);
  // The script's first statement went with the rest.
  EXPECT_NE(storeError([&] { db->query("SELECT * FROM made_by"); }), "<no StoreError>");

  EXPECT_EQ(platform::store::migrate(*db, "schema_version", steps(3)), 3);
  expectAtThree(*db, GetParam());
}

TEST_P(StoreTest, TwoProcessesStartingAtOnceMigrateOnce) {
  auto first = connect();
  auto second = connect();
  std::latch ready(2);
  std::string errors[2];
  int reached[2] = {0, 0};
  auto migrateWith = [&](Database& db, int i) {
    ready.arrive_and_wait();
    try {
      reached[i] = platform::store::migrate(db, "schema_version", steps(3));
    } catch (const std::exception& e) {
      errors[i] = e.what();
    }
  };
  std::thread a(migrateWith, std::ref(*first), 0);
  std::thread b(migrateWith, std::ref(*second), 1);
  a.join();
  b.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(reached[0], 3);
  EXPECT_EQ(reached[1], 3);
  expectAtThree(*first, GetParam());
}

TEST_P(StoreTest, VersionTableMustHaveAPlainName) {
  auto db = connect();
  for (const char* name : {"", "1st", "versions; DROP TABLE x", "a\"b", "schema.version"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(platform::store::migrate(*db, name, steps(1)), std::invalid_argument);
  }
}

// Runs `work` in a child process as the user nobody when this one is root,
// whom file permissions do not stop; what it returned.
std::string asUnprivileged(const std::function<std::string()>& work) {
  if (geteuid() != 0) return work();
  int ends[2];
  if (pipe(ends) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    const uid_t nobody = 65534;
    std::string out = setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0
                          ? work()
                          : "cannot become nobody";
    const ssize_t ignored = write(ends[1], out.data(), out.size());
    (void)ignored;
    _exit(0);
  }
  close(ends[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return out;
}

struct StartupFailure {
  const char* name;
  std::function<std::string(const ScratchDir&)> path;  // makes what the address names
  const char* cause;
  bool unprivileged = false;  // root would open it anyway
};

const std::vector<StartupFailure> kStartupFailures = {
    {"a directory",
     [](const ScratchDir& dir) {
       std::filesystem::create_directory(dir.path("folder.db"));
       return dir.path("folder.db");
     },
     "is a directory"},
    {"a folder that is missing", [](const ScratchDir& dir) { return dir.path("missing/store.db"); },
     "No such file or directory"},
    {"a file of random bytes",
     [](const ScratchDir& dir) {
       std::mt19937 bytes(7);
       std::string junk(8192, '\0');
       for (char& c : junk) c = static_cast<char>(bytes());
       return dir.write("junk.db", junk);
     },
     "file is not a database"},
    {"a database that cannot be written",
     [](const ScratchDir& dir) {
       const std::string path = dir.path("sealed.db");
       platform::store::open(addressOf(sqliteUrl(path)))->execute("CREATE TABLE t (x INTEGER)");
       // As wal and shm files would be made next to it, only the main file is sealed.
       std::filesystem::remove(path + "-wal");
       std::filesystem::remove(path + "-shm");
       chmod(path.c_str(), 0444);
       chmod(dir.path("").c_str(), 0755);
       return path;
     },
     "attempt to write a readonly database", true},
};

TEST(SqliteStartup, FailsAtOpenNamingTheFileAndTheCause) {
  for (const StartupFailure& c : kStartupFailures) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string url = sqliteUrl(c.path(dir));
    auto openIt = [&] { return storeError([&] { platform::store::open(addressOf(url)); }); };
    const std::string error = c.unprivileged ? asUnprivileged(openIt) : openIt();
    EXPECT_EQ(error.rfind(url + ": ", 0), 0u) << error;
    EXPECT_TRUE(contains(error, c.cause)) << error;
  }
}

TEST(SqliteStartup, EscapedPathNamesTheDecodedFile) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path("deal data"));
  const std::string url = sqliteUrl(dir.path("deal data") + "/store.db");
  ASSERT_TRUE(contains(url, "deal%20data"));
  platform::store::open(addressOf(url))->execute("CREATE TABLE t (x INTEGER)");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path("deal data") + "/store.db"));
}

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = PostgresEnvironment::server(&why);
    if (server_ == nullptr) GTEST_SKIP() << why;
  }
  Postgres* server_ = nullptr;
};

TEST_F(PostgresTest, FailuresAtOpenNameTheAddressWithoutThePassword) {
  const std::string database = server_->createDatabase();
  const std::string nobodyListens = "127.0.0.1:" + std::to_string(testing_support::freePort());
  const std::string here = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    const char* name;
    std::string url;
    std::string redacted;
    const char* cause;
  };
  const std::string user = Postgres::kPasswordUser;
  const Case cases[] = {
      {"a port nobody listens on",
       "postgresql://" + user + ":open%20sesame%2F42@" + nobodyListens + "/x",
       "postgresql://" + user + ":***@" + nobodyListens + "/x", "refused"},
      {"the password as a parameter",
       "postgresql://" + user + "@" + nobodyListens + "/x?password=open%20sesame%2F42",
       "postgresql://" + user + "@" + nobodyListens + "/x?password=***", "refused"},
      {"a wrong password", "postgresql://" + user + ":sesame-not@" + here + "/" + database,
       "postgresql://" + user + ":***@" + here + "/" + database, "password authentication failed"},
      {"no such database", server_->url(user, Postgres::kPassword, "no_such_db"),
       "postgresql://" + user + ":***@" + here + "/no_such_db", "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = storeError([&] { platform::store::open(addressOf(c.url)); });
    EXPECT_EQ(error.rfind(c.redacted + ": ", 0), 0u) << error;
    EXPECT_TRUE(contains(error, c.cause)) << error;
    EXPECT_FALSE(contains(error, "sesame")) << error;
    EXPECT_FALSE(contains(error, "\n")) << error;
  }
}

TEST_F(PostgresTest, ConnectionToAServerThatWentAwayIsUnhealthyAndANewOneWorksOnceItIsBack) {
  const std::string url =
      server_->url(Postgres::kPasswordUser, Postgres::kPassword, server_->createDatabase());
  auto db = platform::store::open(addressOf(url));
  db->execute("CREATE TABLE t (x INTEGER)");
  EXPECT_TRUE(db->healthy());

  server_->stop();
  EXPECT_FALSE(db->healthy());
  const std::string error =
      storeError([&] { db->execute("INSERT INTO t VALUES (?1)", {std::int64_t{1}}); });
  EXPECT_EQ(error.rfind(db->address().redacted + ": ", 0), 0u) << error;
  EXPECT_FALSE(contains(error, "sesame")) << error;
  EXPECT_NE(storeError([&] { platform::store::open(addressOf(url)); }), "<no StoreError>");

  server_->start();
  EXPECT_FALSE(db->healthy());
  auto again = platform::store::open(addressOf(url));
  EXPECT_TRUE(again->healthy());
  again->execute("INSERT INTO t VALUES (?1)", {std::int64_t{1}});
  EXPECT_EQ(again->query("SELECT count(*) FROM t").at(0).integer(0), 1);
}

}  // namespace
