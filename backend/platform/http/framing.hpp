#pragma once
// How an answer is put into bytes: the fields the server adds (Date,
// Content-Length, Connection), by Beast's serializer, or by hand for an
// answer that goes out from a sealed body.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/message.hpp"

namespace platform::http {

using WireResponse = boost::beast::http::response<boost::beast::http::span_body<const char>>;

// RFC 9110 wants a Date on every answer; it changes once a second, so each
// thread formats it only then.
std::string_view httpDate();

// Whether handFramedHead can frame the header of `response`: a 200 answer
// with a body to a request other than HEAD, with none of the fields the
// server frames with and no field twice. Beast's fields allocate for each
// field of each answer.
bool handFramable(const Response& response, bool head);

// Whether the header of `response` is framed by hand: handFramable, and its
// body is also sealed. This is the published answers' path.
bool framedByHand(const Response& response, bool head);

// The header of such an answer: the bytes Beast would write (the sealed
// answers' tests compare them), in a buffer of this thread's that the next
// framing on it reuses.
std::string_view handFramedHead(const Response& response, unsigned version, bool close);

// Frames any other answer into `out` for Beast's serializer. Its body refers
// to `response.body`'s bytes, or is left empty when true is returned: then the
// body goes out from `response.sealed` after serializedHead(out).
bool frameForBeast(const Response& response, unsigned version, bool head, bool close,
                   WireResponse& out);

// Frames the head of an answer that streams: chunked for HTTP/1.1, for
// HTTP/1.0 with no length and `Connection: close`.
void frameStreamHead(const Response& head, unsigned version, bool close, WireResponse& out);

// Appends the line that opens a chunk of `size` bytes.
void appendChunkSize(std::string& out, std::size_t size);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The serialized header of `message`, in the same buffer as handFramedHead.
std::string_view serializedHead(WireResponse& message);

}  // namespace platform::http
