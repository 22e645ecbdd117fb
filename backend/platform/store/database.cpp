/*
 * Holds the part of the database layer that does not depend on the engine. Row converts a stored
 * value to the type the caller asks for and throws StoreError when text or a number does not fit.
 * Database builds query on execute, and transaction on the begin, commit and rollback that each
 * engine supplies. The text helpers at the top shape the statements and numbers that errors and
 * conversions show.
 */
#include "platform/store/database.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/store/detail.hpp"

namespace platform::store {

namespace detail {

std::string oneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A blank is only remembered here and written before the next visible character, which trims
      // both ends: " a \n b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string excerpt(std::string_view sql) {
  constexpr std::size_t kLongest = 160;
  std::string line = oneLine(sql);
  if (line.size() > kLongest) line = line.substr(0, kLongest) + "...";
  return line;
}

std::string formatDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[32];
  // to_chars writes no terminating NUL, so the string's end comes from the returned pointer. The
  // shortest form of a double is at most 24 characters, which the buffer holds.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

}  // namespace detail

namespace {

[[noreturn]] void notA(const char* kind, std::size_t column, const std::string& text) {
  throw StoreError("column " + std::to_string(column) + ": \"" + detail::excerpt(text) +
                   "\" is not " + kind);
}

std::optional<double> parseDouble(std::string_view text) {
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "1.5x" is refused instead of being read as 1.5.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// A column index out of range throws std::out_of_range from at(), not StoreError.
std::int64_t Row::integer(std::size_t i) const {
  const Value& v = values_.at(i);
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  // The range test is written negated so that NaN, which fails every comparison, is refused as
  // well. A value in range loses its fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (const auto* d = std::get_if<double>(&v)) {
    // Past int64's range the cast is undefined: refuse rather than guess.
    if (!(*d >= -0x1p63 && *d < 0x1p63)) notA("an integer", i, detail::formatDouble(*d));
    return static_cast<std::int64_t>(*d);
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(s->data(), s->data() + s->size(), value);
    if (error != std::errc() || end != s->data() + s->size()) notA("an integer", i, *s);
    return value;
  }
  return 0;
}

double Row::real(std::size_t i) const {
  const Value& v = values_.at(i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
  if (const auto* s = std::get_if<std::string>(&v)) {
    const auto value = parseDouble(*s);
    if (!value) notA("a number", i, *s);
    return *value;
  }
  return 0.0;
}

std::string Row::text(std::size_t i) const {
  const Value& v = values_.at(i);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) return detail::formatDouble(*d);
  return "";
}

std::vector<Row> Database::query(std::string_view sql, const std::vector<Value>& parameters) {
  std::vector<Row> rows;
  execute(sql, parameters, [&rows](const Row& row) { rows.push_back(row); });
  return rows;
}

void Database::transaction(const std::function<void()>& work) {
  if (inTransaction_) {
    throw std::logic_error(address_.redacted + ": transaction() called inside a transaction");
  }
  // Begins before the flag is set, so a begin that throws leaves the object ready for another
  // attempt.
  begin();
  inTransaction_ = true;
  // Clears the flag on every way out, after any rollback has run.
  struct Leave {
    bool& flag;
    ~Leave() { flag = false; }
  } leave{inTransaction_};
  // A rollback that fails too (the connection is gone) must not hide why.
  auto rollbackQuietly = [this] {
    try {
      rollback();
    } catch (const std::exception&) {
    }
  };
  try {
    work();
  } catch (...) {
    rollbackQuietly();
    // Rethrows what work threw; a failure inside the rollback was caught there and does not
    // replace it.
    throw;
  }
  // A failed commit can leave the transaction open, as SQLite does when the database is busy, so
  // it is rolled back before the error goes on.
  try {
    commit();
  } catch (...) {
    rollbackQuietly();
    throw;
  }
}

std::unique_ptr<Database> open(const Address& address, const OpenOptions& options) {
  return address.engine == Engine::Sqlite ? detail::openSqlite(address, options)
                                          : detail::openPostgres(address, options);
}

}  // namespace platform::store
