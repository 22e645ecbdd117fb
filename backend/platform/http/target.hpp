#pragma once
// How the server reads a request beyond what Beast's parser checks; on its own
// so that tests and fuzzing reach exactly the rules every request goes through.

#include <cstddef>
#include <string_view>

#include "platform/http/message.hpp"

namespace platform::http {

// RFC 9112: a body whose last coding is not chunked cannot be framed (its
// bytes would be read as the next request), and Host must come exactly once
// (HTTP/1.0 may leave it out). A request framed otherwise is answered 400.
bool framedSoundly(bool transferEncoding, bool chunked, std::size_t hosts, unsigned version);

// Fills the parts of `request` that come from its target; false when the
// target is not "*" nor a valid origin-form or absolute-form request target.
bool parseTarget(std::string_view target, Request& request);

}  // namespace platform::http
