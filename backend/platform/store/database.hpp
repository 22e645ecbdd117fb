#pragma once
// A relational database behind one small interface: SQLite (libsqlite3) or
// PostgreSQL (libpq), chosen by the address. Statements take their values as
// bound parameters, never spliced into the SQL. Nothing here knows what the
// service keeps; the parts that keep something bring their schema.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::store {

enum class Engine { Sqlite, Postgres };

// What an address names: the engine and what to hand it.
struct Address {
  Engine engine = Engine::Sqlite;
  std::string target;    // SQLite: the file's absolute path; PostgreSQL: the URI as given
  std::string redacted;  // the address with any password replaced by "***", for logs and errors
};

// The address of `url` ("sqlite:///abs/path.db", "postgres://..." or
// "postgresql://..."), or what is wrong with it (naming the address, its
// password left out).
std::variant<Address, std::string> parseAddress(std::string_view url);

// A value bound to a statement's parameter or read from a result column.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

// One row of a result, by column position.
class Row {
 public:
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}
  std::size_t size() const { return values_.size(); }
  bool isNull(std::size_t i) const { return std::holds_alternative<std::monostate>(values_.at(i)); }
  // A column's value; 0, 0.0 or "" for null. An integer column read as text
  // or the other way round is converted.
  std::int64_t integer(std::size_t i) const;
  double real(std::size_t i) const;
  std::string text(std::size_t i) const;
  const Value& value(std::size_t i) const { return values_.at(i); }

 private:
  std::vector<Value> values_;
};

// A failure of the database: the engine's message, with the redacted address.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One connection. Not thread-safe: one thread uses it at a time.
// Parameters are written "?1", "?2", ... in the SQL for both engines (the
// PostgreSQL engine turns them into "$1", "$2", ...).
class Database {
 public:
  virtual ~Database() = default;

  virtual Engine engine() const = 0;
  const Address& address() const { return address_; }

  // Runs one statement; the rows it returns are passed to `row` in order.
  // Throws StoreError.
  virtual void execute(std::string_view sql, const std::vector<Value>& parameters = {},
                       const std::function<void(const Row&)>& row = {}) = 0;
  // Rows a statement returns, all at once.
  std::vector<Row> query(std::string_view sql, const std::vector<Value>& parameters = {});
  // Runs several statements with no parameters (a migration's script).
  virtual void executeScript(std::string_view sql) = 0;

  // Runs `work` in one transaction: committed when it returns, rolled back
  // when it throws (and the exception passed on).
  void transaction(const std::function<void()>& work);

  // True while the connection is usable; false after the server went away.
  virtual bool healthy() = 0;

 protected:
  explicit Database(Address address) : address_(std::move(address)) {}
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;

 private:
  Address address_;
  bool inTransaction_ = false;
};

struct OpenOptions {
  // How long SQLite waits for a lock held by another connection, and
  // PostgreSQL for a connection to be made.
  std::chrono::milliseconds busyTimeout{std::chrono::seconds(5)};
};

// Opens the database of `address`: SQLite in WAL mode with synchronous=NORMAL
// and the busy time-out, the file made if missing (its folder must exist);
// PostgreSQL through libpq. Throws StoreError naming the redacted address and
// the cause: a folder, a file that cannot be written, a file that is not a
// database, a server that refuses.
std::unique_ptr<Database> open(const Address& address, const OpenOptions& options = {});

// A schema's history: migration i (from 1) brings the schema from version
// i-1 to i. Each gives its SQL for each engine (the same text where it can).
struct Migration {
  std::string sqlite;
  std::string postgres;
};

// Brings `db` to the last version of `migrations`, each step in a
// transaction of its own, recording the version in a table named `table`.
// A database whose version is newer than `migrations` knows throws
// StoreError naming both versions. Returns the version reached.
int migrate(Database& db, std::string_view table, const std::vector<Migration>& migrations);

}  // namespace platform::store
