/*
 * Looks up one environment variable and copies the text out of getenv's storage.
 */
#include "env.hpp"

#include <cstdlib>

namespace utils {

std::string GetEnv(const std::string& key, const std::string& fallback) {
  const char* value = std::getenv(key.c_str());
  return value != nullptr ? std::string(value) : fallback;
}

}  // namespace utils
