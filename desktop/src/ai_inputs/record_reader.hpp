// The reading engine of AI input records: turns a parsed JSON value into a described record
// (ai_inputs/record_fields.hpp) or into the one reader message of the first fault met.
// Pure templates, safe from any thread. Included by the files that instantiate the readers;
// callers use read_input<T> (ai_inputs/read_input.hpp).
//
// Reader messages quote the input (students' names, notes): they go back to the caller only
// and are never logged.
#pragma once

#include "ai_inputs/read_input.hpp"
#include "ai_inputs/record_fields.hpp"
#include "core/value_read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

namespace palisor::ai_inputs {

namespace detail {

// J is Json (the value is ours: strings and any-JSON values are moved out) or const Json (they
// are copied).
template <class J>
concept JsonSource = std::same_as<std::remove_const_t<J>, Json>;

template <class J>
constexpr bool movable_source = !std::is_const_v<J>;

template <class K> struct KindReader;

// Each reader fills `out` from `v` and answers true, or sets `fault` and answers false.
// `key` is the key of the field being read (the non-negative check names it).

template <> struct KindReader<kind::Text> {
  template <JsonSource J>
  static bool read(J& v, std::string& out, std::string_view, std::string& fault) {
    if (!v.is_string()) {
      fault = value_read::invalid_type(v, "a string");
      return false;
    }
    if constexpr (movable_source<J>) {
      out = std::move(v.template get_ref<std::string&>());
    } else {
      out = v.template get_ref<const std::string&>();
    }
    return true;
  }
};

template <> struct KindReader<kind::Boolean> {
  template <JsonSource J>
  static bool read(J& v, bool& out, std::string_view, std::string& fault) {
    if (!v.is_boolean()) {
      fault = value_read::invalid_type(v, "a boolean");
      return false;
    }
    out = v.template get<bool>();
    return true;
  }
};

template <> struct KindReader<kind::F64> {
  template <JsonSource J>
  static bool read(J& v, double& out, std::string_view, std::string& fault) {
    if (!v.is_number()) {
      fault = value_read::invalid_type(v, "f64");
      return false;
    }
    out = v.template get<double>();
    return true;
  }
};

// Integer kinds fill any integer member wide enough for their range (a u32 into a Count).
template <class Value, class Out>
bool take_integer(value_read::Read<Value> r, Out& out, std::string& fault) {
  static_assert(std::numeric_limits<Out>::max() >= std::numeric_limits<Value>::max() &&
                std::numeric_limits<Out>::min() <= std::numeric_limits<Value>::min());
  if (!r) {
    fault = std::move(r.error());
    return false;
  }
  out = static_cast<Out>(*r);
  return true;
}

template <> struct KindReader<kind::U8> {
  template <JsonSource J, class Out>
  static bool read(J& v, Out& out, std::string_view, std::string& fault) {
    return take_integer(value_read::u8(v), out, fault);
  }
};
template <> struct KindReader<kind::U32> {
  template <JsonSource J, class Out>
  static bool read(J& v, Out& out, std::string_view, std::string& fault) {
    return take_integer(value_read::u32(v), out, fault);
  }
};
template <> struct KindReader<kind::U64> {
  template <JsonSource J, class Out>
  static bool read(J& v, Out& out, std::string_view, std::string& fault) {
    return take_integer(value_read::u64(v, "u64"), out, fault);
  }
};
template <> struct KindReader<kind::Usize> {
  template <JsonSource J, class Out>
  static bool read(J& v, Out& out, std::string_view, std::string& fault) {
    return take_integer(value_read::u64(v, "usize"), out, fault);
  }
};
template <> struct KindReader<kind::I64> {
  template <JsonSource J, class Out>
  static bool read(J& v, Out& out, std::string_view, std::string& fault) {
    return take_integer(value_read::i64(v), out, fault);
  }
};

// "{key} must be finite and non-negative, got {value}": the value in shortest round-trip
// decimal without exponent (-1e20 is written out in full).
std::string non_negative_message(std::string_view key, double value);

template <> struct KindReader<kind::NonNegative> {
  template <JsonSource J>
  static bool read(J& v, double& out, std::string_view key, std::string& fault) {
    if (!KindReader<kind::F64>::read(v, out, key, fault)) return false;
    if (!std::isfinite(out) || out < 0.0) {
      fault = non_negative_message(key, out);
      return false;
    }
    return true;
  }
};

// "time_pct must be 0..=100, got {n}"
std::string percentage_message(std::uint32_t value);

template <> struct KindReader<kind::Percentage> {
  template <JsonSource J>
  static bool read(J& v, std::uint32_t& out, std::string_view key, std::string& fault) {
    if (!KindReader<kind::U32>::read(v, out, key, fault)) return false;
    if (out > 100) {
      fault = percentage_message(out);
      return false;
    }
    return true;
  }
};

template <> struct KindReader<kind::AnyJson> {
  template <JsonSource J>
  static bool read(J& v, Json& out, std::string_view, std::string&) {
    if constexpr (movable_source<J>) {
      out = std::move(v);
    } else {
      out = v;
    }
    return true;
  }
};

template <class K> struct KindReader<kind::Optional<K>> {
  template <JsonSource J, class M>
  static bool read(J& v, std::optional<M>& out, std::string_view key, std::string& fault) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return KindReader<K>::read(v, out.emplace(), key, fault);
  }
};

template <class K> struct KindReader<kind::List<K>> {
  template <JsonSource J, class M>
  static bool read(J& v, std::vector<M>& out, std::string_view key, std::string& fault) {
    if (!v.is_array()) {
      fault = value_read::invalid_type(v, "a sequence");
      return false;
    }
    auto& elements = v.template get_ref<std::conditional_t<movable_source<J>, Json::array_t&, const Json::array_t&>>();
    out.clear();
    out.reserve(elements.size());
    for (auto& element : elements) {
      if constexpr (std::is_same_v<M, bool>) {
        bool b = false;  // std::vector<bool> has no element references
        if (!KindReader<K>::read(element, b, key, fault)) return false;
        out.push_back(b);
      } else {
        if (!KindReader<K>::read(element, out.emplace_back(), key, fault)) return false;
      }
    }
    return true;
  }
};

template <class K> struct KindReader<kind::Map<K>> {
  template <JsonSource J, class M>
  static bool read(J& v, std::map<std::string, M>& out, std::string_view key, std::string& fault) {
    if (!v.is_object()) {
      fault = value_read::invalid_type(v, "a map");
      return false;
    }
    auto& members = v.template get_ref<std::conditional_t<movable_source<J>, Json::object_t&, const Json::object_t&>>();
    out.clear();
    for (auto& [name, value] : members) {
      if (!KindReader<K>::read(value, out[name], key, fault)) return false;
    }
    return true;
  }
};

// Record reading.

template <class R, class J>
bool read_object_form(J& object, R& record, std::string& fault);
template <class R, class J>
bool read_array_form(J& array, R& record, std::string& fault);
template <class R>
std::string short_text();

// A record: an object or an array, by the rules below; any other kind is refused.
template <class R> struct KindReader<kind::Record<R>> {
  template <JsonSource J>
  static bool read(J& v, R& out, std::string_view, std::string& fault) {
    if (v.is_object()) return read_object_form(v, out, fault);
    if (v.is_array()) return read_array_form(v, out, fault);
    fault = value_read::invalid_type(v, short_text<R>());
    return false;
  }
};

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<R>::fields)>>;

template <class R, std::size_t I>
using field_type = std::remove_cvref_t<decltype(std::get<I>(RecordFields<R>::fields))>;

template <class R>
std::string short_text() {
  return "struct " + std::string(RecordFields<R>::name);
}

template <class R>
std::string long_text() {
  constexpr std::size_t n = field_count<R>;
  return "struct " + std::string(RecordFields<R>::name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

template <class R, std::size_t I, class J>
bool read_field(R& record, J& value, std::string& fault) {
  constexpr auto field = std::get<I>(RecordFields<R>::fields);
  using F = field_type<R, I>;
  return KindReader<typename F::kind_type>::read(value, record.*(field.member), field.key, fault);
}

template <class R, class J>
using FieldReader = bool (*)(R&, J&, std::string&);

template <class R, class J, std::size_t... I>
constexpr std::array<FieldReader<R, J>, sizeof...(I)> field_readers(std::index_sequence<I...>) {
  return {&read_field<R, I, J>...};
}

template <class R, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> field_keys(std::index_sequence<I...>) {
  return {std::get<I>(RecordFields<R>::fields).key...};
}

template <class R, std::size_t... I>
constexpr std::array<Presence, sizeof...(I)> field_presences(std::index_sequence<I...>) {
  return {field_type<R, I>::presence...};
}

// The fields' declaration positions sorted by key bytes, to walk beside an object's members
// (which are held in ascending byte order of their keys).
template <class R>
constexpr auto fields_by_key() {
  constexpr auto keys = field_keys<R>(std::make_index_sequence<field_count<R>>{});
  std::array<std::size_t, field_count<R>> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (keys[order[i - 1]] == keys[order[i]]) throw "a record names one key twice";
  }
  return order;
}

template <DescribedRecord R> struct Layout {
  static constexpr std::size_t n = field_count<R>;
  static constexpr auto keys = field_keys<R>(std::make_index_sequence<n>{});
  static constexpr auto presences = field_presences<R>(std::make_index_sequence<n>{});
  static constexpr auto by_key = fields_by_key<R>();
  template <class J>
  static constexpr auto readers = field_readers<R, J>(std::make_index_sequence<n>{});
};

template <class R, class J>
bool read_object_form(J& object, R& record, std::string& fault) {
  using L = Layout<R>;
  auto& members = object.template get_ref<std::conditional_t<movable_source<J>, Json::object_t&, const Json::object_t&>>();
  std::array<bool, L::n> supplied{};
  // Members and fields are both in ascending byte order of their keys: one walk over both.
  std::size_t next = 0;
  for (auto& [name, value] : members) {
    const std::string_view member_key(name);
    while (next < L::n && L::keys[L::by_key[next]] < member_key) ++next;
    if (next == L::n) break;  // every later key sorts after the last field's key
    const std::size_t index = L::by_key[next];
    if (L::keys[index] != member_key) continue;  // names no field: skipped unread
    supplied[index] = true;
    if (!L::template readers<J>[index](record, value, fault)) return false;
  }
  for (std::size_t i = 0; i < L::n; ++i) {
    if (!supplied[i] && L::presences[i] == Presence::Required) {
      fault = value_read::missing_field(L::keys[i]);
      return false;
    }
  }
  return true;
}

template <class R, class J>
bool read_array_form(J& array, R& record, std::string& fault) {
  using L = Layout<R>;
  auto& elements = array.template get_ref<std::conditional_t<movable_source<J>, Json::array_t&, const Json::array_t&>>();
  const std::size_t given = elements.size();
  for (std::size_t i = 0; i < L::n; ++i) {
    if (i < given) {
      if (!L::template readers<J>[i](record, elements[i], fault)) return false;
    } else if (L::presences[i] != Presence::Defaulted) {
      fault = value_read::invalid_length(i, long_text<R>());
      return false;
    }
  }
  if (given > L::n) {
    fault = value_read::invalid_length(given, "fewer elements in array");
    return false;
  }
  return true;
}

}  // namespace detail

// The engine behind read_input<R>: the record, or the message of the first fault.
template <DescribedRecord R, detail::JsonSource J>
Read<R> read_described(J& value) {
  R record{};
  std::string fault;
  if (!detail::KindReader<kind::Record<R>>::read(value, record, {}, fault)) return std::unexpected(std::move(fault));
  return record;
}

template <class R>
Read<R> read_input(const Json& value) {
  return read_described<R>(value);
}

template <class R>
Read<R> read_input(Json&& value) {
  return read_described<R>(value);
}

}  // namespace palisor::ai_inputs

// Defines the readers of record X (in the one .cpp file that owns X's readers).
#define PALISOR_AI_INPUT_READERS(X)                                                      \
  template ::palisor::ai_inputs::Read<::palisor::ai_inputs::X>                           \
  palisor::ai_inputs::read_input<::palisor::ai_inputs::X>(const ::palisor::Json&);       \
  template ::palisor::ai_inputs::Read<::palisor::ai_inputs::X>                           \
  palisor::ai_inputs::read_input<::palisor::ai_inputs::X>(::palisor::Json&&);            \
  template <>                                                                            \
  std::expected<::palisor::ai_inputs::X, std::string> palisor::read_record<::palisor::ai_inputs::X>( \
      ::palisor::Json&& value) {                                                         \
    return ::palisor::ai_inputs::read_input<::palisor::ai_inputs::X>(std::move(value));  \
  }
