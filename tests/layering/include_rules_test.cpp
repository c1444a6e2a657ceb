// The include lines of desktop/src follow the layers of docs/architecture.md, and the check
// itself catches an upward and a sideways include.
#include "include_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "temp_dir.hpp"

namespace palisor::testing {
namespace {

// A file that cannot be opened gives an empty string, not an error, so a wrong path to the
// document shows up in the callers as rules that fail to parse.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Makes the parent folders first, so a test can plant a file at any depth in one call. The stream
// is a temporary, closed at the end of its statement, so the text is on disk before a check reads
// the tree.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Ranks from the bottom: platform 0, core 1, db 2, the three areas 3, app 4. The one sideways
// permission runs from export to snapshots and not back, and sessions/records may reach only
// itself and core. The planted trees below lean on these ranks.
constexpr std::string_view kSmallRules =
    "Layers:\n```layers\nplatform\ncore\ndb\nareas: snapshots export sessions\napp\n"
    "allow: export -> snapshots\nonly: sessions/records -> sessions/records core\n```\n";

// The rules come from the document itself, so editing its layers block changes what this test
// enforces on the sources.
TEST(IncludeRules, TheSourceTreeFollowsTheDocumentedLayers) {
  const std::filesystem::path root(PALISOR_SOURCE_DIR);
  auto rules = parse_layer_rules(read_text(root / "docs" / "architecture.md"));
  ASSERT_TRUE(rules) << rules.error();
  const auto violations = check_includes(root / "desktop" / "src", *rules);
  // Joined one to a line, so a failure prints every broken include at once instead of only a
  // count.
  std::string all;
  for (const auto& violation : violations) all += violation + "\n";
  EXPECT_TRUE(violations.empty()) << all;
  // The message schema stays apart from the bridge that carries it.
  const auto schema = std::find_if(rules->confined.begin(), rules->confined.end(),
                                   [](const Confinement& rule) { return rule.folder == "companion/protocol"; });
  // Fatal, because the next line dereferences the iterator.
  ASSERT_NE(schema, rules->confined.end());
  // Compared as a vector: the order of the folders counts as well as their names.
  EXPECT_EQ(schema->reach, (std::vector<std::string>{"companion/protocol", "core"}));
}

// The set passed to the check decides what the library may name; the folders listed in the rules
// matter for angle-bracket includes, which are checked only when their first folder is listed.
TEST(IncludeRules, ThePromptLibraryIncludesOnlyCoreAndTheAiInputs) {
  const std::filesystem::path root(PALISOR_SOURCE_DIR);
  auto rules = parse_layer_rules(kSmallRules);
  ASSERT_TRUE(rules) << rules.error();
  const auto violations =
      check_library_includes(root / "prompt-library" / "src", {"prompt_library", "core", "ai_inputs"}, *rules);
  std::string all;
  for (const auto& violation : violations) all += violation + "\n";
  EXPECT_TRUE(violations.empty()) << all;

  TempDir tree;
  write_text(tree.path() / "prompt_library" / "ok.cpp", "#include \"core/json.hpp\"\n#include \"ai_inputs/x.hpp\"\n");
  // The library's own folder passes because the set names it, so only the second line breaks the
  // rule.
  write_text(tree.path() / "prompt_library" / "bad.cpp", "#include \"prompt_library/ok.hpp\"\n#include \"db/state.hpp\"\n");
  EXPECT_EQ(check_library_includes(tree.path(), {"prompt_library", "core", "ai_inputs"}, *rules),
            (std::vector<Violation>{"prompt_library/bad.cpp:2: includes \"db/…\" (not a folder this library may use)"}));
}

TEST(IncludeRules, ThePlatformLayersIncludeOnlyPlatformAndSystemHeaders) {
  const std::filesystem::path root(PALISOR_SOURCE_DIR);
  auto rules = parse_layer_rules(read_text(root / "docs" / "architecture.md"));
  ASSERT_TRUE(rules) << rules.error();
  // The scan starts at platform itself, so files are reported as "fs/…" while their includes are
  // spelled "platform/fs/…".
  const auto violations = check_library_includes(root / "platform", {"platform"}, *rules);
  std::string all;
  for (const auto& violation : violations) all += violation + "\n";
  EXPECT_TRUE(violations.empty()) << all;

  TempDir tree;
  // Four includes that pass for different reasons: an allowed folder, an angle-bracket folder the
  // rules do not list, and two names without a folder.
  write_text(tree.path() / "fs" / "ok.cpp",
             "#include \"platform/fs/fs_ops.hpp\"\n#include <fmt/format.h>\n#include <vector>\n#include \"local.hpp\"\n");
  // Three spellings that must still be read as includes: plain, with blanks and a tab around the
  // words, and with no space before the quote. The angle-bracket one is caught only while the
  // document lists db as a folder.
  write_text(tree.path() / "fs" / "bad.cpp",
             "#include \"core/json.hpp\"\n  #  include\t<db/state.hpp>\n#include\"sessions/x.hpp\"\n");
  EXPECT_EQ(check_library_includes(tree.path(), {"platform"}, *rules),
            (std::vector<Violation>{"fs/bad.cpp:1: includes \"core/…\" (not a folder this library may use)",
                                    "fs/bad.cpp:2: includes \"db/…\" (not a folder this library may use)",
                                    "fs/bad.cpp:3: includes \"sessions/…\" (not a folder this library may use)"}));
}

TEST(IncludeRules, TheBluetoothHelperIncludesOnlyTheBase64CodecOfTheDesktopProgram) {
  const std::filesystem::path root(PALISOR_SOURCE_DIR);
  auto rules = parse_layer_rules(read_text(root / "docs" / "architecture.md"));
  ASSERT_TRUE(rules) << rules.error();
  const auto src = root / "ble-helper" / "src";
  // Its own folders, the platform layers (the clock, the UTF-8 encoder) and, of the desktop
  // program, core's library of its own (palisor_base64).
  const auto violations =
      check_library_includes(src, {"runtime", "wire", "helper", "engine", "link", "platform", "core"}, *rules);
  std::string all;
  for (const auto& violation : violations) all += violation + "\n";
  EXPECT_TRUE(violations.empty()) << all;
  // The set above admits all of core, so this second pass narrows it to the one header. It reads
  // every regular file, whatever its extension, and matches the text anywhere in a line, a comment
  // included.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"core/") == std::string::npos) continue;
      // Not fatal, so each offending line is reported with its file.
      EXPECT_TRUE(line.find("\"core/base64.hpp\"") != std::string::npos) << entry.path() << ": " << line;
    }
  }
}

TEST(IncludeRules, TheCompanionCryptographyIncludesOnlyItself) {
  const std::filesystem::path root(PALISOR_SOURCE_DIR);
  auto rules = parse_layer_rules(read_text(root / "docs" / "architecture.md"));
  ASSERT_TRUE(rules) << rules.error();
  // Angle-bracket headers of outside libraries stay free, since only folders the rules list are
  // checked in that form.
  const auto violations = check_library_includes(root / "companion-crypto" / "src", {"companion_crypto"}, *rules);
  std::string all;
  for (const auto& violation : violations) all += violation + "\n";
  EXPECT_TRUE(violations.empty()) << all;
}

TEST(IncludeRules, PlantedIncludesAreCaught) {
  auto rules = parse_layer_rules(kSmallRules);
  ASSERT_TRUE(rules) << rules.error();
  TempDir tree;
  const auto src = tree.path();
  // First a tree that keeps the rules and must give nothing. Its files stay in place when the bad
  // ones are added, so the exact list further down also shows they remain unreported.
  write_text(src / "core" / "json.hpp", "#include \"platform/fs/fs_ops.hpp\"\n#include <vector>\n");
  write_text(src / "db" / "state.cpp", "#include \"db/state.hpp\"\n#include \"core/json.hpp\"\n");
  write_text(src / "export" / "raw.cpp", "#include \"snapshots/rules.hpp\"\n");
  // app (4) reaches down to sessions (3); a name without a folder is not checked.
  write_text(src / "app" / "run.cpp", "#include \"sessions/x.hpp\"\n#include \"generated.hpp\"\n");
  write_text(src / "sessions" / "records" / "row.cpp",
             "#include \"sessions/records/row.hpp\"\n#include \"core/json.hpp\"\n#include <vector>\n");
  // Confinement works one way: the rest of sessions may include the confined folder.
  write_text(src / "sessions" / "reads.cpp", "#include \"sessions/records/row.hpp\"\n");
  EXPECT_TRUE(check_includes(src, *rules).empty());

  // The comment on the first line makes the expected line number 2.
  write_text(src / "db" / "open.cpp", "// opens\n#include \"snapshots/creation.hpp\"\n");
  // The reverse of the allowed pair, which must not be accepted.
  write_text(src / "snapshots" / "list.cpp", "#include \"export/raw.hpp\"\n");
  write_text(src / "core" / "bad.hpp", "#include \"app/run.hpp\"\n");
  // The include itself points at a listed folder; the violation is about the file's own module, so
  // it carries no line number.
  write_text(src / "newarea" / "x.cpp", "#include \"core/json.hpp\"\n");
  write_text(src / "sessions" / "y.cpp", "#include \"unlisted/z.hpp\"\n");
  // Blanks around "#" and "include", and angle brackets around a module's header, hide nothing.
  write_text(src / "db" / "spaced.cpp", "# include \"app/run.hpp\"\n\t#include<export/raw.hpp>\n#include <vector>\n");
  // A confined folder reaches neither the rest of its own module nor a lower layer it does not name.
  write_text(src / "sessions" / "records" / "bad.hpp",
             "#include \"sessions/state.hpp\"\n#include <db/state.hpp>\n#include \"sessions/recordsx/y.hpp\"\n");
  const auto violations = check_includes(src, *rules);
  // The order is part of the expectation: by path, then by line. In the confined folder, db is a
  // lower layer yet still refused, and sessions/recordsx shows that a reach matches whole folder
  // names, not a prefix.
  EXPECT_EQ(violations, (std::vector<Violation>{
                            "core/bad.hpp:1: includes \"app/…\" (a higher layer)",
                            "db/open.cpp:2: includes \"snapshots/…\" (a higher layer)",
                            "db/spaced.cpp:1: includes \"app/…\" (a higher layer)",
                            "db/spaced.cpp:2: includes \"export/…\" (a higher layer)",
                            "newarea/x.cpp: module folder \"newarea\" is in no layer",
                            "sessions/records/bad.hpp:1: includes \"sessions/state.hpp\" (sessions/records includes only "
                            "sessions/records, core)",
                            "sessions/records/bad.hpp:2: includes \"db/state.hpp\" (sessions/records includes only "
                            "sessions/records, core)",
                            "sessions/records/bad.hpp:3: includes \"sessions/recordsx/y.hpp\" (sessions/records includes "
                            "only sessions/records, core)",
                            "sessions/y.cpp:1: includes \"unlisted/…\" (a folder in no layer)",
                            "snapshots/list.cpp:1: includes \"export/…\" (another module of the same layer, not allowed)",
                        }));
}

TEST(IncludeRules, MalformedRulesAreRefused) {
  EXPECT_EQ(parse_layer_rules("no block").error(), "no ```layers block");
  EXPECT_EQ(parse_layer_rules("```layers\ncore\ncore\n```").error(), "folder listed twice: core");
  EXPECT_EQ(parse_layer_rules("```layers\ncore\nallow: core -> db\n```").error(),
            "allow names an unlisted folder: core -> db");
  EXPECT_EQ(parse_layer_rules("```layers\ncore\nallow: core db\n```").error(), "bad allow line: allow: core db");
  // d leads into the cycle without being on it, so the message must name only a, b and c, ending
  // on the folder it began with.
  EXPECT_EQ(parse_layer_rules("```layers\nareas: a b c d\nallow: a -> b\nallow: d -> a\nallow: b -> c\nallow: c -> a\n```")
                .error(),
            "allow lines form a cycle: a -> b -> c -> a");
  EXPECT_EQ(parse_layer_rules("```layers\nareas: a b\nallow: a -> b\nallow: b -> a\n```").error(),
            "allow lines form a cycle: a -> b -> a");
  // c is reached twice from a, directly and through b, which is no cycle: meeting a folder again
  // is not enough to refuse the rules.
  EXPECT_TRUE(parse_layer_rules("```layers\nareas: a b c\nallow: a -> b\nallow: a -> c\nallow: b -> c\n```"));
  // A confined folder must lie inside a module, so a bare module name is refused.
  EXPECT_EQ(parse_layer_rules("```layers\ncore\nareas: a\nonly: a -> a core\n```").error(),
            "bad only line: only: a -> a core");
  EXPECT_EQ(parse_layer_rules("```layers\ncore\nareas: a\nonly: a/b ->\n```").error(), "bad only line: only: a/b ->");
  // Folders in the reach must belong to a listed module, just as those of an allow line must.
  EXPECT_EQ(parse_layer_rules("```layers\ncore\nareas: a\nonly: a/b -> a/b db\n```").error(),
            "only names an unlisted folder: a/b -> db");
}

}  // namespace
}  // namespace palisor::testing
