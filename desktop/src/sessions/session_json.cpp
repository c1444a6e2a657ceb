#include "sessions/session_json.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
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

}  // namespace

OrderedJson session_to_json(Session session) {
  OrderedJson object = OrderedJson::object();
  // The keys are distinct and come sorted, so members are appended without the map's lookup.
  auto& members = static_cast<OrderedJson::object_t::Container&>(object.get_ref<OrderedJson::object_t&>());
  members.reserve(kSessionFieldCount);
  for (std::size_t index : fields_in_key_order()) {
    const SessionField& field = kSessionFields[index];
    OrderedJson value = std::visit(
        [&](auto pointer) -> OrderedJson {
          auto& slot = session.*pointer;
          using Slot = std::remove_reference_t<decltype(slot)>;
          if constexpr (std::is_same_v<Slot, std::string> || std::is_same_v<Slot, bool>) {
            return std::move(slot);
          } else if constexpr (std::is_same_v<Slot, Json>) {
            return ordered(slot);
          } else if constexpr (std::is_same_v<Slot, std::optional<Json>>) {
            return slot ? ordered(*slot) : OrderedJson(nullptr);
          } else if constexpr (std::is_same_v<Slot, std::optional<double>>) {
            return slot && std::isfinite(*slot) ? OrderedJson(*slot) : OrderedJson(nullptr);
          } else {
            return slot ? OrderedJson(std::move(*slot)) : OrderedJson(nullptr);
          }
        },
        field.member);
    members.emplace_back(std::string(field.key), std::move(value));
  }
  return object;
}

}  // namespace palisor::sessions
