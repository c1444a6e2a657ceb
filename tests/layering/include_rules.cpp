/*
 * Reads the layering rules from a fenced block in a markdown text and holds the #include lines of
 * a source tree against them. parse_layer_rules ranks the folders, the first line lowest, collects
 * the exceptions and refuses rules that contradict each other. check_includes then applies ranks
 * and exceptions to every source file, while check_library_includes compares against a plain set
 * of folders and needs the ranks only to recognise angle-bracket includes. Files are read line by
 * line as text without preprocessing, so an include inside an inactive #if branch counts too.
 */
#include "include_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

namespace palisor::testing {
namespace {

// Text of blanks alone gives an empty string. The "\r" is stripped as well, so a line with a
// Windows ending compares like any other.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// Splits at runs of whitespace, so the result never holds an empty word.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The include a line holds, with any blanks around "#" and "include": the first folder of its
// path ("db/state.hpp" -> "db"; empty for a file name alone) and whether it is quoted, or nothing.
struct Include {
  std::string folder;
  std::string path;  // the whole path between the quotes or brackets
  bool quoted = false;
};
// Walks the line from mark to mark and gives up at the first that doesn't fit. For `#  include
// <db/state.hpp>` it finds "#", then "include", then "<", and answers folder "db", path
// "db/state.hpp", not quoted.
std::optional<Include> parse_include(std::string_view line) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos || line[at] != '#') return std::nullopt;
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string_view::npos || line.substr(at, 7) != "include") return std::nullopt;
  at = line.find_first_not_of(" \t", at + 7);
  // Also turns away longer words such as include_next, since the character right after "include"
  // is then neither a blank nor an opening mark.
  if (at == std::string_view::npos || (line[at] != '"' && line[at] != '<')) return std::nullopt;
  const bool quoted = line[at] == '"';
  const std::string_view path = line.substr(at + 1);
  const auto close = path.find(quoted ? '"' : '>');
  if (close == std::string_view::npos) return std::nullopt;
  // The slash is looked for only before the closing mark, so one in a comment behind the include
  // is not taken for part of the path.
  const auto slash = path.substr(0, close).find('/');
  return Include{slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash)),
                 std::string(path.substr(0, close)), quoted};
}

// The include a line holds when the rules govern it: every quoted include with a folder, and an
// angle-bracket include whose first folder is a listed one (a module reached through the include
// path); nothing otherwise (system and library headers, file names alone).
std::optional<Include> governed_include(std::string_view line, const std::map<std::string, int>& listed) {
  auto include = parse_include(line);
  if (!include || include->folder.empty()) return std::nullopt;
  // A quoted include of an unlisted folder is kept, so that check_includes can report it. With
  // angle brackets an unlisted folder is taken for a library.
  if (include->quoted || listed.contains(include->folder)) return include;
  return std::nullopt;
}

// An empty answer can only mean "not governed", because a governed include always has a folder.
std::string governed_folder(std::string_view line, const std::map<std::string, int>& listed) {
  const auto include = governed_include(line, listed);
  return include ? include->folder : std::string();
}

// The character after the folder has to be a slash, so "dbx/a.hpp" is not within "db". The length
// test comes first and keeps the index in range; the folder itself does not count as within.
bool is_within(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Without a slash the whole text is the answer.
std::string first_folder(std::string_view path) { return std::string(path.substr(0, path.find('/'))); }

// Why a confined file may not have this include, or nothing when it may.
std::optional<std::string> confinement_breach(const std::string& file, const Include& include,
                                              const std::vector<Confinement>& confined) {
  // Every rule that covers the file must allow the include, so a file under two nested rules has
  // to satisfy both. The first rule broken is the one reported.
  for (const Confinement& rule : confined) {
    if (!is_within(file, rule.folder)) continue;
    // The confined folder is not allowed implicitly: including its own headers by full path needs
    // that folder among the reach as well.
    const bool reached = std::any_of(rule.reach.begin(), rule.reach.end(),
                                     [&](const std::string& folder) { return is_within(include.path, folder); });
    if (reached) continue;
    std::string list;
    for (const std::string& folder : rule.reach) list += (list.empty() ? "" : ", ") + folder;
    return fmt::format("{} includes only {}", rule.folder, list);
  }
  return std::nullopt;
}

// The first cycle the allow lines make, as "a -> b -> a", or nothing.
std::optional<std::string> allow_cycle(const std::set<std::pair<std::string, std::string>>& allowed) {
  // Open marks folders on the path being walked, Done those whose edges have all been followed.
  // Only an edge to an Open folder closes a cycle; reaching a Done one again just means two ways
  // lead there.
  enum class Mark { None, Open, Done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::optional<std::string> found;
  // The lambda gets itself as an argument, because it can't call itself by name while its type is
  // still being deduced.
  const auto visit = [&](const auto& self, const std::string& from) -> void {
    marks[from] = Mark::Open;
    path.push_back(from);
    // The set is sorted by first folder, so this bound is the first edge leaving `from` and its
    // other edges follow directly.
    for (auto edge = allowed.lower_bound({from, ""}); edge != allowed.end() && edge->first == from && !found; ++edge) {
      const std::string& to = edge->second;
      if (marks[to] == Mark::Open) {
        std::string text;
        // Starts at the folder that closes the cycle and leaves out the way to it. With a -> b, b
        // -> c and c -> b the path is a, b, c when b is met again, and the text becomes "b -> c ->
        // b".
        for (auto it = std::find(path.begin(), path.end(), to); it != path.end(); ++it) text += *it + " -> ";
        found = text + to;
      } else if (marks[to] == Mark::None) {
        self(self, to);
      }
    }
    path.pop_back();
    marks[from] = Mark::Done;
  };
  for (const auto& [from, to] : allowed) {
    // Each folder not yet seen is tried as a start, since the edges need not all hang together.
    if (!found && marks[from] == Mark::None) visit(visit, from);
  }
  return found;
}

// The .cpp and .hpp files under `root`, sorted.
std::vector<std::filesystem::path> source_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) files.push_back(entry.path());
  }
  // Directories are listed in no fixed order; sorting keeps the order of the violations the same
  // from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::expected<LayerRules, std::string> parse_layer_rules(std::string_view markdown) {
  const auto open = markdown.find("```layers\n");
  if (open == std::string_view::npos) return std::unexpected("no ```layers block");
  // Ten is the length of the opening fence with its line break.
  const auto body_start = open + 10;
  const auto close = markdown.find("```", body_start);
  if (close == std::string_view::npos) return std::unexpected("the ```layers block is not closed");
  LayerRules rules;
  int layer = 0;
  std::istringstream in{std::string(markdown.substr(body_start, close - body_start))};
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = trim(raw);
    if (line.empty()) continue;
    // Has to be tested before the general case, which would take the text before the colon for a
    // layer's label. The `continue` also keeps such a line from using up a rank.
    if (line.starts_with("allow:")) {
      const auto parts = words(line.substr(6));
      if (parts.size() != 3 || parts[1] != "->") return std::unexpected("bad allow line: " + line);
      rules.allowed.emplace(parts[0], parts[2]);
      continue;
    }
    if (line.starts_with("only:")) {
      const auto parts = words(line.substr(5));
      // At least one folder must follow the arrow, and the confined one must have a slash: the
      // rule is for a folder inside a module, not for a whole module.
      if (parts.size() < 3 || parts[1] != "->" || parts[0].find('/') == std::string::npos) {
        return std::unexpected("bad only line: " + line);
      }
      rules.confined.push_back(Confinement{parts[0], std::vector<std::string>(parts.begin() + 2, parts.end())});
      continue;
    }
    const auto colon = line.find(':');
    // The text before a colon is only a label and is dropped. As a first line, "Base: util log"
    // gives both folders rank 0; without a colon the whole line is taken as one folder name.
    const std::vector<std::string> folders =
        colon == std::string::npos ? std::vector<std::string>{line} : words(line.substr(colon + 1));
    for (const auto& folder : folders) {
      // Each folder can have one rank only, so a second listing is an error even within the same
      // line.
      if (!rules.rank.emplace(folder, layer).second) return std::unexpected("folder listed twice: " + folder);
    }
    ++layer;
  }
  // Checked after the whole block has been read, so an allow line may stand above the layers it
  // names.
  for (const auto& [from, to] : rules.allowed) {
    if (!rules.rank.contains(from) || !rules.rank.contains(to)) {
      return std::unexpected(fmt::format("allow names an unlisted folder: {} -> {}", from, to));
    }
  }
  for (const Confinement& rule : rules.confined) {
    for (const std::string& folder : rule.reach) {
      // Only the first folder of each path has to be listed: "db/sql" is accepted as soon as "db"
      // has a rank.
      if (!rules.rank.contains(first_folder(rule.folder)) || !rules.rank.contains(first_folder(folder))) {
        return std::unexpected(fmt::format("only names an unlisted folder: {} -> {}", rule.folder, folder));
      }
    }
  }
  // Sideways includes point one way: areas that include each other are one area in two folders.
  if (auto cycle = allow_cycle(rules.allowed)) return std::unexpected("allow lines form a cycle: " + *cycle);
  return rules;
}

std::vector<Violation> check_includes(const std::filesystem::path& src_root, const LayerRules& rules) {
  std::vector<Violation> violations;
  for (const auto& file : source_files(src_root)) {
    const auto relative = std::filesystem::relative(file, src_root);
    // For a file directly under the root this is the file name itself, so the file is reported as
    // being in no layer unless that name is listed.
    const std::string own = relative.begin()->string();
    const auto own_rank = rules.rank.find(own);
    // Without a rank there is nothing to compare with, so the file gets one violation and its
    // includes are not looked at.
    if (own_rank == rules.rank.end()) {
      violations.push_back(fmt::format("{}: module folder \"{}\" is in no layer", relative.string(), own));
      continue;
    }
    const std::string relative_text = relative.generic_string();
    std::ifstream in(file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const auto include = governed_include(line, rules.rank);
      if (!include) continue;
      // Confinement comes before the layer order, and a breach ends the matter for this line, so
      // one include is never reported twice. An include the rule permits must still pass the layer
      // checks below.
      if (auto breach = confinement_breach(relative_text, *include, rules.confined)) {
        violations.push_back(fmt::format("{}:{}: includes \"{}\" ({})", relative.string(), number, include->path, *breach));
        continue;
      }
      const std::string& target = include->folder;
      if (target == own) continue;
      const auto target_rank = rules.rank.find(target);
      std::string why;
      // An include of a lower layer matches none of these cases and leaves `why` empty. With
      // "util" at 0 and "db" at 1, "db" may include "util", while the reverse is a higher layer.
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

// Ranks are not compared here and a library's own folder gets no exception, so `allowed` must name
// that folder too if its files include each other by full path.
std::vector<Violation> check_library_includes(const std::filesystem::path& src_root,
                                              const std::set<std::string>& allowed, const LayerRules& rules) {
  std::vector<Violation> violations;
  for (const auto& file : source_files(src_root)) {
    const auto relative = std::filesystem::relative(file, src_root);
    std::ifstream in(file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      // An angle-bracket include of a folder without a rank comes back empty and is passed over,
      // so a folder missing from the layer rules is caught here only when it is quoted.
      const std::string target = governed_folder(line, rules.rank);
      if (!target.empty() && !allowed.contains(target)) {
        violations.push_back(fmt::format("{}:{}: includes \"{}/…\" (not a folder this library may use)",
                                         relative.string(), number, target));
      }
    }
  }
  return violations;
}

}  // namespace palisor::testing
