// Internal to platform_client: the Results a transfer may end in. The Lane
// members that hand them back (onDone, finish, complete, collectDone) are
// defined with them in results.cpp.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/client/client.hpp"

namespace platform::client::detail {

// NoAnswer "<method> <url>: <why>".
Result noAnswer(const std::string& url, const std::string& why, std::string_view method = "GET");

// For an exception that stopped a transfer of ours: a text without allocation.
Result failure(std::exception_ptr cause);

}  // namespace platform::client::detail
