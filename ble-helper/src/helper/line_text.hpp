// The checks of one input line before it is read as a command: UTF-8 validity and trimming of
// Unicode White_Space at both ends (ICU's property). Pure functions.
#pragma once

#include <string_view>

namespace palisor::ble_helper::helper {

bool is_valid_utf8(std::string_view bytes);
// `text` (valid UTF-8) without White_Space characters at its ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace palisor::ble_helper::helper
