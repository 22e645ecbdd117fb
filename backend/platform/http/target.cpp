/*
 * Checks the framing of a request's header and breaks its target into the parts of a Request. The
 * header checks work on views of the received bytes and copy nothing, while readAsHttp11 changes
 * one byte in place. transferEncodingPlain skips the first line and leaves the rest to
 * transferEncodingPlainFields, which can also be given later fields directly. The functions keep
 * no state between calls.
 */
#include "platform/http/target.hpp"

#include <boost/url/parse.hpp>
#include <string>

#include "platform/text/text.hpp"

namespace platform::http {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Whether a field value, a list of codings, names "identity" among them.
bool namesIdentity(std::string_view value) {
  for (;;) {
    const std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    // Parameters are cut off before the comparison, so "gzip, Identity;q=1" yields "gzip" and then
    // "Identity", which matches.
    element = trimmed(element.substr(0, element.find(';')));
    if (text::equalsIgnoringAsciiCase(element, "identity")) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

bool framedSoundly(bool transferEncoding, bool chunked, std::size_t hosts, unsigned version) {
  if (transferEncoding && !chunked) return false;
  // `version` is major times ten plus minor: 11 is HTTP/1.1, so only 10 and below may come without
  // Host.
  return hosts == 1 || (hosts == 0 && version < 11);
}

bool transferEncodingPlain(std::string_view header) {
  const std::size_t firstEnd = header.find(kCrlf);
  if (firstEnd == std::string_view::npos) return true;  // no field yet
  return transferEncodingPlainFields(header.substr(firstEnd + kCrlf.size()));
}

bool transferEncodingPlainFields(std::string_view fields) {
  bool inTransferEncoding = false;  // the line before was one of its lines
  while (!fields.empty()) {
    const std::size_t end = fields.find(kCrlf);
    const std::string_view line = fields.substr(0, end);
    if (line.empty()) return true;  // the end of the header
    if (isBlank(line.front())) {
      // A folded line leaves the flag as it was, so folds onto other fields pass, however many
      // follow each other.
      if (inTransferEncoding) return false;
    } else {
      const std::size_t colon = line.find(':');
      inTransferEncoding =
          colon != std::string_view::npos &&
          text::equalsIgnoringAsciiCase(line.substr(0, colon), "transfer-encoding");
      if (inTransferEncoding && namesIdentity(line.substr(colon + 1))) return false;
    }
    if (end == std::string_view::npos) return true;
    fields.remove_prefix(end + kCrlf.size());
  }
  return true;
}

bool readAsHttp11(std::span<char> request) {
  const std::string_view bytes(request.data(), request.size());
  const std::size_t end = bytes.find(kCrlf);
  constexpr std::string_view kVersion = " HTTP/1.";
  // At least one byte must precede the version digit's eight-byte prefix, or the subtraction below
  // would wrap. In "GET / HTTP/1.2" `end` is 14, `minor` 13, and the prefix starts at 5.
  if (end == std::string_view::npos || end < kVersion.size() + 1) return false;
  const std::size_t minor = end - 1;
  if (bytes.substr(minor - kVersion.size(), kVersion.size()) != kVersion) return false;
  if (bytes[minor] < '2' || bytes[minor] > '9') return false;
  request[minor] = '1';
  return true;
}

bool parseTarget(std::string_view target, Request& request) {
  // Set before parsing, so it holds the target even when false is returned.
  request.target = std::string(target);
  if (target == "*") {
    request.asterisk = true;
    return true;
  }
  auto parsed = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                        : boost::urls::parse_absolute_uri(target);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (url.has_authority()) {
    request.origin = std::string(url.scheme()) + "://" + std::string(url.encoded_authority());
  }
  request.rawPath = std::string(url.encoded_path());
  // Decoded, unlike rawPath: "/a%2Fb" gives "/a/b" here, so an escaped slash can only be told
  // apart in rawPath.
  request.path = url.path();
  // Tells "/a?" from "/a", as both leave `query` empty.
  request.hasQuery = url.has_query();
  request.query = std::string(url.encoded_query());
  return true;
}

}  // namespace platform::http
