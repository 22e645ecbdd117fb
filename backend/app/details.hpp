#pragma once
// What the details answer takes from a topic detail document.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json/tree.hpp"

namespace dealfeed {

// The longest first post answered whole, in bytes.
inline constexpr std::size_t kExcerptBytes = 200;

// The "description" text of the "topic" object, or the empty text.
std::string extractDescription(const platform::json::Map& data);

// The excerpt of the "body" text of the first element of "posts" when that
// element is an object, or the empty text. Later elements are never looked at.
std::string extractFirstPost(const platform::json::Map& data);

// `text` itself up to kExcerptBytes, else its beginning followed by "...":
// cut after the last whole character that fits when `text` is well-formed
// UTF-8, at exactly kExcerptBytes when it is not.
std::string excerpt(std::string_view text);

}  // namespace dealfeed
