/*
 * Brings a schema up to date one migration at a time, keeping the version reached in a one-row
 * table. Each pass of the loop is a transaction that reads the version afresh, so steps applied
 * meanwhile by another process are not run again. The loop ends with a pass that finds nothing
 * left to do.
 */
#include <stdexcept>

#include "platform/store/database.hpp"

namespace platform::store {

namespace {

// The name is written into the SQL, so it must be one that needs no quoting.
bool plainName(std::string_view name) {
  // PostgreSQL cuts identifiers to 63 bytes by default, so a longer name is refused.
  if (name.empty() || name.size() > 63 || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

int migrate(Database& db, std::string_view table, const std::vector<Migration>& migrations) {
  if (!plainName(table)) {
    throw std::invalid_argument("migrate: \"" + std::string(table) +
                                "\" is not a plain table name (letters, digits, _)");
  }
  const std::string name(table);
  const int known = static_cast<int>(migrations.size());
  const bool postgres = db.engine() == Engine::Postgres;
  const std::string& address = db.address().redacted;

  int reached = -1;
  while (reached < 0) {
    db.transaction([&] {
      // Two processes that start at once take turns here; SQLite's BEGIN
      // IMMEDIATE has already taken the write lock.
      if (postgres) db.execute("SELECT pg_advisory_xact_lock(hashtext(?1))", {name});
      db.execute("CREATE TABLE IF NOT EXISTS " + name + " (version INTEGER NOT NULL)");
      const std::vector<Row> rows = db.query("SELECT version FROM " + name);
      if (rows.size() > 1) {
        throw StoreError(address + ": table " + name + " holds " + std::to_string(rows.size()) +
                         " rows; it keeps one, the schema's version");
      }
      // The row must exist for the UPDATE below to change anything. The list was read before this
      // insert, so it is still empty on the next line and gives version 0.
      if (rows.empty()) db.execute("INSERT INTO " + name + " (version) VALUES (0)");
      const std::int64_t version = rows.empty() ? 0 : rows[0].integer(0);
      if (version < 0) {
        throw StoreError(address + ": table " + name + " holds version " + std::to_string(version) +
                         ", which no build makes");
      }
      if (version > known) {
        throw StoreError(address + ": schema version " + std::to_string(version) +
                         " is newer than this build knows (" + std::to_string(known) + ")");
      }
      if (version == known) {
        // The return leaves only the lambda: the transaction still commits, and then the loop
        // stops.
        reached = known;
        return;
      }
      // Version v is also the index of migration v+1. From version 1 with three migrations, the
      // passes run indexes 1 and 2, and a third pass finds version 3.
      const Migration& step = migrations[static_cast<std::size_t>(version)];
      try {
        db.executeScript(postgres ? step.postgres : step.sqlite);
      } catch (const StoreError& e) {
        throw StoreError(std::string(e.what()) + " (migration " + std::to_string(version + 1) +
                         " of " + name + ")");
      }
      // Shares the script's transaction, so schema and version change together; a script with its
      // own COMMIT would break that.
      db.execute("UPDATE " + name + " SET version = ?1", {version + 1});
    });
  }
  return reached;
}

}  // namespace platform::store
