#include "platform/json/tree.hpp"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "platform/json/reader.hpp"

namespace platform::json {
namespace {

// strtod rather than from_chars: from_chars reports an underflow as out of
// range too, while only an overflow fails here. The C locale keeps "." the
// decimal point whatever the process's locale.
std::optional<double> toDouble(std::string_view literal) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string terminated(literal);
  errno = 0;
  const double d = strtod_l(terminated.c_str(), nullptr, c);
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

std::string outOfRange(std::string_view literal) {
  constexpr std::size_t kShown = 40;  // a literal may be megabytes of digits
  std::string message = "number ";
  message += literal.substr(0, kShown);
  if (literal.size() > kShown) message += "...";
  message += " is out of the range of a 64-bit float";
  return message;
}

std::optional<std::string> buildMap(Value object, Map& out);

// Recurses once per level; the parser has already bounded the depth.
std::optional<std::string> build(Value value, Any& out) {
  switch (value.kind()) {
    case Kind::Null:
      out = nullptr;
      break;
    case Kind::Bool:
      out = value.boolean();
      break;
    case Kind::Number: {
      const auto d = toDouble(value.text());
      if (!d) return outOfRange(value.text());
      out = *d;
      break;
    }
    case Kind::String:
      out = std::string(value.text());
      break;
    case Kind::Array: {
      List list(value.size());
      std::size_t i = 0;
      for (const Value element : value) {
        if (auto error = build(element, list[i++])) return error;
      }
      out = std::move(list);
      break;
    }
    case Kind::Object: {
      Map map;
      if (auto error = buildMap(value, map)) return error;
      out = std::move(map);
      break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> buildMap(Value object, Map& out) {
  for (const Value member : object) {
    // Members come in document order, so a later duplicate overwrites.
    if (auto error = build(member, out[std::string(member.key())])) return error;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decodeMap(std::string_view text, Map& out) {
  Document document;
  if (auto error = document.parse(text)) return error;
  const Value root = document.root();
  if (root.kind() == Kind::Null) {
    out.clear();
    return std::nullopt;
  }
  if (root.kind() != Kind::Object) {
    return "cannot decode " + std::string(kindName(root.kind())) + " into value of type object";
  }
  Map map;
  if (auto error = buildMap(root, map)) return error;
  out = std::move(map);
  return std::nullopt;
}

}  // namespace platform::json
