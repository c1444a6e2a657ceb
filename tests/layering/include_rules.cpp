#include "include_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace palisor::testing {
namespace {

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The folder a quoted include names ("db/state.hpp" -> "db"), or nothing for a file name alone.
std::string included_folder(std::string_view line) {
  const std::string text = trim(line);
  if (!text.starts_with("#include \"")) return {};
  const std::string_view path = std::string_view(text).substr(10);
  const auto slash = path.find('/');
  const auto quote = path.find('"');
  if (slash == std::string_view::npos || quote == std::string_view::npos || slash > quote) return {};
  return std::string(path.substr(0, slash));
}

// The .cpp and .hpp files under `root`, sorted.
std::vector<std::filesystem::path> source_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::expected<LayerRules, std::string> parse_layer_rules(std::string_view markdown) {
  const auto open = markdown.find("```layers\n");
  if (open == std::string_view::npos) return std::unexpected("no ```layers block");
  const auto body_start = open + 10;
  const auto close = markdown.find("```", body_start);
  if (close == std::string_view::npos) return std::unexpected("the ```layers block is not closed");
  LayerRules rules;
  int layer = 0;
  std::istringstream in{std::string(markdown.substr(body_start, close - body_start))};
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = trim(raw);
    if (line.empty()) continue;
    if (line.starts_with("allow:")) {
      const auto parts = words(line.substr(6));
      if (parts.size() != 3 || parts[1] != "->") return std::unexpected("bad allow line: " + line);
      rules.allowed.emplace(parts[0], parts[2]);
      continue;
    }
    const auto colon = line.find(':');
    const std::vector<std::string> folders =
        colon == std::string::npos ? std::vector<std::string>{line} : words(line.substr(colon + 1));
    for (const auto& folder : folders) {
      if (!rules.rank.emplace(folder, layer).second) return std::unexpected("folder listed twice: " + folder);
    }
    ++layer;
  }
  for (const auto& [from, to] : rules.allowed) {
    if (!rules.rank.contains(from) || !rules.rank.contains(to)) {
      return std::unexpected(fmt::format("allow names an unlisted folder: {} -> {}", from, to));
    }
  }
  return rules;
}

std::vector<Violation> check_includes(const std::filesystem::path& src_root, const LayerRules& rules) {
  std::vector<Violation> violations;
  for (const auto& file : source_files(src_root)) {
    const auto relative = std::filesystem::relative(file, src_root);
    const std::string own = relative.begin()->string();
    const auto own_rank = rules.rank.find(own);
    if (own_rank == rules.rank.end()) {
      violations.push_back(fmt::format("{}: module folder \"{}\" is in no layer", relative.string(), own));
      continue;
    }
    std::ifstream in(file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::string target = included_folder(line);
      if (target.empty() || target == own) continue;
      const auto target_rank = rules.rank.find(target);
      std::string why;
      if (target_rank == rules.rank.end()) {
        why = "a folder in no layer";
      } else if (target_rank->second > own_rank->second) {
        why = "a higher layer";
      } else if (target_rank->second == own_rank->second && !rules.allowed.contains({own, target})) {
        why = "another module of the same layer, not allowed";
      }
      if (!why.empty()) {
        violations.push_back(fmt::format("{}:{}: includes \"{}/…\" ({})", relative.string(), number, target, why));
      }
    }
  }
  return violations;
}

std::vector<Violation> check_library_includes(const std::filesystem::path& src_root,
                                              const std::set<std::string>& allowed) {
  std::vector<Violation> violations;
  for (const auto& file : source_files(src_root)) {
    const auto relative = std::filesystem::relative(file, src_root);
    std::ifstream in(file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::string target = included_folder(line);
      if (!target.empty() && !allowed.contains(target)) {
        violations.push_back(fmt::format("{}:{}: includes \"{}/…\" (not a folder this library may use)",
                                         relative.string(), number, target));
      }
    }
  }
  return violations;
}

}  // namespace palisor::testing
