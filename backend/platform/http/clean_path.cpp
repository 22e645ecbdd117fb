#include "platform/http/clean_path.hpp"

namespace platform::http {

std::string cleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');

  // Segments are appended to `out` as "/seg"; `out` always starts with "/".
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end;

    if (segment == ".") continue;
    if (segment == "..") {
      // Drop the last segment; at the root there is nothing to drop.
      if (out.size() > 1) {
        if (out.back() == '/') out.pop_back();
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    if (out.back() != '/') out.push_back('/');
    out.append(segment);
  }

  if (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.size() > 1 && !path.empty() && path.back() == '/') out.push_back('/');
  return out;
}

}  // namespace platform::http
