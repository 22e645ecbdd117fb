/*
 * Wraps a handler with a responder that sets one fixed header as each answer passes through it.
 */
#include "platform/http/decorate.hpp"

namespace platform::http {

Handler withHeader(Literal name, Literal value, Handler inner) {
  return [name, value, inner = std::move(inner)](Request& r, Responder w) {
    inner(r, editing(std::move(w),
                     [name, value](Response& response) { response.setHeader(name, value); }));
  };
}

}  // namespace platform::http
