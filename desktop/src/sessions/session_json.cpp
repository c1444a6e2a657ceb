#include "sessions/session_json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <string>
#include <type_traits>
#include <utility>

namespace palisor::sessions {

namespace {

// The field indices in byte order of their keys: the order of the written members.
const std::array<std::size_t, kSessionFieldCount>& fields_in_key_order() {
  static const auto order = [] {
    std::array<std::size_t, kSessionFieldCount> out{};
    std::iota(out.begin(), out.end(), std::size_t{0});
    std::sort(out.begin(), out.end(),
              [](std::size_t a, std::size_t b) { return kSessionFields[a].key < kSessionFields[b].key; });
    return out;
  }();
  return order;
}

// A document as the ordered type; the parsed value already lists members in byte order.
OrderedJson ordered(const Json& document) { return OrderedJson(document); }

// Hands every member of the session's object to `put(field, value)`, in the object's order, the
// value by the rules of its kind: nullptr for none (and for a real that is not finite), the text
// moved out, the flag, the integer, the real or the document.
template <class Put>
void for_each_member(Session& session, Put&& put) {
  for (std::size_t index : fields_in_key_order()) {
    const SessionField& field = kSessionFields[index];
    std::visit(
        [&](auto pointer) {
          auto& slot = session.*pointer;
          using Slot = std::remove_reference_t<decltype(slot)>;
          if constexpr (std::is_same_v<Slot, std::string> || std::is_same_v<Slot, bool> ||
                        std::is_same_v<Slot, Json>) {
            put(index, std::move(slot));
          } else if constexpr (std::is_same_v<Slot, std::optional<double>>) {
            if (slot && std::isfinite(*slot)) {
              put(index, *slot);
            } else {
              put(index, nullptr);
            }
          } else {
            if (slot) {
              put(index, std::move(*slot));
            } else {
              put(index, nullptr);
            }
          }
        },
        field.member);
  }
}

// The member names as the text writer puts them, by field index.
const std::array<std::string, kSessionFieldCount>& written_keys() {
  static const auto keys = [] {
    std::array<std::string, kSessionFieldCount> out;
    for (std::size_t index = 0; index < kSessionFieldCount; ++index) {
      out[index] = JsonTextWriter::written_key(kSessionFields[index].key);
    }
    return out;
  }();
  return keys;
}

}  // namespace

OrderedJson session_to_json(Session session) {
  OrderedJson object = OrderedJson::object();
  // The keys are distinct and come sorted, so members are appended without the map's lookup.
  auto& members = static_cast<OrderedJson::object_t::Container&>(object.get_ref<OrderedJson::object_t&>());
  members.reserve(kSessionFieldCount);
  for_each_member(session, [&](std::size_t index, auto&& value) {
    using Value = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<Value, Json>) {
      members.emplace_back(std::string(kSessionFields[index].key), ordered(value));
    } else {
      members.emplace_back(std::string(kSessionFields[index].key), OrderedJson(std::forward<decltype(value)>(value)));
    }
  });
  return object;
}

void write_session_json(JsonTextWriter& out, Session session) {
  const auto& keys = written_keys();
  out.begin_object();
  for_each_member(session, [&](std::size_t index, auto&& value) {
    out.key(keys[index]);
    using Value = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<Value, std::nullptr_t>) {
      out.null();
    } else if constexpr (std::is_same_v<Value, std::string>) {
      out.value(std::move(value));
    } else {
      out.value(value);
    }
  });
  out.end_object();
}

std::vector<std::string> record_fields(std::type_identity<Session>) {
  std::vector<std::string> keys;
  for (std::size_t index : fields_in_key_order()) keys.emplace_back(kSessionFields[index].key);
  return keys;
}

}  // namespace palisor::sessions
