#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_map>

#include "platform/store/database.hpp"
#include "platform/store/detail.hpp"
#include "platform/store/parameters.hpp"

namespace platform::store::detail {

namespace {

// Type OIDs of PostgreSQL's catalogue (pg_type.h, not shipped with libpq).
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The service logs in its own format; what the server says besides results
// (warnings, the notice of a shutdown) has no place on its standard error.
void ignoreNotice(void*, const char*) {}

Value readValue(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column) != 0) return std::monostate{};
  const char* text = PQgetvalue(result, row, column);
  const std::string_view value(text, static_cast<std::size_t>(PQgetlength(result, row, column)));
  switch (PQftype(result, column)) {
    case kBool:
      return std::int64_t{value == "t" ? 1 : 0};
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      std::int64_t n = 0;
      std::from_chars(value.data(), value.data() + value.size(), n);
      return n;
    }
    case kFloat4:
    case kFloat8:
      return Row({std::string(value)}).real(0);
    default:  // numeric stays text, exact; Row converts on request
      return std::string(value);
  }
}

class PostgresDatabase final : public Database {
 public:
  PostgresDatabase(const Address& address, PGconn* connection)
      : Database(address), connection_(connection), secrets_(redact(address.target).secrets) {}
  ~PostgresDatabase() override { PQfinish(connection_); }
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;

  Engine engine() const override { return Engine::Postgres; }

  // Each text is prepared once per connection (PQprepare) and then only
  // executed: the layer's users run a handful of statements over and over,
  // and the server parses and plans each of them once.
  void execute(std::string_view sql, const std::vector<Value>& parameters,
               const std::function<void(const Row&)>& row) override {
    const Prepared& statement = prepared(sql);
    if (static_cast<std::size_t>(statement.parameters) != parameters.size()) {
      throw StoreError(address().redacted + ": the statement takes " +
                       std::to_string(statement.parameters) + " parameters, " +
                       std::to_string(parameters.size()) + " given, in: " + excerpt(sql));
    }
    std::vector<std::string> texts(parameters.size());
    std::vector<const char*> values(parameters.size(), nullptr);
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      const Value& value = parameters[i];
      if (const auto* n = std::get_if<std::int64_t>(&value)) {
        texts[i] = std::to_string(*n);
      } else if (const auto* d = std::get_if<double>(&value)) {
        texts[i] = formatDouble(*d);
      } else if (const auto* s = std::get_if<std::string>(&value)) {
        // Text goes as a C string, and PostgreSQL's text cannot hold NUL:
        // refuse rather than store it cut short.
        if (s->find('\0') != std::string::npos) {
          throw StoreError(
              address().redacted + ": parameter " + std::to_string(i + 1) +
              " holds a NUL byte, which PostgreSQL text cannot store, in: " + excerpt(sql));
        }
        texts[i] = *s;
      } else {
        continue;  // null
      }
      values[i] = texts[i].c_str();
    }
    Result result(
        PQexecPrepared(connection_, statement.name.c_str(), static_cast<int>(values.size()),
                       values.data(), nullptr, nullptr, 0),
        PQclear);
    check(result.get(), sql);
    if (!row || PQresultStatus(result.get()) != PGRES_TUPLES_OK) return;
    const int rows = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    for (int r = 0; r < rows; ++r) {
      std::vector<Value> values;
      values.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) values.push_back(readValue(result.get(), r, c));
      row(Row(std::move(values)));
    }
  }

  void executeScript(std::string_view sql) override { run(std::string(sql), sql); }

  bool healthy() override {
    if (PQstatus(connection_) != CONNECTION_OK) return false;
    // Reads what came unasked: a server that shut down has said so and closed.
    PQconsumeInput(connection_);
    if (PQstatus(connection_) != CONNECTION_OK) return false;
    Result result(PQexec(connection_, ""), PQclear);
    return PQresultStatus(result.get()) == PGRES_EMPTY_QUERY &&
           PQstatus(connection_) == CONNECTION_OK;
  }

  void startup() {
    PQsetNoticeProcessor(connection_, ignoreNotice, nullptr);
    if (PQsetClientEncoding(connection_, "UTF8") != 0) failConnection();
    run("SET client_min_messages = warning", {});
  }

  [[noreturn]] void failConnection() const {
    throw StoreError(address().redacted + ": " +
                     scrub(oneLine(PQerrorMessage(connection_)), secrets_));
  }

 protected:
  void begin() override { run("BEGIN", {}); }
  void commit() override {
    Result result = run("COMMIT", {});
    // COMMIT of a transaction that an error aborted rolls it back, and says so only by its tag.
    if (std::string_view(PQcmdStatus(result.get())) == "ROLLBACK") {
      throw StoreError(address().redacted +
                       ": the transaction was rolled back: a statement in it had failed");
    }
  }
  void rollback() override {
    const PGTransactionStatusType state = PQtransactionStatus(connection_);
    if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) run("ROLLBACK", {});
  }

 private:
  struct Prepared {
    std::string name;
    int parameters = 0;
  };

  const Prepared& prepared(std::string_view sql) {
    const auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    const DollarParameters rewritten = toDollarParameters(sql);
    Prepared statement{"s" + std::to_string(statements_.size() + 1), rewritten.count};
    Result result(PQprepare(connection_, statement.name.c_str(), rewritten.sql.c_str(), 0, nullptr),
                  PQclear);
    check(result.get(), sql);
    return statements_.emplace(std::string(sql), std::move(statement)).first->second;
  }

  Result run(const std::string& sql, std::string_view quoted) {
    Result result(PQexec(connection_, sql.c_str()), PQclear);
    check(result.get(), quoted.empty() ? std::string_view(sql) : quoted);
    return result;
  }

  void check(const PGresult* result, std::string_view sql) const {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
      return;
    }
    const char* primary =
        result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string message = oneLine(primary != nullptr ? primary : PQerrorMessage(connection_));
    if (PQstatus(connection_) != CONNECTION_OK) message += " (the connection is lost)";
    throw StoreError(address().redacted + ": " + scrub(message, secrets_) +
                     ", in: " + excerpt(sql));
  }

  PGconn* connection_;
  std::vector<std::string> secrets_;
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> statements_;
};

}  // namespace

std::unique_ptr<Database> openPostgres(const Address& address, const OpenOptions& options) {
  // libpq takes whole seconds, and treats less than 2 as 2.
  const auto milliseconds = options.busyTimeout.count();
  const std::string timeout = std::to_string(std::max<long long>(1, (milliseconds + 999) / 1000));
  // Before the URI, so that a connect_timeout written in it wins.
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), address.target.c_str(), nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, 1);
  if (connection == nullptr) throw StoreError(address.redacted + ": out of memory");
  auto database = std::make_unique<PostgresDatabase>(address, connection);
  if (PQstatus(connection) != CONNECTION_OK) database->failConnection();
  database->startup();
  return database;
}

}  // namespace platform::store::detail
