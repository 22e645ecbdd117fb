#pragma once
// The API's description for machines (OpenAPI 3.1), served from the binary.

#include "platform/http/cors.hpp"
#include "platform/http/mux.hpp"

namespace dealfeed {

// Registers /openapi.json on `mux`: the description as an entity (ETag,
// Last-Modified, gzip and brotli, 304s), readable across origins as `cors`
// allows, like the API it describes.
void serveApiDescription(platform::http::ServeMux& mux, const platform::http::CorsPolicy& cors);

}  // namespace dealfeed
