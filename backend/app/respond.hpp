#pragma once
// Every JSON answer of the service goes through these.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "model/model.hpp"
#include "platform/http/message.hpp"

namespace dealfeed {

// `response` may carry headers of its own beside the content type.
void respondWithJSON(platform::http::Responder w, unsigned code,
                     std::shared_ptr<const std::string> json,
                     platform::http::Response response = platform::http::Response());
void respondWithJSON(platform::http::Responder w, unsigned code, const TopicDetails& payload);
void respondWithJSON(platform::http::Responder w, unsigned code,
                     const std::map<std::string, std::string>& payload);

// The error body, {"error": message}. Fixed messages are made once and kept
// by the caller (a static), so that an answer costs no encoding.
std::shared_ptr<const std::string> errorBody(std::string_view message);

}  // namespace dealfeed
