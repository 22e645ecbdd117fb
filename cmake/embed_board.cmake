# Builds the board's files into a C++ source: the stylesheet, the script's
# modules and the icon get names that carry their content's hash (so they may
# be cached for ever), and the page is written with those names.
# cmake -DSOURCE_DIR=... -DOUTPUT=... -DMODULES=a.mjs,b.mjs,... -P embed_board.cmake
# MODULES lists the script's modules, each after those it imports; the last
# is the one the page loads.
cmake_minimum_required(VERSION 3.25)

function(hashed_name content stem ext out)
  string(SHA256 digest "${content}")
  string(SUBSTRING "${digest}" 0 12 short)
  set(${out} "${stem}.${short}.${ext}" PARENT_SCOPE)
endfunction()

# As hex escapes in a string literal: any byte, no line-length worries.
function(as_literal content out)
  string(HEX "${content}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # Split the literal every 64 bytes so no source line is huge.
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" escaped "${escaped}")
  set(${out} "\"${escaped}\"" PARENT_SCOPE)
endfunction()

set(entries "")
# One entry of the table: served name, content type, bytes, immutable.
function(add_entry name type content immutable)
  as_literal("${content}" literal)
  string(LENGTH "${content}" size)
  set(entries "${entries}      {\"${name}\", \"${type}\", std::string_view(${literal}, ${size}), ${immutable}},\n"
      PARENT_SCOPE)
endfunction()

file(READ "${SOURCE_DIR}/board.css" css)
file(READ "${SOURCE_DIR}/icon.svg" icon)
hashed_name("${css}" board css BOARD_CSS)
hashed_name("${icon}" icon svg BOARD_ICON)

# A module's name carries the hash of its text with its imports already
# renamed, so that a changed module renames every module that imports it.
string(REPLACE "," ";" modules "${MODULES}")
set(renamed "")
set(BOARD_PRELOADS "")
foreach(module IN LISTS modules)
  file(READ "${SOURCE_DIR}/${module}" js)
  foreach(pair IN LISTS renamed)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(REPLACE "'./${from}'" "'./${to}'" js "${js}")
    string(REPLACE "\"./${from}\"" "\"./${to}\"" js "${js}")
  endforeach()
  if(js MATCHES "from[ \t]*['\"]\\./[A-Za-z0-9_-]+\\.mjs['\"]")
    message(FATAL_ERROR "${module}: ${CMAKE_MATCH_0} names no module listed before it in MODULES")
  endif()
  string(REGEX REPLACE "\\.mjs$" "" stem "${module}")
  hashed_name("${js}" ${stem} mjs served)
  list(APPEND renamed "${module}=${served}")
  set(module_${module} "${js}")
  set(served_${module} "${served}")
  set(BOARD_JS "${served}")
endforeach()
# Fetched with the page rather than one import after another.
foreach(module IN LISTS modules)
  if(NOT served_${module} STREQUAL BOARD_JS)
    string(APPEND BOARD_PRELOADS "<link rel=\"modulepreload\" href=\"${served_${module}}\">\n")
  endif()
endforeach()
string(STRIP "${BOARD_PRELOADS}" BOARD_PRELOADS)

file(READ "${SOURCE_DIR}/index.html" page)
string(CONFIGURE "${page}" page @ONLY)

add_entry("" "text/html; charset=utf-8" "${page}" false)
add_entry("${BOARD_CSS}" "text/css; charset=utf-8" "${css}" true)
foreach(module IN LISTS modules)
  add_entry("${served_${module}}" "text/javascript; charset=utf-8" "${module_${module}}" true)
endforeach()
add_entry("${BOARD_ICON}" "image/svg+xml" "${icon}" true)

file(WRITE "${OUTPUT}.tmp" "// Generated from the board's files; do not edit.
#include \"board/files.hpp\"

namespace dealfeed::board {

const std::vector<File>& files() {
  static const std::vector<File> all{
${entries}  };
  return all;
}

}  // namespace dealfeed::board
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
