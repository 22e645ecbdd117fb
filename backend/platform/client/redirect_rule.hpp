// Internal to platform_client: where a later hop of a redirect chain may
// connect. A pure function, so that the rule is tested without a transfer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/client/address.hpp"

namespace platform::client::detail {

// Why a later hop may not connect to `next` at `nextAddress` (numeric, as
// reported), or nothing when it may. `first` is the kind of the chain's first
// address, the configured one: it sets the internal kind later hops may stay
// in; a public address is always allowed, one of unknown kind never. Throws
// only std::bad_alloc, and only when refusing.
std::optional<std::string> redirectRefusal(std::optional<AddressClass> first,
                                           std::optional<AddressClass> next,
                                           std::string_view nextAddress);

}  // namespace platform::client::detail
