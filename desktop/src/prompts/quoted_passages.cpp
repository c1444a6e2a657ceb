// Curly passages first, then the straight quotes left outside them pair up from the left.
#include "prompts/quoted_passages.hpp"

#include <utility>

namespace palisor::prompts {
namespace {

constexpr std::string_view left_mark = "\u201C";
constexpr std::string_view right_mark = "\u201D";

// The curly passages of one line as [begin, end) byte ranges, marks included.
std::vector<std::pair<std::size_t, std::size_t>> curly_passages(std::string_view line) {
  std::vector<std::pair<std::size_t, std::size_t>> passages;
  std::size_t from = 0;
  while (true) {
    const std::size_t open = line.find(left_mark, from);
    if (open == std::string_view::npos) break;
    const std::size_t close = line.find(right_mark, open + left_mark.size());
    if (close == std::string_view::npos) break;
    passages.emplace_back(open, close + right_mark.size());
    from = close + right_mark.size();
  }
  return passages;
}

// Calls `each` with every line of the text and its offset; a text ending in "\n" (and the empty
// text) has a last, empty line.
template <class F>
void for_each_line(std::string_view text, F&& each) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      each(text.substr(start), start);
      return;
    }
    each(text.substr(start, end - start), start);
    start = end + 1;
  }
}

}  // namespace

std::string strip_quotations(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for_each_line(text, [&](std::string_view line, std::size_t) {
    std::string rest;
    std::size_t kept = 0;
    for (const auto& [begin, end] : curly_passages(line)) {
      rest.append(line.substr(kept, begin - kept));
      kept = end;
    }
    rest.append(line.substr(kept));

    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
      const std::size_t quote = rest.find('"', from);
      if (quote == std::string::npos) break;
      parts.push_back(std::string_view(rest).substr(from, quote - from));
      from = quote + 1;
    }
    parts.push_back(std::string_view(rest).substr(from));
    if (parts.size() < 3) {
      out.append(rest);
    } else {
      // Parts at even positions lie outside paired quotes; an unpaired last quote stays with
      // what follows it.
      for (std::size_t i = 0; i < parts.size(); i += 2) out.append(parts[i]);
      if ((parts.size() - 1) % 2 == 1) {
        out.push_back('"');
        out.append(parts.back());
      }
    }
    out.push_back('\n');
  });
  return out;
}

std::vector<bool> quoted_bytes(std::string_view text) {
  std::vector<bool> marked(text.size(), false);
  for_each_line(text, [&](std::string_view line, std::size_t offset) {
    const auto passages = curly_passages(line);
    for (const auto& [begin, end] : passages) {
      for (std::size_t i = begin; i < end; ++i) marked[offset + i] = true;
    }
    std::size_t passage = 0;
    std::size_t open = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
      while (passage < passages.size() && passages[passage].second <= i) ++passage;
      const bool in_curly = passage < passages.size() && passages[passage].first <= i;
      if (line[i] != '"' || in_curly) continue;
      if (open == std::string_view::npos) {
        open = i;
      } else {
        for (std::size_t j = open; j <= i; ++j) marked[offset + j] = true;
        open = std::string_view::npos;
      }
    }
  });
  return marked;
}

}  // namespace palisor::prompts
