#pragma once
// The request multiplexer: the first stop of every request. It answers "*"
// targets itself, redirects paths that are not in clean form, and hands
// everything else to the handler registered for the longest matching pattern.

#include <string>
#include <vector>

#include "platform/http/message.hpp"

namespace platform::http {

class ServeMux {
 public:
  // A pattern ending in "/" covers its whole subtree; any other is exact.
  // Registration happens before serving starts and is not synchronised.
  void handle(std::string pattern, Handler handler);

  void serve(Request& request, Responder responder) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  const Entry* match(const std::string& path) const;

  std::vector<Entry> entries_;
};

// The process-wide multiplexer that the server dispatches through.
ServeMux& DefaultServeMux();

// The answers the HTTP layer gives by itself.
Response notFound();
// 405 naming the methods that the resource answers ("GET, HEAD").
Response methodNotAllowed(Literal allow);
Response temporaryRedirect(std::string location, const Request& request);

}  // namespace platform::http
