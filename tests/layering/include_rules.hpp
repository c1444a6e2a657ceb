// The include rules of desktop/src: the layers from the bottom up and the sideways includes
// between areas that are allowed, read from the "layers" block of docs/architecture.md, and the
// check of every quoted include of a source tree against them.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palisor::testing {

// A folder inside a module whose files may include only some folders: "companion/protocol" may
// reach "companion/protocol" and "core", so the message schema includes nothing of the bridge.
struct Confinement {
  std::string folder;              // relative to the source root, no trailing slash
  std::vector<std::string> reach;  // folders (with their sub-folders) its includes may name
};

struct LayerRules {
  std::map<std::string, int> rank;                        // folder -> layer, 0 at the bottom
  std::set<std::pair<std::string, std::string>> allowed;  // (from area, to area)
  std::vector<Confinement> confined;
};

// Reads the fenced block that opens with "```layers" from `markdown`: one layer a line, bottom
// first, as "name" or "name: folder folder …"; "allow: from -> to" lines list sideways includes,
// which must not form a cycle; "only: folder/sub -> folder folder/sub …" lines confine the
// includes of a folder inside a module (besides the layers) to the folders named.
std::expected<LayerRules, std::string> parse_layer_rules(std::string_view markdown);

// One include that breaks the rules: "file:line: includes \"x/…\" (why)".
using Violation = std::string;

// An include line may have blanks around "#" and "include". A quoted include of "folder/…" is
// checked, and so is an angle-bracket one whose first folder is a folder the rules list.

// Checks every .cpp and .hpp under `src_root` (whose sub-folders are the modules): an include of
// "folder/…" must name the file's own folder, a folder of a lower layer, or an area
// the rules allow, and a file of a confined folder may include only what its "only" line names.
// A module folder that no layer lists is a violation too.
std::vector<Violation> check_includes(const std::filesystem::path& src_root, const LayerRules& rules);

// Checks every .cpp and .hpp under `src_root` of a library of its own (or of platform/): an
// include of "folder/…" must name one of `allowed`.
std::vector<Violation> check_library_includes(const std::filesystem::path& src_root,
                                              const std::set<std::string>& allowed, const LayerRules& rules);

}  // namespace palisor::testing
