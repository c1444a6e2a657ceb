// The trie of the needles with each node's fallback (the longest proper suffix of its text that
// is also in the trie), set in order of depth. A search follows a child when there is one and
// falls back otherwise: every fallback shortens the text matched so far, and every byte read
// lengthens it by at most one, so over a whole text a search takes at most two steps per byte.
#include "prompts/text_search.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace palisor::prompts {
namespace {

std::uint64_t edge_key(std::uint32_t node, unsigned char byte) { return (std::uint64_t{node} << 8) | byte; }

}  // namespace

TextSearch::TextSearch(const std::vector<std::string_view>& needles) {
  std::size_t total = 0;
  for (std::string_view needle : needles) total += needle.size();
  // Node numbers are 32-bit; the needles come from one command's arguments (a call's line is at
  // most 64 MiB), far below this.
  if (total >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("TextSearch: needles too long");
  nodes_.reserve(total + 1);
  nodes_.emplace_back();
  // Where each node hangs (its parent and byte) and how deep it is, for the fallbacks below.
  std::vector<std::uint32_t> parent{0};
  std::vector<unsigned char> via{0};
  std::vector<std::uint32_t> depth{0};
  parent.reserve(total + 1);
  via.reserve(total + 1);
  depth.reserve(total + 1);
  std::size_t deepest = 0;
  for (std::string_view needle : needles) {
    if (needle.empty()) {
      empty_needle_ = true;
      continue;
    }
    std::uint32_t node = 0;
    for (char c : needle) {
      const auto byte = static_cast<unsigned char>(c);
      std::uint32_t next = child(node, byte);
      if (next == kNone) {
        next = add_child(node, byte);
        parent.push_back(node);
        via.push_back(byte);
        depth.push_back(depth[node] + 1);
      }
      node = next;
    }
    nodes_[node].ends_needle = true;
    deepest = std::max<std::size_t>(deepest, needle.size());
    shortest_ = std::min(shortest_, needle.size());
  }

  // The nodes in order of depth (a counting sort), so each fallback is set before it is used.
  std::vector<std::uint32_t> starts(deepest + 2, 0);
  for (std::uint32_t d : depth) ++starts[d + 1];
  for (std::size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
  std::vector<std::uint32_t> by_depth(nodes_.size());
  for (std::uint32_t node = 0; node < nodes_.size(); ++node) by_depth[starts[depth[node]]++] = node;

  for (std::uint32_t node : by_depth) {
    if (depth[node] <= 1) continue;  // the root, and its children, fall back to the root
    const unsigned char byte = via[node];
    std::uint32_t candidate = nodes_[parent[node]].fallback;
    std::uint32_t fallback = 0;
    while (true) {
      const std::uint32_t next = child(candidate, byte);
      if (next != kNone) {
        fallback = next;
        break;
      }
      if (candidate == 0) break;
      candidate = nodes_[candidate].fallback;
    }
    nodes_[node].fallback = fallback;
    if (nodes_[fallback].ends_needle) nodes_[node].ends_needle = true;
  }

  std::size_t starting_bytes = 0;
  for (std::size_t byte = 0; byte < root_children_.size(); ++byte) {
    if (root_children_[byte] == kNone) continue;
    ++starting_bytes;
    lone_first_byte_ = static_cast<int>(byte);
  }
  if (starting_bytes != 1) lone_first_byte_ = -1;
}

std::uint32_t TextSearch::child(std::uint32_t node, unsigned char byte) const {
  if (node == 0) return root_children_[byte];
  const Node& n = nodes_[node];
  if (n.many_children) {
    const auto found = edges_.find(edge_key(node, byte));
    return found == edges_.end() ? kNone : found->second;
  }
  return n.lone_child != kNone && n.lone_byte == byte ? n.lone_child : kNone;
}

std::uint32_t TextSearch::add_child(std::uint32_t node, unsigned char byte) {
  const auto added = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  if (node == 0) {
    root_children_[byte] = added;
    return added;
  }
  Node& n = nodes_[node];
  if (!n.many_children && n.lone_child == kNone) {
    n.lone_child = added;
    n.lone_byte = byte;
    return added;
  }
  if (!n.many_children) {
    edges_.emplace(edge_key(node, n.lone_byte), n.lone_child);
    n.many_children = true;
    n.lone_child = kNone;
  }
  edges_.emplace(edge_key(node, byte), added);
  return added;
}

std::size_t TextSearch::end_of_first(std::string_view text) const {
  if (empty_needle_) return 0;
  if (nodes_.size() == 1 || text.size() < shortest_) return kNoEnd;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // A needle that starts after this offset no longer fits in the text.
  const std::size_t last_start = size - shortest_;
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (state == 0) {
      // Nothing matched: skip straight to a byte that some needle starts with.
      if (i > last_start) return kNoEnd;
      if (lone_first_byte_ >= 0) {
        const void* found = std::memchr(bytes + i, lone_first_byte_, last_start + 1 - i);
        if (found == nullptr) return kNoEnd;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - bytes);
      } else {
        while (i <= last_start && root_children_[bytes[i]] == kNone) ++i;
        if (i > last_start) return kNoEnd;
      }
      state = root_children_[bytes[i]];
    } else {
      while (true) {
        const std::uint32_t next = child(state, bytes[i]);
        if (next != kNone) {
          state = next;
          break;
        }
        if (state == 0) break;
        state = nodes_[state].fallback;
      }
    }
    if (nodes_[state].ends_needle) return i + 1;
  }
  return kNoEnd;
}

}  // namespace palisor::prompts
