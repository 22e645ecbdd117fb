# Builds the board's files into a C++ source: the stylesheet and the script get
# names that carry their content's hash (so they may be cached for ever), and
# the page is written with those names.
# cmake -DSOURCE_DIR=... -DOUTPUT=... -P embed_board.cmake
cmake_minimum_required(VERSION 3.25)

function(hashed_name file stem ext out)
  file(SHA256 "${SOURCE_DIR}/${file}" digest)
  string(SUBSTRING "${digest}" 0 12 short)
  set(${out} "${stem}.${short}.${ext}" PARENT_SCOPE)
endfunction()

hashed_name(board.css board css BOARD_CSS)
hashed_name(board.js board js BOARD_JS)
hashed_name(icon.svg icon svg BOARD_ICON)
file(READ "${SOURCE_DIR}/index.html" page)
string(CONFIGURE "${page}" page @ONLY)

# As hex escapes in a string literal: any byte, no line-length worries.
function(as_literal content out)
  string(HEX "${content}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # Split the literal every 64 bytes so no source line is huge.
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" escaped "${escaped}")
  set(${out} "\"${escaped}\"" PARENT_SCOPE)
endfunction()

file(READ "${SOURCE_DIR}/board.css" css)
file(READ "${SOURCE_DIR}/board.js" js)
file(READ "${SOURCE_DIR}/icon.svg" icon)
as_literal("${page}" page_literal)
as_literal("${css}" css_literal)
as_literal("${js}" js_literal)
as_literal("${icon}" icon_literal)
string(LENGTH "${page}" page_size)
string(LENGTH "${css}" css_size)
string(LENGTH "${js}" js_size)
string(LENGTH "${icon}" icon_size)

file(WRITE "${OUTPUT}.tmp" "// Generated from the board's files; do not edit.
#include \"board/files.hpp\"

namespace dealfeed::board {

const std::vector<File>& files() {
  static const std::vector<File> all{
      {\"\", \"text/html; charset=utf-8\", std::string_view(${page_literal}, ${page_size}), false},
      {\"${BOARD_CSS}\", \"text/css; charset=utf-8\", std::string_view(${css_literal}, ${css_size}), true},
      {\"${BOARD_JS}\", \"text/javascript; charset=utf-8\", std::string_view(${js_literal}, ${js_size}), true},
      {\"${BOARD_ICON}\", \"image/svg+xml\", std::string_view(${icon_literal}, ${icon_size}), true},
  };
  return all;
}

}  // namespace dealfeed::board
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
