// The vocabulary of AI input record descriptions: value kinds, presence rules and the field
// descriptor (key, kind, presence, member pointer). Each record header describes its record once
// with these; ai_inputs/record_reader.hpp reads any described record. Compile-time data only.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace palisor::ai_inputs {

// A count read in the unsigned 32-bit range (messages say "u32") and held in 64 bits, so that
// consumers may add counts up without overflow.
using Count = std::uint64_t;

// Value kinds. Messages name them: "a string", "f64", "u8", "u32", "u64", "usize", "i64",
// "a boolean", "a sequence", "a map", "struct X"; any JSON value is never refused.
namespace kind {
struct Text {};
struct F64 {};
struct U8 {};
struct U32 {};
struct U64 {};
struct Usize {};  // an unsigned 64-bit integer whose messages say "usize"
struct I64 {};
struct Boolean {};
struct AnyJson {};
template <class K> struct List {};
template <class K> struct Optional {};
template <class K> struct Map {};
template <class R> struct Record {};
// A number that must be finite and not below zero ("{key} must be finite and non-negative, got {v}").
struct NonNegative {};
// An unsigned 32-bit integer from 0 to 100 ("time_pct must be 0..=100, got {n}").
struct Percentage {};
// Placeholder: take the kind that the member's type implies.
struct FromMember {};
}  // namespace kind

// The kind a member type implies when a field names none.
template <class M> struct KindOf { using type = kind::Record<M>; };
template <> struct KindOf<std::string> { using type = kind::Text; };
template <> struct KindOf<double> { using type = kind::F64; };
template <> struct KindOf<std::uint8_t> { using type = kind::U8; };
template <> struct KindOf<std::uint32_t> { using type = kind::U32; };
template <> struct KindOf<std::uint64_t> { using type = kind::U64; };
template <> struct KindOf<std::int64_t> { using type = kind::I64; };
template <> struct KindOf<bool> { using type = kind::Boolean; };
template <> struct KindOf<Json> { using type = kind::AnyJson; };
template <class M> struct KindOf<std::optional<M>> { using type = kind::Optional<typename KindOf<M>::type>; };
template <class M> struct KindOf<std::vector<M>> { using type = kind::List<typename KindOf<M>::type>; };
template <class M> struct KindOf<std::map<std::string, M>> { using type = kind::Map<typename KindOf<M>::type>; };

enum class Presence {
  Required,   // object form: absent is "missing field"; array form: the element is needed
  Optional,   // object form: absent holds the member's empty value; array form: the element is needed
  Defaulted,  // absent key or missing trailing element: the member keeps its value-initialised default
};

// One field of record R: its key, the member it fills, how its value is read and its presence.
template <class R, class M, class K, Presence P>
struct Field {
  using record_type = R;
  using member_type = M;
  using kind_type = K;
  static constexpr Presence presence = P;
  std::string_view key;
  M R::*member;
};

namespace detail {
template <class K, class M>
using resolved_kind = std::conditional_t<std::is_same_v<K, kind::FromMember>, typename KindOf<M>::type, K>;
}  // namespace detail

// A field that must be given.
template <class K = kind::FromMember, class R, class M>
constexpr Field<R, M, detail::resolved_kind<K, M>, Presence::Required> required(std::string_view key, M R::*member) {
  return {key, member};
}
// A field that may be absent in the object form (its array element is still needed).
template <class K = kind::FromMember, class R, class M>
constexpr Field<R, M, detail::resolved_kind<K, M>, Presence::Optional> optional(std::string_view key, M R::*member) {
  return {key, member};
}
// A field that takes its default (the member's value-initialised state: none, empty, 0, false)
// when its key is absent or the array ends before it.
template <class K = kind::FromMember, class R, class M>
constexpr Field<R, M, detail::resolved_kind<K, M>, Presence::Defaulted> defaulted(std::string_view key, M R::*member) {
  return {key, member};
}

// The description of record R: specialised once per record with
//   static constexpr std::string_view name = "X";        (messages say "struct X")
//   static constexpr auto fields = std::tuple{ required("id", &R::id), ... };   (declaration order)
template <class R> struct RecordFields;

template <class R>
concept DescribedRecord = requires {
  { RecordFields<R>::name } -> std::convertible_to<std::string_view>;
  std::tuple_size<std::remove_cvref_t<decltype(RecordFields<R>::fields)>>::value;
};

}  // namespace palisor::ai_inputs
