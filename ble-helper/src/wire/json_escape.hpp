// The string form shared by every JSON text the helper writes: quotation mark, backslash and the
// control characters escaped (b, t, n, f, r by name, the rest as \u00xx), everything else, "/",
// 0x7F and non-ASCII included, written unchanged.
#pragma once

#include <string>
#include <string_view>

namespace palisor::ble_helper::wire {

// Appends `text` quoted and escaped.
void append_json_string(std::string& out, std::string_view text);

}  // namespace palisor::ble_helper::wire
