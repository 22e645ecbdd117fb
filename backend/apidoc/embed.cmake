# Builds the API description into a C++ source, after checking that it is
# JSON, so that a broken document fails the build rather than a client.
# cmake -DINPUT=.../openapi.json -DOUTPUT=.../api_description.cpp -P embed.cmake
cmake_minimum_required(VERSION 3.25)

file(READ "${INPUT}" document)
string(JSON version ERROR_VARIABLE problem GET "${document}" openapi)
if(problem)
  message(FATAL_ERROR "${INPUT} is not an API description: ${problem}")
endif()

# As hex escapes in a string literal: any byte, no line-length worries.
string(HEX "${document}" hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" escaped "${escaped}")
string(LENGTH "${document}" size)

file(WRITE "${OUTPUT}.tmp" "// Generated from the API description; do not edit.
#include \"apidoc/description.hpp\"

namespace dealfeed::apidoc {

std::string_view description() {
  static constexpr char bytes[] =
    \"${escaped}\";
  return std::string_view(bytes, ${size});
}

}  // namespace dealfeed::apidoc
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
