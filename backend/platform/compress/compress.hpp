#pragma once
// Whole-buffer compression for answers made once and sent many times, at
// strong settings: the cost is paid once, the savings on every answer. The
// results hold no spare capacity, as they are kept.

#include <optional>
#include <string>
#include <string_view>

namespace platform::compress {

// gzip (RFC 1952) by libdeflate; nullopt if it fails.
std::optional<std::string> gzip(std::string_view data);
// brotli (RFC 7932); nullopt if it fails.
std::optional<std::string> brotli(std::string_view data);

// The same at a chosen libdeflate level (1-12) or brotli quality (0-11), for
// measuring what each costs.
std::optional<std::string> gzip(std::string_view data, int level);
std::optional<std::string> brotli(std::string_view data, int quality);

}  // namespace platform::compress
