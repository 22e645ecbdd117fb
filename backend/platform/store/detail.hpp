#pragma once
// What the engines share inside the layer; nothing outside it includes this.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store/database.hpp"

namespace platform::store::detail {

// `text` on one line: each run of blanks and line breaks made one space, trimmed.
std::string oneLine(std::string_view text);

// The statement as errors quote it: on one line, long ones cut short.
std::string excerpt(std::string_view sql);

// `url` with its passwords replaced by "***", and the passwords it held (as
// written and decoded) so that an engine's message can be cleaned of them too.
struct Redaction {
  std::string text;
  std::vector<std::string> secrets;
};
Redaction redact(std::string_view url);

// `message` with each of `secrets` replaced by "***".
std::string scrub(std::string message, const std::vector<std::string>& secrets);

// The shortest text that reads back as the same double; "Infinity",
// "-Infinity" and "NaN" as PostgreSQL writes them.
std::string formatDouble(double value);

std::unique_ptr<Database> openSqlite(const Address& address, const OpenOptions& options);
std::unique_ptr<Database> openPostgres(const Address& address, const OpenOptions& options);

}  // namespace platform::store::detail
