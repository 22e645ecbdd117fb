#pragma once
// Which kind of network an IP address is on, for the client's rule on where a
// redirect may lead.

#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace platform::client {

enum class AddressClass {
  Public,
  Loopback,     // 127.0.0.0/8, ::1
  LinkLocal,    // 169.254.0.0/16, fe80::/10
  Private,      // 10/8, 172.16/12, 192.168/16, 100.64/10 (shared), fc00::/7, fec0::/10
  Unspecified,  // 0.0.0.0/8, ::
  Multicast,    // 224.0.0.0/4, ff00::/8
};

// IPv4-mapped (::ffff:a.b.c.d) and NAT64 (64:ff9b::a.b.c.d) addresses count
// as the IPv4 address they carry. Nothing for what is not an IPv4 or IPv6
// address.
std::optional<AddressClass> classifyAddress(const sockaddr* address, socklen_t length);
// Numeric text ("10.0.0.1", "::ffff:10.0.0.1", "fe80::1%2"), as libcurl reports it.
std::optional<AddressClass> classifyAddress(std::string_view numeric);

// "loopback", "link-local", "private", "unspecified", "multicast" or "public".
std::string_view describe(AddressClass kind);

}  // namespace platform::client
