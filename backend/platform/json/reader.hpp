#pragma once
// Lenient decoding of JSON text into C++ values: texts, integers, booleans,
// vectors and records (see record.hpp).
//
// Text that is not well-formed JSON decodes nothing. Otherwise every value is
// decoded that fits its target; a value of the wrong kind leaves its target
// untouched, decoding goes on, and the first such mismatch is reported.
// Object members are taken in document order, so a later duplicate key wins;
// a key picks the member with exactly that key, else the first member whose
// key equals it ignoring letter case; other keys are ignored. Null leaves its
// target untouched, except that it empties a vector.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.hpp"
#include "platform/text/text.hpp"

namespace platform::json {

// Nesting deeper than this is a syntax error. The parser recurses once per
// level: at the limit it takes about 640 KB of stack in an optimised build,
// and about 10 MB under AddressSanitizer.
inline constexpr std::size_t kMaxDepth = 10000;

enum class Kind : unsigned char { Null, Bool, Number, String, Array, Object };
// "null", "bool", "number", "string", "array" or "object", for error messages.
std::string_view kindName(Kind kind);

class Document;

// One value of a parsed document; valid while the document lives and is not
// parsed again.
class Value {
 public:
  Kind kind() const;
  bool boolean() const;
  // A string decoded; a number as written in the document.
  std::string_view text() const;
  // The key of an object member; empty for anything else.
  std::string_view key() const;
  // The number of elements or members of an array or object.
  std::size_t size() const;

  // Elements or members in document order, duplicate keys included.
  class Iterator {
   public:
    Value operator*() const { return {doc_, index_}; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    friend class Value;
    Iterator(const Document* doc, std::size_t index) : doc_(doc), index_(index) {}
    const Document* doc_;
    std::size_t index_;
  };
  Iterator begin() const;
  Iterator end() const;

 private:
  friend class Document;
  Value(const Document* doc, std::size_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  std::size_t index_;
};

// A parsed JSON text, held flat: each container knows where it ends, so
// skipping an unwanted subtree costs nothing and walking never recurses into
// the document's own depth. Invalid UTF-8 inside strings is kept as it is;
// a \u escape of a UTF-16 surrogate without its pair reads as U+FFFD.
class Document {
 public:
  Document();

  // On a syntax error returns its message with the byte offset and leaves the
  // document holding null.
  std::optional<std::string> parse(std::string_view text);

  Value root() const { return {this, 0}; }

 private:
  friend class Value;
  friend struct Builder;
  struct Node {
    Kind kind = Kind::Null;
    bool truth = false;
    std::size_t key = 0, keySize = 0;    // in chars_
    std::size_t text = 0, textSize = 0;  // in chars_
    std::size_t end = 0;                 // index after this node's subtree
    std::size_t size = 0;                // elements or members
  };
  std::vector<Node> nodes_;
  std::string chars_;  // all decoded keys, strings and number literals
};

// The name of a target type in error messages.
template <class T>
std::string typeName() {
  if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::integral<T>) {
    return (std::signed_integral<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (detail::isVector<T>) {
    return "list of " + typeName<typename T::value_type>();
  } else {
    return std::string(nameOf<T>());
  }
}

class Decoder {
 public:
  template <class T>
  void decode(Value value, T& target);

  // The first mismatch, if any.
  const std::optional<std::string>& error() const { return error_; }

 private:
  struct Step {
    std::string_view key;  // empty for an array index
    std::size_t index;
  };

  template <class T>
  void decodeRecord(Value object, T& target);
  void mismatch(Value value, const std::string& type);

  std::vector<Step> path_;
  std::optional<std::string> error_;
};

template <class T>
void Decoder::decode(Value value, T& target) {
  const Kind kind = value.kind();
  if (kind == Kind::Null) {
    if constexpr (detail::isVector<T>) target.clear();
    return;
  }
  bool fits = true;
  if constexpr (std::same_as<T, std::string>) {
    fits = kind == Kind::String;
    if (fits) target.assign(value.text());
  } else if constexpr (std::same_as<T, bool>) {
    fits = kind == Kind::Bool;
    if (fits) target = value.boolean();
  } else if constexpr (std::integral<T>) {
    // Whole numbers only: a fraction or an exponent stops the conversion
    // early, and so does a sign for an unsigned target.
    fits = kind == Kind::Number;
    if (fits) {
      const std::string_view literal = value.text();
      T number{};
      const auto [end, ec] =
          std::from_chars(literal.data(), literal.data() + literal.size(), number);
      fits = ec == std::errc{} && end == literal.data() + literal.size();
      if (fits) target = number;
    }
  } else if constexpr (detail::isVector<T>) {
    fits = kind == Kind::Array;
    if (fits) {
      target.resize(value.size());
      std::size_t i = 0;
      path_.push_back({});
      for (const Value element : value) {
        path_.back().index = i;
        decode(element, target[i++]);
      }
      path_.pop_back();
    }
  } else if constexpr (Record<T>) {
    fits = kind == Kind::Object;
    if (fits) decodeRecord(value, target);
  } else {
    static_assert(detail::unsupported<T>, "no JSON decoding for this type");
  }
  if (!fits) mismatch(value, typeName<T>());
}

template <class T>
void Decoder::decodeRecord(Value object, T& target) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  for (const Value member : object) {
    const std::string_view key = member.key();
    std::size_t exact = kNone;
    std::size_t folded = kNone;
    std::size_t i = 0;
    fields(target, [&](std::string_view name, auto&) {
      if (exact == kNone && name == key) {
        exact = i;
      } else if (folded == kNone && text::equalsFoldingCase(name, key)) {
        folded = i;
      }
      ++i;
    });
    const std::size_t chosen = exact != kNone ? exact : folded;
    if (chosen == kNone) continue;
    i = 0;
    fields(target, [&](std::string_view name, auto& field) {
      if (i++ != chosen) return;
      path_.push_back({name, 0});
      decode(member, field);
      path_.pop_back();
    });
  }
}

// Parses `text` and decodes it into `target`; returns the syntax error (and
// leaves `target` untouched) or the first mismatch.
template <class T>
std::optional<std::string> decode(std::string_view text, T& target) {
  Document document;
  if (auto error = document.parse(text)) return error;
  Decoder decoder;
  decoder.decode(document.root(), target);
  return decoder.error();
}

}  // namespace platform::json
