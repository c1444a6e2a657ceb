// TextSearch: whether any of a few fixed texts occurs in other texts, byte for byte, in time
// linear in the fixed texts and in each searched text together (an Aho-Corasick automaton, which
// is Knuth-Morris-Pratt for a single text): a search reads each byte of the searched text once
// and never steps back, whatever repetitions either holds, so a long quote of near-misses against
// a long record costs no more than reading both. Built once, then read-only: any number of
// threads may search with one at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace palisor::prompts {

class TextSearch {
 public:
  // The automaton of `needles` (the views are read here only). An empty needle occurs in every
  // text, at its start.
  explicit TextSearch(const std::vector<std::string_view>& needles);

  // The offset just past the earliest end of an occurrence of any needle in `text`, or none.
  // With one needle, that occurrence starts at the answer minus the needle's length and is its
  // leftmost one.
  std::optional<std::size_t> first_end_in(std::string_view text) const {
    const std::size_t end = end_of_first(text);
    return end == kNoEnd ? std::nullopt : std::optional<std::size_t>(end);
  }

  // Whether any needle occurs in `text`.
  bool occurs_in(std::string_view text) const { return end_of_first(text) != kNoEnd; }

 private:
  static constexpr std::size_t kNoEnd = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t kNone = 0;  // the root is no node's child
  // A node of the needles' trie: the longest proper suffix of its text that is also a trie node,
  // whether its text or one of its suffixes is a whole needle, and its children (a lone child
  // inline, more of them in `edges_`).
  struct Node {
    std::uint32_t fallback = 0;
    std::uint32_t lone_child = kNone;
    unsigned char lone_byte = 0;
    bool many_children = false;
    bool ends_needle = false;
  };

  // The search itself, answering kNoEnd for no occurrence (a plain number keeps the loop's
  // result in a register).
  std::size_t end_of_first(std::string_view text) const;
  std::uint32_t child(std::uint32_t node, unsigned char byte) const;
  std::uint32_t add_child(std::uint32_t node, unsigned char byte);

  std::vector<Node> nodes_;                                 // nodes_[0] is the root
  std::array<std::uint32_t, 256> root_children_{};          // kNone where no needle starts so
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;  // (node << 8 | byte) -> child, for nodes with many
  std::size_t shortest_ = static_cast<std::size_t>(-1);  // the shortest needle's length
  int lone_first_byte_ = -1;  // the one byte every needle starts with, when there is one
  bool empty_needle_ = false;
};

}  // namespace palisor::prompts
