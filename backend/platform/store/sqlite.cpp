#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "platform/store/database.hpp"
#include "platform/store/detail.hpp"

namespace platform::store::detail {

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

bool onlyBlanks(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r' && *text != ';') {
      return false;
    }
  }
  return true;
}

class SqliteDatabase final : public Database {
 public:
  SqliteDatabase(const Address& address, sqlite3* db) : Database(address), db_(db) {}
  ~SqliteDatabase() override {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
  }
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  Engine engine() const override { return Engine::Sqlite; }

  void execute(std::string_view sql, const std::vector<Value>& parameters,
               const std::function<void(const Row&)>& row) override {
    sqlite3_stmt* statement = cached(sql);
    if (statement == nullptr) return;  // only blanks or comments
    // A row callback that runs the same text again gets a statement of its own.
    const bool oneOff = sqlite3_stmt_busy(statement) != 0;
    if (oneOff) statement = prepare(sql, 0);
    struct Done {
      sqlite3_stmt* statement;
      bool oneOff;
      ~Done() {
        if (oneOff) {
          sqlite3_finalize(statement);
          return;
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
      }
    } done{statement, oneOff};

    bind(statement, sql, parameters);
    for (;;) {
      const int status = sqlite3_step(statement);
      if (status == SQLITE_DONE) return;
      if (status != SQLITE_ROW) fail(sql);
      if (row) row(read(statement));
    }
  }

  void executeScript(std::string_view sql) override {
    char* error = nullptr;
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error) == SQLITE_OK) return;
    const std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw StoreError(address().redacted + ": " + message + ", in: " + excerpt(sql));
  }

  // A file has no connection to lose.
  bool healthy() override { return true; }

  // One start-up statement; its failure names the cause alone ("file is not a database").
  std::string startupPragma(const char* sql) {
    std::string result;
    char* error = nullptr;
    auto keep = [](void* out, int columns, char** values, char**) {
      if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
      return 0;
    };
    if (sqlite3_exec(db_, sql, keep, &result, &error) != SQLITE_OK) {
      const std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
      sqlite3_free(error);
      throw StoreError(address().redacted + ": " + message);
    }
    return result;
  }

  sqlite3* handle() const { return db_; }

 protected:
  // IMMEDIATE takes the write lock at the start, so two writers queue on the
  // busy time-out instead of one failing when it first writes.
  void begin() override { execute("BEGIN IMMEDIATE", {}, {}); }
  void commit() override { execute("COMMIT", {}, {}); }
  void rollback() override {
    // A failed COMMIT can leave the transaction open, or SQLite may have ended it already.
    if (sqlite3_get_autocommit(db_) == 0) execute("ROLLBACK", {}, {});
  }

 private:
  [[noreturn]] void fail(std::string_view sql) const {
    throw StoreError(address().redacted + ": " + sqlite3_errmsg(db_) + ", in: " + excerpt(sql));
  }

  sqlite3_stmt* prepare(std::string_view sql, unsigned flags) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &statement,
                           &tail) != SQLITE_OK) {
      fail(sql);
    }
    // The text ends at the first statement; anything after it would be dropped unseen.
    const std::string rest(tail, sql.data() + sql.size());
    if (!onlyBlanks(rest.c_str())) {
      sqlite3_stmt* second = nullptr;
      sqlite3_prepare_v2(db_, rest.c_str(), -1, &second, nullptr);
      const bool another = second != nullptr;
      sqlite3_finalize(second);
      if (another) {
        sqlite3_finalize(statement);
        throw StoreError(
            address().redacted +
            ": execute takes one statement (executeScript takes several), in: " + excerpt(sql));
      }
    }
    return statement;
  }

  sqlite3_stmt* cached(std::string_view sql) {
    const auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* statement = prepare(sql, SQLITE_PREPARE_PERSISTENT);
    if (statement != nullptr) statements_.emplace(std::string(sql), statement);
    return statement;
  }

  void bind(sqlite3_stmt* statement, std::string_view sql, const std::vector<Value>& parameters) {
    const int wanted = sqlite3_bind_parameter_count(statement);
    if (static_cast<std::size_t>(wanted) != parameters.size()) {
      throw StoreError(address().redacted + ": the statement takes " + std::to_string(wanted) +
                       " parameters, " + std::to_string(parameters.size()) +
                       " given, in: " + excerpt(sql));
    }
    for (int i = 1; i <= wanted; ++i) {
      const Value& value = parameters[static_cast<std::size_t>(i - 1)];
      int status = SQLITE_OK;
      if (const auto* n = std::get_if<std::int64_t>(&value)) {
        status = sqlite3_bind_int64(statement, i, *n);
      } else if (const auto* d = std::get_if<double>(&value)) {
        status = sqlite3_bind_double(statement, i, *d);
      } else if (const auto* s = std::get_if<std::string>(&value)) {
        // The values outlive the statement's use: they are unbound before execute returns.
        status =
            sqlite3_bind_text64(statement, i, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else {
        status = sqlite3_bind_null(statement, i);
      }
      if (status != SQLITE_OK) fail(sql);
    }
  }

  static Row read(sqlite3_stmt* statement) {
    const int columns = sqlite3_column_count(statement);
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_INTEGER:
          values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement, c)));
          break;
        case SQLITE_FLOAT:
          values.emplace_back(sqlite3_column_double(statement, c));
          break;
        case SQLITE_NULL:
          values.emplace_back(std::monostate{});
          break;
        default: {  // text, and a blob as its bytes
          const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, c));
          const int size = sqlite3_column_bytes(statement, c);
          values.emplace_back(
              std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size)));
        }
      }
    }
    return Row(std::move(values));
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
};

// Why a database file cannot be opened, in plain words, for the causes that
// SQLite would only call "unable to open database file".
std::string whyNotOpenable(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? "is a directory" : "";
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (stat(folder.c_str(), &info) != 0) {
    return "its folder " + folder + " cannot be used: " + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) return "its folder " + folder + " is not a directory";
  return "";
}

}  // namespace

std::unique_ptr<Database> openSqlite(const Address& address, const OpenOptions& options) {
  if (const std::string why = whyNotOpenable(address.target); !why.empty()) {
    throw StoreError(address.redacted + ": " + why);
  }
  sqlite3* db = nullptr;
  const int status =
      sqlite3_open_v2(address.target.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (status != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(status);
    if (const int error = db != nullptr ? sqlite3_system_errno(db) : 0; error != 0) {
      message += std::string(" (") + std::strerror(error) + ")";
    }
    sqlite3_close_v2(db);
    throw StoreError(address.redacted + ": " + message);
  }
  auto database = std::make_unique<SqliteDatabase>(address, db);
  sqlite3_busy_timeout(db, static_cast<int>(options.busyTimeout.count()));
  // SQLite reads the file at its first statement: a file that is not a
  // database fails here, at start-up, rather than at the first request.
  database->startupPragma("PRAGMA schema_version");
  // SQLite falls back to reading only when the file cannot be written.
  if (sqlite3_db_readonly(db, "main") == 1) {
    throw StoreError(address.redacted + ": " + sqlite3_errstr(SQLITE_READONLY));
  }
  if (const std::string mode = database->startupPragma("PRAGMA journal_mode=WAL"); mode != "wal") {
    throw StoreError(address.redacted + ": cannot use the WAL journal (SQLite kept \"" + mode +
                     "\")");
  }
  database->startupPragma("PRAGMA synchronous=NORMAL");
  database->startupPragma("PRAGMA foreign_keys=ON");
  return database;
}

}  // namespace platform::store::detail
