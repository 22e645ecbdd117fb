#pragma once
// Answers that gain headers on their way out: a handler wrapped so that
// whatever it answers, now or later and from any thread, passes an edit
// first. One allocation per request, so only for wrappers that are on.

#include <concepts>
#include <memory>
#include <utility>

#include "platform/http/message.hpp"

namespace platform::http {

namespace detail {

template <class Edit>
class EditingSink final : public ResponseSink {
 public:
  EditingSink(Responder inner, Edit edit) : inner_(std::move(inner)), edit_(std::move(edit)) {}
  void deliver(Response response) override {
    edit_(response);
    inner_.send(std::move(response));
  }
  Stream stream(Response head) override {
    edit_(head);
    return inner_.stream(std::move(head));
  }

 private:
  Responder inner_;
  Edit edit_;
};

}  // namespace detail

// A responder that hands each answer to `edit` before `inner` sends it (the
// head of a stream, and the 500 of a responder dropped unanswered, included).
template <class Edit>
requires std::invocable<Edit&, Response&> Responder editing(Responder inner, Edit edit) {
  return Responder(std::make_shared<detail::EditingSink<Edit>>(std::move(inner), std::move(edit)));
}

// `inner`, with the header `name: value` on every answer it gives.
Handler withHeader(Literal name, Literal value, Handler inner);

}  // namespace platform::http
