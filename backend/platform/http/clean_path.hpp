#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// The canonical form of a URL path: rooted, no empty, "." or ".." segments,
// and a trailing "/" only where the path had one. Works on bytes, so it
// serves both the path as sent and its percent-decoded form.
std::string cleanPath(std::string_view path);

}  // namespace platform::http
