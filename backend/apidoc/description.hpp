#pragma once
// The bytes of docs/openapi.json, as built into the binary.

#include <string_view>

namespace dealfeed::apidoc {

std::string_view description();

}  // namespace dealfeed::apidoc
