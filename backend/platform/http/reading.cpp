/*
 * Reads header fields in place from the parser's storage and keeps a running verdict on
 * Transfer-Encoding as its pieces arrive.
 */
#include "platform/http/reading.hpp"

#include "platform/http/target.hpp"

namespace platform::http {

// use() must have been called first; the view lives only as long as the fields.
std::optional<std::string_view> ParsedFields::find(std::string_view name) const {
  auto it = fields_->find(name);
  if (it == fields_->end()) return std::nullopt;
  return it->value();
}

void ParsedFields::copyTo(std::vector<std::pair<std::string, std::string>>& out) const {
  for (const auto& field : *fields_) out.emplace_back(field.name_string(), field.value());
}

void TransferEncodingCheck::judge(std::string_view taken) {
  if (taken.empty()) return;
  const bool plain = begun_ ? transferEncodingPlainFields(taken) : transferEncodingPlain(taken);
  plain_ = plain_ && plain;
  begun_ = true;
}

}  // namespace platform::http
