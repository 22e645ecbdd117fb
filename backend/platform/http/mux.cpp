/*
 * Routes a request to the handler of its best pattern and builds the small responses that need no
 * handler. Serving settles "*" targets first, then compares the raw path with its clean form, and
 * only matches once the two agree. The Responder is either used for one send or moved into the
 * chosen handler, so each way through serving ends at the first outcome it reaches.
 */
#include "platform/http/mux.hpp"

#include <utility>

#include "platform/http/clean_path.hpp"

namespace platform::http {

namespace {

// The text ends up inside a double-quoted href, where a bare quote would end the attribute early.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void ServeMux::handle(std::string pattern, Handler handler) {
  entries_.push_back({std::move(pattern), std::move(handler)});
}

const ServeMux::Entry* ServeMux::match(const std::string& path) const {
  const Entry* best = nullptr;
  for (const auto& entry : entries_) {
    const std::string& p = entry.pattern;
    // The pattern "/a/" covers "/a/" and "/a/b" but not "/a" itself.
    bool hit = p.ends_with('/') ? path.starts_with(p) : path == p;
    // The comparison is strict, so of two equal patterns the one registered first wins. For
    // "/a/b", both "/" and "/a/" hit, and "/a/" wins with 3 characters to 1.
    if (hit && (best == nullptr || p.size() > best->pattern.size())) best = &entry;
  }
  return best;
}

void ServeMux::serve(Request& request, Responder responder) const {
  if (request.asterisk) {
    if (request.method == "OPTIONS") {
      responder.send(Response(200));
      return;
    }
    responder.send(Response(400, request.version >= 11));
    return;
  }

  std::string clean = cleanPath(request.rawPath);
  if (clean != request.rawPath) {
    if (!request.query.empty()) clean += "?" + request.query;
    responder.send(temporaryRedirect(std::move(clean), request));
    return;
  }

  const Entry* entry = match(request.path);
  if (entry == nullptr) {
    responder.send(notFound());
    return;
  }
  entry->handler(request, std::move(responder));
}

ServeMux& DefaultServeMux() {
  static ServeMux mux;
  return mux;
}

Response notFound() {
  Response response = textResponse(404, "text/plain; charset=utf-8", "404 page not found\n");
  response.setHeader("X-Content-Type-Options", "nosniff");
  return response;
}

Response methodNotAllowed(Literal allow) {
  Response response(405);
  response.setHeader("Allow", allow);
  return response;
}

Response temporaryRedirect(std::string location, const Request& request) {
  Response response(307);
  // Browsers of old show the body of a redirect; only GET gets one.
  if (request.method == "GET" || request.method == "HEAD") {
    response.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (request.method == "GET") {
    response.body = std::make_shared<const std::string>("<a href=\"" + escapeHTML(location) +
                                                        "\">Temporary Redirect</a>.\n\n");
  }
  // Moved last, since the body above still reads the location.
  response.setHeader("Location", std::move(location));
  return response;
}

}  // namespace platform::http
