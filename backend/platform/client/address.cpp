/*
 * Sorts an IP address by the kind of network it is on, comparing its leading bits with fixed
 * prefixes. Both classifyAddress overloads, one for a socket address and one for numeric text,
 * reduce their input to raw address bytes for classifyV4 or classifyV6. An IPv6 address that
 * carries an IPv4 one goes on to classifyV4. No state is kept between calls.
 */
#include "platform/client/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace platform::client {

namespace {

AddressClass classifyV4(std::uint32_t a) {  // host order
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x00000000, 8)) return AddressClass::Unspecified;
  if (in(0x7F000000, 8)) return AddressClass::Loopback;
  if (in(0xA9FE0000, 16)) return AddressClass::LinkLocal;
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10))
    return AddressClass::Private;
  if (in(0xE0000000, 4)) return AddressClass::Multicast;
  return AddressClass::Public;
}

AddressClass classifyV6(const unsigned char* b) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0) {
    return classifyV4(std::uint32_t(b[12]) << 24 | std::uint32_t(b[13]) << 16 |
                      std::uint32_t(b[14]) << 8 | b[15]);
  }
  bool zeroes = true;
  for (int i = 0; i < 15; ++i) zeroes = zeroes && b[i] == 0;
  if (zeroes && b[15] == 0) return AddressClass::Unspecified;
  if (zeroes && b[15] == 1) return AddressClass::Loopback;
  // The mask keeps the second byte's top two bits, so fe80 to febf match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::LinkLocal;
  if ((b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0))
    return AddressClass::Private;
  if (b[0] == 0xFF) return AddressClass::Multicast;
  return AddressClass::Public;
}

}  // namespace

std::optional<AddressClass> classifyAddress(const sockaddr* address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof(v4));
    return classifyV4(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof(v6));
    return classifyV6(v6.sin6_addr.s6_addr);
  }
  return std::nullopt;
}

std::optional<AddressClass> classifyAddress(std::string_view numeric) {
  // inet_pton takes no zone: "fe80::1%2" becomes "fe80::1". Without a '%', find gives npos and
  // substr keeps everything.
  const std::string text(numeric.substr(0, numeric.find('%')));  // no zone
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return classifyV4(ntohl(v4.s_addr));
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return classifyV6(v6.s6_addr);
  return std::nullopt;
}

std::string_view describe(AddressClass kind) {
  switch (kind) {
    case AddressClass::Public:
      return "public";
    case AddressClass::Loopback:
      return "loopback";
    case AddressClass::LinkLocal:
      return "link-local";
    case AddressClass::Private:
      return "private";
    case AddressClass::Unspecified:
      return "unspecified";
    case AddressClass::Multicast:
      return "multicast";
  }
  return "public";
}

}  // namespace platform::client
