#pragma once
// How the server reads a request beyond what Beast's parser checks; on its own
// so that tests and fuzzing reach exactly the rules every request goes through.

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/http/message.hpp"

namespace platform::http {

// RFC 9112: a body whose last coding is not chunked cannot be framed (its
// bytes would be read as the next request), and Host must come exactly once
// (HTTP/1.0 may leave it out). A request framed otherwise is answered 400.
bool framedSoundly(bool transferEncoding, bool chunked, std::size_t hosts, unsigned version);

// Transfer-Encoding that a proxy in front may frame otherwise than this
// server: folded onto a further line (obs-fold, which the parser reads as a
// space and a proxy may refuse or cut off), or naming the "identity" coding,
// which is no coding any more (RFC 9112 section 7; one proxy drops it,
// another refuses it). Such a request is answered 400 and closed, as the
// other ambiguous framings are. `header` holds the request's header as
// received, from its first line to the empty line; bytes after it are not
// looked at. True for a header without Transfer-Encoding.
bool transferEncodingPlain(std::string_view header);
// The same for a later piece of a header, as Beast's parser takes a header
// that comes in pieces: whole fields, each with the lines folded onto it.
bool transferEncodingPlainFields(std::string_view fields);

// RFC 9112 section 2.3: a request of a higher minor version of HTTP/1 is
// read as HTTP/1.1. Beast's parser refuses any version but 1.0 and 1.1
// (bad_version, once the first line is whole, before it takes any byte);
// given the request's bytes from its first one, this rewrites a first line
// that ends in " HTTP/1.2" to " HTTP/1.9" to end in " HTTP/1.1", in place,
// and says whether it did, so that the request can be parsed again.
bool readAsHttp11(std::span<char> request);

// Fills the parts of `request` that come from its target; false when the
// target is not "*" nor a valid origin-form or absolute-form request target.
bool parseTarget(std::string_view target, Request& request);

}  // namespace platform::http
