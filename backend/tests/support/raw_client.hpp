#pragma once
// A bare TCP client for tests that must put exact bytes on the wire (paths
// that an HTTP library would normalise, pipelined requests, broken framing).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Sends `bytes` to 127.0.0.1:`port` and returns everything received until the
// peer closes or `quiet` passes without new data. Empty when connecting fails.
std::string roundTrip(std::uint16_t port, std::string_view bytes,
                      std::chrono::milliseconds quiet = std::chrono::milliseconds(2000));

// One connection to 127.0.0.1:`port`, for tests that pace the exchange or
// need to know how it ended.
class RawConnection {
 public:
  enum class End { Open, Closed, Reset };  // Open: still open when reading stopped

  // A `receiveBuffer` above 0 shrinks the kernel's receive buffer, so that a
  // client that does not read soon stops the server's writes.
  explicit RawConnection(std::uint16_t port, int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when not all of `bytes` could be sent within `patience`: the peer
  // closed, reset, or stopped reading.
  bool send(std::string_view bytes,
            std::chrono::milliseconds patience = std::chrono::milliseconds(5000));
  // Everything received until the peer closes or `quiet` passes without new
  // data, or until `atMost` bytes have come.
  std::string receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(2000),
                      std::size_t atMost = SIZE_MAX);
  // How the last receive() stopped.
  End end() const { return end_; }

 private:
  int fd_ = -1;
  End end_ = End::Open;
};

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
