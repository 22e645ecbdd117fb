#pragma once
// How the server reads a request target into a Request; on its own so that
// tests and fuzzing reach exactly the parsing that every request goes through.

#include <string_view>

#include "platform/http/message.hpp"

namespace platform::http {

// Fills the parts of `request` that come from its target; false when the
// target is not "*" nor a valid origin-form or absolute-form request target.
bool parseTarget(std::string_view target, Request& request);

}  // namespace platform::http
