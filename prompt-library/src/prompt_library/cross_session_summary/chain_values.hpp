// The chain values of the cross-session ABC analysis: each is a JSON text shown as it stands, or an
// object with a "pair" or "tag" label and a "count" shown as a share of the behaviour's instances.
// Any other value cannot be rendered and ends the prompt build. Pure functions, any thread.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompt_library::cross_session_summary {

// A text as it stands, or format_instance_share of the object's label and count; for every other
// value "unrenderable cross-session value shape: {the value as compact JSON}".
std::expected<std::string, std::string> render_value_shape(const Json& value, std::uint32_t total);

// render_value_shape of each value in order, or the error of the first one that fails.
std::expected<std::vector<std::string>, std::string> render_value_list(const std::vector<Json>& values,
                                                                       std::uint32_t total);

// "{label} ({count} of {total} instances, {share}%)" when total is at least 10 and count above 0,
// else "{label} ({count} instance[s])".
std::string format_instance_share(std::string_view label, std::uint64_t count, std::uint32_t total);

}  // namespace palisor::prompt_library::cross_session_summary
