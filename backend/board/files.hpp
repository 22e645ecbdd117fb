#pragma once
// The board's files, built into the binary (cmake/embed_board.cmake writes them).

#include <string_view>
#include <vector>

namespace dealfeed::board {

struct File {
  std::string_view name;  // under /board/; empty for the page itself
  std::string_view contentType;
  std::string_view bytes;
  bool immutable;  // the name carries the content's hash
};

const std::vector<File>& files();

}  // namespace dealfeed::board
