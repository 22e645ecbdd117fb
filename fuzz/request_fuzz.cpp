// Requests as the server reads them: raw bytes through Beast's parser with the
// server's limits, one pipelined request after another, each framing checked
// and each target parsed as the server does, then dispatched through a multiplexer and an API
// router laid out as the service lays them out. Properties:
// - every answer is the one the dispatch rules call for (asterisk, 307 for an
//   unclean path as sent, 301 for an unclean decoded path, the two routes,
//   405, 404), and exactly one answer is given;
// - no header holds CR, LF or NUL;
// - a Location points at a path that is clean both as sent and decoded, is
//   where the request was meant to go, and keeps the request's query;
// - a route runs only on a path it matches, with its variable as the rules say;
// - a request of HTTP/1.2 to 1.9, read again, is HTTP/1.1.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/http/clean_path.hpp"
#include "platform/http/message.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/http/target.hpp"

namespace {

namespace http = platform::http;
namespace bhttp = boost::beast::http;

// All the input has arrived; the client then closed its side.
struct EndOfInput {
  template <class Buffers>
  std::size_t read_some(const Buffers&, boost::system::error_code& ec) {
    ec = boost::asio::error::eof;
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers&) {
    throw boost::system::system_error(boost::asio::error::eof);
  }
};

struct Capture : http::ResponseSink {
  std::optional<http::Response> response;
  int deliveries = 0;
  void deliver(http::Response r) override {
    response = std::move(r);
    ++deliveries;
  }
};

enum class Route { None, List, Details };
Route ran = Route::None;
std::string ranWith;

const http::ServeMux& serviceMux() {
  static const http::ServeMux mux = [] {
    static http::Router api = http::Router().subrouter("/api/v1");
    api.handle("GET", "/topics", [](http::Request&, http::Responder w) {
      ran = Route::List;
      w.send(http::Response(200));
    });
    api.handle("GET", "/topics/{id}", [](http::Request& r, http::Responder w) {
      ran = Route::Details;
      ranWith = r.param("id");
      w.send(http::Response(200));
    });
    http::ServeMux m;
    m.handle("/", [](http::Request& r, http::Responder w) { api.serve(r, std::move(w)); });
    return m;
  }();
  return mux;
}

constexpr std::string_view kList = "/api/v1/topics";
constexpr std::string_view kDetails = "/api/v1/topics/";

Route routeOf(std::string_view path) {
  if (path == kList) return Route::List;
  if (path.starts_with(kDetails) && path.size() > kDetails.size() &&
      path.find('/', kDetails.size()) == std::string_view::npos) {
    return Route::Details;
  }
  return Route::None;
}

bool hasControl(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Where the request should be sent on, per the dispatch rules.
unsigned expectedStatus(const http::Request& r) {
  if (r.asterisk) return r.method == "OPTIONS" ? 200 : 400;
  if (http::cleanPath(r.rawPath) != r.rawPath) return 307;
  if (http::cleanPath(r.path) != r.path) return 301;
  if (routeOf(r.path) != Route::None) return r.method == "GET" ? 200 : 405;
  return 404;
}

// The multiplexer redirects to the clean path as sent; the router, to the
// request's URL with the clean decoded path, which must then pass both stages.
void checkLocation(const http::Request& r, unsigned status, std::string_view location) {
  const std::string_view origin = status == 301 ? std::string_view(r.origin) : "";
  fuzz::check(location.starts_with(origin), "a Location leaves the request's origin", location);
  auto url = boost::urls::parse_origin_form(location.substr(origin.size()));
  fuzz::check(url.has_value(), "a Location is not a valid path and query", location);
  const std::string sent(url->encoded_path());
  fuzz::check(http::cleanPath(sent) == sent, "a Location is not clean as sent", location);
  if (status == 307) {
    fuzz::check(sent == http::cleanPath(r.rawPath), "a Location points elsewhere", location);
  } else {
    const std::string decoded = url->path();
    fuzz::check(http::cleanPath(decoded) == decoded, "a Location is not clean decoded", location);
    fuzz::check(decoded == http::cleanPath(r.path), "a Location points elsewhere", location);
  }
  if (!r.query.empty()) {
    fuzz::check(url->encoded_query() == r.query, "a Location lost the query", location);
  }
}

void checkAnswer(const http::Request& r, const Capture& sink) {
  fuzz::check(sink.deliveries == 1, "not exactly one answer");
  const http::Response& answer = *sink.response;
  const unsigned expected = expectedStatus(r);
  fuzz::check(answer.status == expected, "the answer is not the one the rules call for",
              r.method + " " + r.target);
  for (const http::Header& h : answer.headers) {
    fuzz::check(!hasControl(h.name()) && !hasControl(h.value()), "CR, LF or NUL in a header",
                h.value());
  }
  const auto location = answer.header("Location");
  fuzz::check(location.has_value() == (expected == 301 || expected == 307),
              "a Location on the wrong answer");
  if (location) checkLocation(r, expected, *location);
  if (expected == 200 && !r.asterisk) {
    fuzz::check(ran == routeOf(r.path), "the wrong route ran", r.path);
    if (ran == Route::Details) {
      fuzz::check(std::string(kDetails) + ranWith == r.path, "the route variable is wrong",
                  ranWith);
    }
  } else {
    fuzz::check(ran == Route::None, "a route ran for an answer it does not give", r.target);
  }
}

void checkTarget(const http::Request& r) {
  if (r.asterisk) return;
  fuzz::check(!hasControl(r.rawPath) && !hasControl(r.query), "CR, LF or NUL in a parsed target");
  const std::string rest = r.rawPath + (r.hasQuery ? "?" + r.query : "");
  fuzz::check(r.target == r.origin + rest || r.target.ends_with(rest), "the target lost a part",
              r.target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const http::ServerOptions options;
  const http::ServeMux& mux = serviceMux();
  boost::beast::flat_buffer buffer;
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(size), boost::asio::buffer(data, size)));

  while (buffer.size() > 0) {
    std::optional<bhttp::request_parser<bhttp::string_body>> parsing;
    EndOfInput stream;
    boost::system::error_code ec;
    const auto readHeader = [&] {
      parsing.emplace();
      parsing->header_limit(options.headerLimit);
      parsing->body_limit(options.bodyLimit);
      bhttp::read_header(stream, buffer, *parsing, ec);
    };
    const std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
    readHeader();
    // A higher minor version of HTTP/1 is read again as HTTP/1.1.
    const bool rewritten =
        ec == bhttp::error::bad_version &&
        http::readAsHttp11({static_cast<char*>(buffer.data().data()), buffer.size()});
    if (rewritten) readHeader();
    if (ec) return 0;  // answered 4xx and closed, or closed
    auto& parser = *parsing;
    const auto& message = parser.get();
    fuzz::check(!rewritten || message.version() == 11, "a rewritten version is not 1.1");
    const bool transferEncoding = message.count(bhttp::field::transfer_encoding) > 0;
    const std::string_view header(received.data(), received.size() - buffer.size());
    if (!http::framedSoundly(transferEncoding, parser.chunked(), message.count(bhttp::field::host),
                             message.version()) ||
        (transferEncoding && !http::transferEncodingPlain(header))) {
      return 0;  // 400 and closed
    }
    if (!parser.is_done()) bhttp::read(stream, buffer, parser, ec);
    if (ec) return 0;

    http::Request request;
    request.method = std::string(message.method_string());
    request.version = message.version();
    if (!http::parseTarget(message.target(), request)) return 0;  // 400 and closed
    checkTarget(request);

    ran = Route::None;
    auto sink = std::make_shared<Capture>();
    mux.serve(request, http::Responder(sink));
    checkAnswer(request, *sink);
    if (sink->response->close || !message.keep_alive()) return 0;
  }
  return 0;
}
