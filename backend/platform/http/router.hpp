#pragma once
// A request router: path templates with named variables ("/topics/{id}"),
// matched whole against the percent-decoded path, each route tied to one
// method. Routes are tried in the order they were added.

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.hpp"

namespace platform::http {

class Router {
 public:
  Router() = default;

  // A router whose templates are all joined to `prefix` (without its trailing "/").
  Router subrouter(std::string_view prefix) const;

  // A variable "{name}" matches one or more characters other than "/".
  void handle(std::string method, std::string_view pathTemplate, Handler handler);

  // Redirects an unclean decoded path (301), runs the first route whose path
  // and method match, else answers 405 (a path matched, its method did not)
  // or 404.
  void serve(Request& request, Responder responder) const;

 private:
  struct Piece {
    bool variable;
    std::string text;  // literal text, or the variable's name
  };
  struct Route {
    std::string method;
    std::vector<Piece> pieces;
    Handler handler;
  };
  static bool match(const std::vector<Piece>& pieces, std::size_t index, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>& params);

  std::string prefix_;
  std::vector<Route> routes_;
};

}  // namespace platform::http
