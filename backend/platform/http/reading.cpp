#include "platform/http/reading.hpp"

#include <boost/url/parse.hpp>

#include "platform/http/target.hpp"

namespace platform::http {

std::optional<std::string_view> ParsedFields::find(std::string_view name) const {
  auto it = fields_->find(name);
  if (it == fields_->end()) return std::nullopt;
  return it->value();
}

void ParsedFields::copyTo(std::vector<std::pair<std::string, std::string>>& out) const {
  for (const auto& field : *fields_) out.emplace_back(field.name_string(), field.value());
}

bool framedSoundly(bool transferEncoding, bool chunked, std::size_t hosts, unsigned version) {
  if (transferEncoding && !chunked) return false;
  return hosts == 1 || (hosts == 0 && version < 11);
}

bool parseTarget(std::string_view target, Request& request) {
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
  request.path = url.path();
  request.hasQuery = url.has_query();
  request.query = std::string(url.encoded_query());
  return true;
}

}  // namespace platform::http
