#pragma once
// The deals board: one page of our own, its stylesheet and script, served
// from the binary under /board/.

#include "platform/http/mux.hpp"

namespace dealfeed {

// Registers /board (301 to /board/) and /board/ on `mux`.
void serveBoard(platform::http::ServeMux& mux);

}  // namespace dealfeed
