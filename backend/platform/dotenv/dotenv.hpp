#pragma once
// Reads a `.env` file into the process environment. The file is understood
// as a whole first; a malformed file applies nothing.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::dotenv {

// Settings in file order; a key may occur more than once (the last one wins).
using Settings = std::vector<std::pair<std::string, std::string>>;

struct ParseResult {
  bool ok = false;
  Settings settings;  // empty unless ok
  std::string error;  // why the file is malformed, unless ok
};

// Parses the whole file contents (raw bytes).
ParseResult parse(std::string_view contents);

// Copies each setting into the environment unless a variable of that name is
// already present (even with the empty text). Settings the environment
// refuses (empty key, NUL in the value) are skipped.
void apply(const Settings& settings);

enum class LoadStatus { Applied, Missing, Failed };

struct LoadResult {
  LoadStatus status = LoadStatus::Missing;
  std::string error;  // set when Failed: unreadable or malformed, and why
};

// Reads, parses and applies the file at `path`.
LoadResult load(const std::string& path = ".env");

}  // namespace platform::dotenv
