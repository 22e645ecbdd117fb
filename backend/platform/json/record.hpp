#pragma once
// How a C++ record takes part in JSON reading and writing: through one field
// table, found by argument-dependent lookup in the record's namespace, which
// lists the members in the order they are written, under their keys:
//
//   template <platform::json::RecordOf<Votes> Self, class V>
//   void fields(Self& r, V&& v) {
//     v("total_up", r.Up);
//     v("total_down", r.Down);
//   }
//
// `Self` is the record, const when writing. An optional
//   constexpr std::string_view recordName(const Votes*) { return "Votes"; }
// names the record in decoding errors.

#include <concepts>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::json {

template <class Self, class R>
concept RecordOf = std::same_as<std::remove_const_t<Self>, R>;

namespace detail {
template <class T>
inline constexpr bool isVector = false;
template <class T, class A>
inline constexpr bool isVector<std::vector<T, A>> = true;
template <class>
inline constexpr bool unsupported = false;

struct AnyMember {
  template <class M>
  void operator()(std::string_view, M&) const {}
};
}  // namespace detail

template <class T>
concept Record = std::is_class_v<T> && requires(T& t) {
  fields(t, detail::AnyMember{});
};

template <Record T>
constexpr std::string_view nameOf() {
  if constexpr (requires { recordName(static_cast<const T*>(nullptr)); }) {
    return recordName(static_cast<const T*>(nullptr));
  } else {
    return "object";
  }
}

}  // namespace platform::json
