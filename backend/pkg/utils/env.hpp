#pragma once

#include <string>

namespace utils {

// The value of environment variable `key` when the environment holds it, even
// when that value is empty; `fallback` otherwise.
std::string GetEnv(const std::string& key, const std::string& fallback);

}  // namespace utils
