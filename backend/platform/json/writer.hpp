#pragma once
// Compact JSON text, appended to a caller's buffer so that the caller can
// reserve once for a whole answer.
//
// Hand-written rather than taken from a library: none writes these escapes.
// Texts are made safe to embed in HTML ("<", ">", "&" and U+2028/U+2029 are
// escaped) and every byte that does not begin a well-formed UTF-8 sequence
// becomes its own \ufffd.

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/record.hpp"

namespace platform::json {

// Appends `text` as a quoted JSON string.
void appendString(std::string& out, std::string_view text);
void appendInt64(std::string& out, std::int64_t value);
void appendUint64(std::string& out, std::uint64_t value);

// Tokens in order; the writer puts the commas and colons in between. It does
// not check that objects and arrays are balanced or that keys alternate with
// values.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view name) {
    separate();
    appendString(out_, name);
    out_.push_back(':');
    comma_ = false;
  }

  void string(std::string_view text) {
    separate();
    appendString(out_, text);
    comma_ = true;
  }
  void int64(std::int64_t value) {
    separate();
    appendInt64(out_, value);
    comma_ = true;
  }
  void uint64(std::uint64_t value) {
    separate();
    appendUint64(out_, value);
    comma_ = true;
  }
  void boolean(bool value) {
    separate();
    out_.append(value ? "true" : "false");
    comma_ = true;
  }
  void null() {
    separate();
    out_.append("null");
    comma_ = true;
  }

 private:
  void separate() {
    if (comma_) out_.push_back(',');
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    comma_ = true;
  }

  std::string& out_;
  bool comma_ = false;  // a value precedes, so the next token needs a comma
};

namespace detail {
template <class T>
inline constexpr bool isStringMap = false;
template <class V, class C, class A>
inline constexpr bool isStringMap<std::map<std::string, V, C, A>> = true;
}  // namespace detail

// Writes any value built from texts, integers, booleans, records (see
// record.hpp), vectors (arrays), maps keyed by text (objects, in the map's
// order: ascending bytes for std::less) and pointers (null or the pointee).
template <class T>
void write(Writer& w, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::signed_integral<T>) {
    w.int64(value);
  } else if constexpr (std::unsigned_integral<T>) {
    w.uint64(value);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_pointer_v<T>) {
    if (value == nullptr) {
      w.null();
    } else {
      write(w, *value);
    }
  } else if constexpr (detail::isVector<T>) {
    w.beginArray();
    for (const auto& element : value) write(w, element);
    w.endArray();
  } else if constexpr (detail::isStringMap<T>) {
    w.beginObject();
    for (const auto& [k, v] : value) {
      w.key(k);
      write(w, v);
    }
    w.endObject();
  } else if constexpr (Record<T>) {
    w.beginObject();
    fields(value, [&w](std::string_view k, const auto& member) {
      w.key(k);
      write(w, member);
    });
    w.endObject();
  } else {
    static_assert(detail::unsupported<T>, "no JSON form for this type");
  }
}

}  // namespace platform::json
