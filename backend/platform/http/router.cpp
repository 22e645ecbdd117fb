/*
 * Matches decoded paths against templates that are cut into literal and variable pieces when a
 * route is added, so a bad template fails at registration and not while serving. Serving first
 * sends an unclean path back as a redirect, then walks the routes in order, backtracking within
 * each one, and hands the captured values to the handler through the request. Subrouters share
 * nothing with their parent but a copied prefix.
 */
#include "platform/http/router.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <stdexcept>
#include <utility>

#include "platform/http/clean_path.hpp"
#include "platform/http/mux.hpp"

namespace platform::http {

namespace {

// Literals are kept even when empty, so odd positions are always variables: "/topics/{id}" gives
// "/topics/", "id" and "".
std::vector<std::string> splitTemplate(std::string_view tmpl) {
  std::vector<std::string> parts;  // alternating literal, variable, literal, ...
  std::string literal;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '{') {
      literal.push_back(tmpl[i]);
      continue;
    }
    std::size_t close = tmpl.find('}', i);
    if (close == std::string_view::npos || close == i + 1) {
      throw std::invalid_argument("bad route template: " + std::string(tmpl));
    }
    parts.push_back(std::move(literal));
    literal.clear();
    parts.emplace_back(tmpl.substr(i + 1, close - i - 1));
    i = close;
  }
  parts.push_back(std::move(literal));
  return parts;
}

// The request's URL with its path replaced; the path is percent-encoded
// again, so decoded bytes such as CR or LF can never reach the header.
// (url::set_path would turn "/" into "/./" on a URL without authority.)
std::string withPath(const Request& request, std::string_view path) {
  // A decoded "?" in the path comes out as "%3F", so it cannot start a query.
  std::string location = request.origin + boost::urls::encode(path, boost::urls::pchars + '/');
  if (request.hasQuery) location += "?" + request.query;
  return location;
}

// A prefix without its trailing "/", then the rest.
std::string joinPath(std::string_view prefix, std::string_view rest) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // Thus "/api/" and "/topics" give "/api/topics", and a prefix of "/" adds nothing.
  return std::string(prefix).append(rest);
}

}  // namespace

Router Router::subrouter(std::string_view prefix) const {
  Router sub;
  sub.prefix_ = joinPath(prefix_, prefix);
  return sub;
}

void Router::handle(std::string method, std::string_view pathTemplate, Handler handler) {
  Route route{std::move(method), {}, std::move(handler)};
  auto parts = splitTemplate(joinPath(prefix_, pathTemplate));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool variable = i % 2 == 1;
    if (!variable && parts[i].empty()) continue;
    route.pieces.push_back({variable, std::move(parts[i])});
  }
  routes_.push_back(std::move(route));
}

// A false return leaves params as it was found, because each failed capture is popped before the
// next try.
bool Router::match(const std::vector<Piece>& pieces, std::size_t index, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
  if (index == pieces.size()) return path.empty();
  const Piece& piece = pieces[index];
  if (!piece.variable) {
    return path.starts_with(piece.text) &&
           match(pieces, index + 1, path.substr(piece.text.size()), params);
  }
  // Longest run without "/" first, giving back characters as later pieces need.
  std::size_t run = path.find('/');
  if (run == std::string_view::npos) run = path.size();
  // For "{name}.json" against "a.b.json", the run starts at 8 characters and shrinks to 3, so name
  // is "a.b". An empty run matches nothing.
  for (std::size_t n = run; n >= 1; --n) {
    params.emplace_back(piece.text, std::string(path.substr(0, n)));
    if (match(pieces, index + 1, path.substr(n), params)) return true;
    params.pop_back();
  }
  return false;
}

void Router::serve(Request& request, Responder responder) const {
  std::string clean = cleanPath(request.path);
  if (clean != request.path) {
    Response moved(301);
    moved.setHeader("Location", withPath(request, clean));
    responder.send(std::move(moved));
    return;
  }

  bool pathMatched = false;
  std::vector<std::pair<std::string, std::string>> params;
  for (const Route& route : routes_) {
    // A route that matched the path but not the method leaves its captures behind.
    params.clear();
    if (!match(route.pieces, 0, request.path, params)) continue;
    if (route.method != request.method) {
      // Remembered rather than answered, since a later route may have the same path with the right
      // method.
      pathMatched = true;
      continue;
    }
    request.params = std::move(params);
    route.handler(request, std::move(responder));
    return;
  }
  responder.send(pathMatched ? Response(405) : notFound());
}

}  // namespace platform::http
