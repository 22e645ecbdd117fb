/*
 * Turns answers into header bytes by two routes. A plain 200 with a body can be put together
 * directly as text, while other answers and the heads of streams are filled into a Beast message
 * and serialized from there. Both routes end in one string per thread, so a returned head must be
 * sent or copied before the next one is framed on that thread. The body is never part of that
 * string.
 */
#include "platform/http/framing.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <string>

#include "platform/http/negotiate.hpp"
#include "platform/http/sealed_body.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Where this thread frames the headers that are sent without Beast's serializer.
std::string& threadHead() {
  thread_local std::string head;
  return head;
}

}  // namespace

// The text is formatted again only when the second has changed; the first call formats it because
// the stored time starts at 0. The view points at this thread's string, so don't keep it across
// later calls.
std::string_view httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text = formatHTTPDate(std::chrono::system_clock::from_time_t(now));
    last = now;
  }
  return text;
}

bool framedByHand(const Response& response, bool head) {
  // The sizes must agree because Content-Length is taken from the body while the bytes go out from
  // the sealed copy.
  return response.sealed && response.body && response.sealed->size() == response.body->size() &&
         handFramable(response, head);
}

bool handFramable(const Response& response, bool head) {
  if (response.status != 200 || head || !response.body || response.body->empty()) return false;
  const auto& headers = response.headers;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    // The hand route writes its own Date, Content-Length and Connection, so a handler's field of
    // that name would appear twice.
    for (std::string_view framing : {"Date", "Content-Length", "Connection", "Transfer-Encoding"})
      if (text::equalsIgnoringAsciiCase(it->name(), framing)) return false;
    // Beast's set() replaces an earlier field of the same name, whereas the hand route would write
    // both, so a repeated name is left to Beast. Comparing in pairs is cheap for a handful of
    // headers.
    for (auto before = headers.begin(); before != it; ++before)
      if (text::equalsIgnoringAsciiCase(it->name(), before->name())) return false;
  }
  return true;
}

std::string_view handFramedHead(const Response& response, unsigned version, bool close) {
  std::string& head = threadHead();
  head.clear();
  head += version == 10 ? "HTTP/1.0 200 OK\r\nDate: " : "HTTP/1.1 200 OK\r\nDate: ";
  head += httpDate();
  for (const Header& header : response.headers) {
    head += "\r\n";
    head += header.name();
    head += ": ";
    head += header.value();
  }
  // The largest 64-bit size has 20 decimal digits, so to_chars cannot run out of room.
  char length[24];
  auto digits = std::to_chars(length, length + sizeof(length), response.body->size()).ptr;
  head += "\r\nContent-Length: ";
  head.append(length, digits);
  // HTTP/1.0 closes by default and HTTP/1.1 stays open, so the field is written only where the
  // wish differs from the default.
  if (version == 10 && !close) head += "\r\nConnection: keep-alive";
  if (version != 10 && close) head += "\r\nConnection: close";
  head += "\r\n\r\n";
  return head;
}

bool frameForBeast(const Response& response, unsigned version, bool head, bool close,
                   WireResponse& out) {
  out = {};
  out.result(response.status);
  out.version(version == 10 ? 10 : 11);
  out.set(bhttp::field::date, httpDate());
  // set() replaces, so a Date given by the handler wins over the one set above.
  for (const Header& header : response.headers) out.set(header.name(), header.value());

  bool fromSealed = false;
  std::size_t length = response.body ? response.body->size() : 0;
  // 1xx, 204 and 304 answers carry neither a body nor a length.
  unsigned status = response.status;
  if (status >= 200 && status != 204 && status != 304) {
    if (!head && length > 0) {
      if (response.sealed && response.sealed->size() == length) {
        fromSealed = true;
      } else {
        out.body() = {response.body->data(), length};
      }
    }
    // A HEAD answer states the length of the body it leaves out, and an answer without a body
    // states 0, so the client need not wait for more.
    out.content_length(length);
  }
  // Beast picks the Connection field from the message's version, so this must follow version().
  out.keep_alive(!close);
  return fromSealed;
}

void frameStreamHead(const Response& head, unsigned version, bool close, WireResponse& out) {
  out = {};
  out.result(head.status);
  out.version(version == 10 ? 10 : 11);
  out.set(bhttp::field::date, httpDate());
  for (const Header& header : head.headers) out.set(header.name(), header.value());
  // The length of a stream is unknown when its head goes out, so a length or encoding set by the
  // handler would contradict the framing chosen below.
  out.erase(bhttp::field::content_length);
  out.erase(bhttp::field::transfer_encoding);
  if (version == 10) {
    // HTTP/1.0 has no chunked encoding; the close of the connection marks the end of the body.
    out.set(bhttp::field::connection, "close");
  } else {
    out.chunked(true);
    out.keep_alive(!close);
  }
}

void appendChunkSize(std::string& out, std::size_t size) {
  char digits[24];
  // Chunk sizes are hexadecimal: 26 bytes give "1a" and a line end.
  out.append(digits, std::to_chars(digits, digits + sizeof(digits), size, 16).ptr);
  out += "\r\n";
}

std::string_view serializedHead(WireResponse& message) {
  std::string& head = threadHead();
  head.clear();
  bhttp::response_serializer<bhttp::span_body<const char>> serializer(message);
  // Makes the serializer stop between header and body, so that the loop below collects header
  // bytes alone.
  serializer.split(true);
  beast::error_code ec;
  while (!serializer.is_header_done()) {
    std::size_t taken = 0;
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto piece : beast::buffers_range_ref(buffers)) {
        head.append(static_cast<const char*>(piece.data()), piece.size());
        taken += piece.size();
      }
    });
    if (ec) throw beast::system_error(ec);
    // The serializer moves on only by what is consumed; without this call the loop would be handed
    // the same bytes again.
    serializer.consume(taken);
  }
  return head;
}

}  // namespace platform::http
