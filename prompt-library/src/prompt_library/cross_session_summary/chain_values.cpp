#include "prompt_library/cross_session_summary/chain_values.hpp"

#include "prompt_library/numbers.hpp"

#include <fmt/format.h>

namespace palisor::prompt_library::cross_session_summary {
namespace {

// The object's "pair" text, else its "tag" text; nullptr when neither is a text.
const std::string* label_of(const Json& object) {
  for (const char* key : {"pair", "tag"}) {
    const auto found = object.find(key);
    if (found != object.end() && found->is_string()) return found->get_ptr<const std::string*>();
  }
  return nullptr;
}

// The object's "count" when it is a non-negative JSON integer; 0 otherwise.
std::uint64_t count_of(const Json& object) {
  const auto found = object.find("count");
  if (found == object.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return 0;  // negative integers, fractions and other values
}

}  // namespace

std::expected<std::string, std::string> render_value_shape(const Json& value, std::uint32_t total) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    if (const std::string* label = label_of(value)) return format_instance_share(*label, count_of(value), total);
  }
  // The object type keeps its members in byte order of their keys, so the dump is canonical.
  return std::unexpected("unrenderable cross-session value shape: " +
                         value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::expected<std::vector<std::string>, std::string> render_value_list(const std::vector<Json>& values,
                                                                       std::uint32_t total) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const auto& value : values) {
    auto text = render_value_shape(value, total);
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

std::string format_instance_share(std::string_view label, std::uint64_t count, std::uint32_t total) {
  if (total >= 10 && count > 0) {
    const double share = static_cast<double>(count) / static_cast<double>(total) * 100.0;
    return fmt::format("{} ({} of {} instances, {}%)", label, count, total, round_to_u64(share));
  }
  return fmt::format("{} ({} {})", label, count, count == 1 ? "instance" : "instances");
}

}  // namespace palisor::prompt_library::cross_session_summary
