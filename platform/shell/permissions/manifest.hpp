// The permission manifest: which window may call which of the shell's own operations
// ("<area>.<operation>") and the scopes that limit them, as data; and the decision on one request.
// The program's own commands are outside it. Immutable once built; read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palisor::shell {

// The variable that stands for the application data folder in path patterns.
inline constexpr std::string_view kAppDataVariable = "$APPDATA";

// A program a page may start: its name, whether it is a sidecar shipped beside the executable,
// and the exact arguments (none: a start with any argument is refused).
struct ProgramEntry {
  std::string name;
  bool sidecar = false;
  std::vector<std::string> args;
};

// A path pattern ("$APPDATA/palisor-data/**") or a program.
using ScopeEntry = std::variant<std::string, ProgramEntry>;

// A target is permitted when an allowed entry matches it and no denied one does.
struct ScopeSet {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

struct OperationGrant {
  std::string window;       // label pattern; "*" matches any run of characters
  bool local_only = true;   // only pages served from the embedded assets
  std::optional<std::uint64_t> scope;  // an entry of operation_scopes
};

struct PermissionManifest {
  std::map<std::string, std::vector<OperationGrant>, std::less<>> grants;
  std::map<std::string, std::vector<OperationGrant>, std::less<>> denied;
  std::map<std::uint64_t, ScopeSet> operation_scopes;
  std::map<std::string, ScopeSet, std::less<>> area_scopes;  // by area: "fs"
  bool checks_program_commands = false;
  // Operations the shell knows that no window holds; any other name is unknown.
  std::vector<std::string> ungranted;
};

// This program's manifest.
PermissionManifest program_permission_manifest();

// Whether a label pattern matches the whole label, case-sensitively.
bool label_matches(std::string_view pattern, std::string_view label);

// What applies to a granted request: the scopes of its matching grants and of its area.
struct Decision {
  std::vector<const ScopeSet*> operation_scopes;
  const ScopeSet* area_scope = nullptr;
};

// Decides one request for a shell operation: refused ("unknown shell operation", "shell operation
// {op} is not granted to window {label}") or granted with the scopes that then test its target.
std::expected<Decision, std::string> decide(const PermissionManifest& manifest, std::string_view op,
                                            std::string_view window, bool local_page);

// The refusal of a granted operation whose target failed its scope test.
std::string refused_text(std::string_view op, std::string_view reason);

inline constexpr std::string_view kOutsideFsScope = "the path is outside the file-system scope";
inline constexpr std::string_view kOutsideAssetScope = "the path is outside the asset-protocol scope";
inline constexpr std::string_view kUrlNotAllowed = "the URL does not match the URL-open pattern";
inline constexpr std::string_view kProgramNotAllowed = "the program is not in the program-start scope";

// Whether the program-start scopes admit this start (every scope given must).
bool program_permitted(std::span<const ScopeSet* const> scopes, std::string_view program, bool sidecar,
                       std::span<const std::string> args);

}  // namespace palisor::shell
