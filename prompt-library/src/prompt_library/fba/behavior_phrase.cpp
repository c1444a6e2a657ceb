/*
 * Turns a recorded behaviour name into the wording used inside a sentence. behavior_phrase first
 * decides the case of the leading character, then splits the result into words and looks for a
 * connector word, either among several words or among the hyphen pieces of a single one. Without a
 * connector the text is returned with its spacing untouched; with one it is rebuilt from
 * lower-cased words. Case work goes through ICU, so it also covers letters outside ASCII.
 */
#include "prompt_library/fba/behavior_phrase.hpp"

#include "prompt_library/words.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace palisor::prompt_library::fba {
namespace {

constexpr std::array<std::string_view, 8> kConnectorWords = {"of", "on", "in", "at", "out", "off", "from", "to"};

// Full Unicode lower-casing in the root locale (one character may become several).
std::string lower_case(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// The byte length of the first character (a byte that does not decode counts as one character).
std::size_t first_character_length(std::string_view text) {
  // The text must not be empty, since U8_NEXT reads a byte before it compares the index with the
  // length; behavior_phrase returns early in that case.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  return static_cast<std::size_t>(i);
}

bool has_upper_case(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // A byte that does not decode gives a negative c and is passed over.
    if (c >= 0 && u_isUUppercase(c)) return true;
  }
  return false;
}

// Pieces of a word between hyphens, empty pieces included.
std::vector<std::string_view> hyphen_pieces(std::string_view word) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto dash = word.find('-', start);
    pieces.push_back(word.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) return pieces;
    start = dash + 1;
  }
}

}  // namespace

bool is_connector_word(std::string_view word) {
  const std::string lowered = lower_case(word);
  std::string_view core = lowered;
  const auto first = core.find_first_not_of(",.");
  // An empty hyphen piece, or a word of nothing but commas and full stops, has no core and so is
  // no connector.
  if (first == std::string_view::npos) return false;
  core = core.substr(first, core.find_last_not_of(",.") - first + 1);
  return std::find(kConnectorWords.begin(), kConnectorWords.end(), core) != kConnectorWords.end();
}

std::string behavior_phrase(std::string_view behavior) {
  if (behavior.empty()) return {};
  const std::size_t head = first_character_length(behavior);
  // Only characters after the first decide: "Hitting" becomes "hitting", while the "IB" in "SIB"
  // keeps the whole text as written.
  const std::string lowered = has_upper_case(behavior.substr(head))
                                  ? std::string(behavior)
                                  : lower_case(behavior.substr(0, head)) + std::string(behavior.substr(head));

  const auto words = collect_split(lowered);
  // A lone "off" has neither a second word nor a hyphen and stays "off", but "Off-task" splits
  // into "off" and "task" and ends as "off-task behavior".
  const bool connected =
      (words.size() >= 2 && std::any_of(words.begin(), words.end(), is_connector_word)) ||
      (words.size() == 1 && words.front().find('-') != std::string_view::npos &&
       std::ranges::any_of(hyphen_pieces(words.front()), is_connector_word));
  if (!connected) return lowered;

  std::string phrase;
  for (const auto word : words) {
    if (!phrase.empty()) phrase += '-';
    // Lower-cased again because "Out of Seat" kept its capitals above; it still becomes
    // "out-of-seat behavior".
    phrase += lower_case(word);
  }
  return phrase + " behavior";
}

}  // namespace palisor::prompt_library::fba
