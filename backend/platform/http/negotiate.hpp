#pragma once
// Content negotiation and validators for answers that are made once and sent
// many times: which coding a client takes (RFC 9110 12.5.3), whether its
// copy is still current (If-None-Match, If-Modified-Since; RFC 9110 13.1),
// and the strong entity tag and HTTP date that the answer carries.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/message.hpp"

namespace platform::http {

enum class Coding { Identity, Gzip, Brotli };

// The content codings an answer is kept in besides identity.
struct Codings {
  bool gzip = false;
  bool brotli = false;
};

// The coding to send for the Accept-Encoding value `accept` (nullopt: no
// such header). Without the header, and when nothing available is
// acceptable, identity. Codings with equal weight go brotli, gzip, identity;
// identity not named (nor "*") is acceptable but comes after any coding the
// client named with a weight above zero.
Coding chooseCoding(std::optional<std::string_view> accept, Codings available);

// The Content-Encoding value of `coding`; empty for identity.
std::string_view codingName(Coding coding);

// Whether an If-None-Match value names `etag` (weak comparison, as RFC 9110
// wants for this field) or is "*".
bool noneMatch(std::string_view ifNoneMatch, std::string_view etag);

// Whether a resource last modified at `lastModified` is unchanged since the
// If-Modified-Since value; false when that value is not an HTTP-date.
bool notModifiedSince(std::string_view ifModifiedSince,
                      std::chrono::system_clock::time_point lastModified);

// Whether the client's copy is current (RFC 9110 13.2.2): If-None-Match
// decides when the request has it, otherwise If-Modified-Since does.
bool unchanged(const Request& request, std::string_view etag,
               std::chrono::system_clock::time_point lastModified);

// A strong entity tag for exactly these bytes: a quoted digest.
std::string strongETag(std::string_view bytes);

// The IMF-fixdate of `at`, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(std::chrono::system_clock::time_point at);
// Any of the three HTTP-date forms a recipient must accept.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);

}  // namespace platform::http
