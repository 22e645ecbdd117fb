#pragma once
// JSON decoded into a generic tree: objects become maps, arrays lists, numbers
// 64-bit floats; texts, booleans and null stay what they are. For documents
// whose shape is not fixed enough for a record (see reader.hpp).

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::json {

class Any;
using List = std::vector<Any>;
// libstdc++ allows a map of a type that is still incomplete here.
using Map = std::map<std::string, Any, std::less<>>;

// One value of the tree.
class Any {
 public:
  Any() = default;  // null
  Any(std::nullptr_t) {}
  Any(bool b) : value_(b) {}
  Any(double d) : value_(d) {}
  Any(std::string s) : value_(std::move(s)) {}
  Any(const char* s) : value_(std::string(s)) {}
  Any(List l) : value_(std::move(l)) {}
  Any(Map m) : value_(std::move(m)) {}

  // The value when it is of type T (std::nullptr_t, bool, double,
  // std::string, List or Map), else null.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }

  bool operator==(const Any&) const = default;

 private:
  std::variant<std::nullptr_t, bool, double, std::string, List, Map> value_;
};

// The member `key` of `map` when it is there and of type T, else null.
template <class T>
const T* member(const Map& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.as<T>();
}

// Decodes `text` as one JSON value whose top is an object; a top-level null
// gives an empty map. Fails, leaving `out` untouched, on malformed text, on
// any other kind at the top, and on a number anywhere whose magnitude is past
// the largest finite double (one too small to hold rounds towards zero). A
// key that occurs twice keeps its last value. Invalid UTF-8 in texts is kept.
std::optional<std::string> decodeMap(std::string_view text, Map& out);

}  // namespace platform::json
