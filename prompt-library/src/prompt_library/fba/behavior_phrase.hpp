// The target behaviour as the FBA hypothesis instructions name it: "Hitting" as "hitting", "Out of
// seat" as "out-of-seat behavior", while "SIB" and "Physical Aggression" stay as written. Case
// follows Unicode's full mappings (ICU, root locale); words follow collect_split. Pure, any thread.
#pragma once

#include <string>
#include <string_view>

namespace palisor::prompt_library::fba {

// Whether the word, lower-cased and without leading and trailing commas and full stops, is one of
// "of", "on", "in", "at", "out", "off", "from", "to".
bool is_connector_word(std::string_view word);

// The behaviour with its first character lower-cased (unless a later character is upper case);
// a phrase with a connector word is lower-cased, hyphenated and followed by " behavior".
std::string behavior_phrase(std::string_view behavior);

}  // namespace palisor::prompt_library::fba
