#pragma once
// A bare TCP client for tests that must put exact bytes on the wire (paths
// that an HTTP library would normalise, pipelined requests, broken framing).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Sends `bytes` to 127.0.0.1:`port` and returns everything received until the
// peer closes or `quiet` passes without new data. Empty when connecting fails.
std::string roundTrip(std::uint16_t port, std::string_view bytes,
                      std::chrono::milliseconds quiet = std::chrono::milliseconds(2000));

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool canConnect(std::uint16_t port);

// A port that was free a moment ago.
std::uint16_t freePort();

// One parsed HTTP response.
struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers, CRLF-separated
  std::string body;
  // The value of header `name` (case-insensitive), or "<absent>".
  std::string header(std::string_view name) const;
};

// Splits a byte stream into its responses, framed by Content-Length.
std::vector<RawResponse> parseResponses(std::string_view stream);

}  // namespace testing_support
