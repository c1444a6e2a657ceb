// The model list over real files: the whole answer on an empty models folder, what an installed
// base and adapter change, what is left out, the adapter sizes, and the folder's failures.
#include "models/model_list.hpp"

#include "models/builtin_catalogue.hpp"
#include "models/models_folder.hpp"
#include "models_world.hpp"
#include "platform/fs/faulty_fs.hpp"

#include <gtest/gtest.h>

namespace palisor::models {
namespace {

using testing::ModelsWorld;

// Pasted verbatim by base_json into every expected entry. The full listing is compared as text, so
// the order of these keys and the spelling of the numbers (0.7, not 0.70) matter.
const std::string kSampling = R"("sampling":{"temperature":0.7,"top_p":0.8,"repeat_penalty":1.08,"num_predict":2000,"num_ctx":4096})";

// Returns an object that is still open: there is no closing brace, because a base entry then needs
// only user_selectable while composite_json adds its adapter fields first. The arguments are
// pasted in unescaped, so a quote or backslash in one would spoil the expected text.
std::string base_json(const char* name, const char* display, int size_mb, int context, const char* status,
                      const char* description) {
  return std::string(R"({"name":")") + name + R"(","display_name":")" + display + R"(","size_mb":)" +
         std::to_string(size_mb) + R"(,"context_size":)" + std::to_string(context) + R"(,"status":")" + status +
         R"(","description":")" + description + R"(","stability":"Stable","template":"chatml",)" +
         R"("think_suppression":"empty_think_prefill",)" + kSampling + R"(,"runtime":"llama_cpp")";
}

const char* kSmall = "Fast, and runs well on computers with 8 GB of RAM.";
const char* kLarge = "Higher quality writing. Best with 16 GB of RAM or more.";

// One flag picks the display name, size, context, description and base together, so they cannot be
// mixed. size_mb stays the size of the base (3013 or 6169), and the adapter's own size goes in
// adapter_size_mb.
std::string composite_json(const char* name, bool large, const char* status, int adapter_mb, bool base_installed) {
  return base_json(name, large ? "Palisor Fenwick" : "Palisor Kestrel", large ? 6169 : 3013, large ? 32768 : 16384,
                   status, large ? kLarge : kSmall) +
         R"(,"base_model":")" + (large ? "qwen3.5:9b" : "qwen3.5:4b") + R"(","adapter_size_mb":)" +
         std::to_string(adapter_mb) + R"(,"base_installed":)" + (base_installed ? "true" : "false") +
         R"(,"user_selectable":false})";
}

TEST(ListModels, EmptyModelsFolderListsEveryEntryNotDownloaded) {
  ModelsWorld world;
  auto list = list_models(program_catalogue(), world.io);
  ASSERT_TRUE(list) << list.error();
  // The two bases come first, then the five composites. The comparison is one exact string, so a
  // changed order, field or value in the shipped catalogue fails here.
  const std::string expected =
      "[" + base_json("qwen3.5:4b", "Palisor Kestrel", 3013, 16384, "not_downloaded", kSmall) +
      R"(,"user_selectable":true},)" + base_json("qwen3.5:9b", "Palisor Fenwick", 6169, 32768, "not_downloaded", kLarge) +
      R"(,"user_selectable":true},)" +
      composite_json("palisor-tuned:qwen3.5-4b-fba-v1", false, "not_downloaded", 85, false) + "," +
      composite_json("palisor-tuned:qwen3.5-9b-fba-v1", true, "not_downloaded", 117, false) + "," +
      composite_json("palisor-tuned:qwen3.5-4b-narrative-v3", false, "not_downloaded", 85, false) + "," +
      composite_json("palisor-tuned:qwen3.5-4b-narrative-v2", false, "not_downloaded", 85, false) + "," +
      composite_json("palisor-tuned:qwen3.5-9b-narrative-v2", true, "not_downloaded", 117, false) + "]";
  EXPECT_EQ(write_json(*list), expected);
  EXPECT_TRUE(std::filesystem::is_directory(world.models_dir()));  // the listing creates the folder
}

TEST(ListModels, InstalledBaseAndAdapterFilesShowAsAvailable) {
  ModelsWorld world;
  world.put("Qwen_Qwen3.5-4B-Q4_K_M.gguf");
  // Reduces each entry to its status plus "+base" or "-base". Base entries carry no base_installed
  // field, so they get no suffix.
  auto status_of = [&](const OrderedJson& list) {
    std::vector<std::string> out;
    for (const auto& item : list) {
      out.push_back(item["status"].get<std::string>() +
                    (item.contains("base_installed") ? (item["base_installed"].get<bool>() ? "+base" : "-base") : ""));
    }
    return out;
  };
  auto list = list_models(program_catalogue(), world.io);
  ASSERT_TRUE(list);
  // One 4B file makes the first entry available and turns the three 4B composites to "+base", yet
  // they stay not_downloaded because their adapters are absent. The 9B entries do not change.
  EXPECT_EQ(status_of(*list), (std::vector<std::string>{"available", "not_downloaded", "not_downloaded+base",
                                                        "not_downloaded-base", "not_downloaded+base",
                                                        "not_downloaded+base", "not_downloaded-base"}));

  world.put_adapter("palisor-tuned:qwen3.5-4b-narrative-v3");
  world.put_adapter("palisor-tuned:qwen3.5-9b-fba-v1");  // its base is missing
  // The same world is listed again, so the new result must come from reading the folder on this
  // call. Only the fifth entry has both its base and its adapter; the fourth has an adapter but no
  // base and stays not_downloaded.
  list = list_models(program_catalogue(), world.io);
  ASSERT_TRUE(list);
  EXPECT_EQ(status_of(*list), (std::vector<std::string>{"available", "not_downloaded", "not_downloaded+base",
                                                        "not_downloaded-base", "available+base",
                                                        "not_downloaded+base", "not_downloaded-base"}));
}

TEST(ListModels, MlxEntriesAreLeftOutAndAnArmlessCompositeHasNoAdapterSize) {
  // A catalogue with an MLX base and its composite, beside the shipped entries.
  std::vector<ModelEntry> bases = builtin_model_catalogue();
  ModelEntry mlx_base = bases[0];
  mlx_base.name = "mlx:4b";
  mlx_base.runtime = SidecarRuntime::Mlx;
  // The copied base still names the first base's file, so it is cleared to leave the repository
  // and revision as the only source.
  mlx_base.gguf_file.reset();
  mlx_base.mlx_repo = "palisor/mlx-4b";
  mlx_base.mlx_revision = "r1";
  bases.push_back(mlx_base);
  OrderedJson doc = testing::shipped_document();
  OrderedJson extra = doc["adapters"][0];
  extra["name"] = "palisor-adapter:mlx-4b-fba-v1";
  extra["scope"] = "mlx-fba";
  extra["gguf"] = nullptr;
  // base_model and the revision repeat the name and "r1" given to mlx_base above; change them
  // together.
  extra["mlx"] = {{"base_model", "mlx:4b"},
                  {"base_identity", {{"MlxRevision", "r1"}}},
                  {"artifact", doc["adapters"][0]["gguf"]["artifact"]},
                  {"artifact_version", 1}};
  doc["adapters"].push_back(extra);
  doc["composites"].push_back({{"name", "palisor-tuned:mlx-4b-fba-v1"}, {"adapter", extra["name"]}, {"runtime", "mlx"}});
  OrderedJson pack = doc["policy_packs"][0];
  pack["name"] = "palisor-policy-pack:mlx-4b-fba-v1";
  pack["compatible_adapter"] = extra["name"];
  doc["policy_packs"].push_back(pack);
  const ModelCatalogue catalogue = testing::catalogue_from(doc, bases);
  // Seven shipped entries plus the new base and its composite. This proves both were accepted into
  // the catalogue, so the seven listed below mean they were filtered out and not merely never
  // added.
  ASSERT_EQ(catalogue.entries().size(), 9u);

  ModelsWorld world;
  auto list = list_models(catalogue, world.io);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 7u);
  for (const auto& item : *list) EXPECT_EQ(item["runtime"], "llama_cpp");
}

TEST(ListModels, AdapterSizeIsRoundedUpToWholeMegabytesAndAtLeastOne) {
  // Megabytes are decimal: 1,000,001 bytes is just over one, so it gives 2, and zero is lifted to
  // 1. The sizes 85 and 117 are those in the full listing above. For UINT64_MAX, adding 999,999
  // before dividing would wrap round to a tiny number, so the rounding must avoid that sum.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 1}, {1'000'000, 1}, {1'000'001, 2}, {84'954'503, 85}, {116'412'383, 117}, {UINT64_MAX, 18'446'744'073'710}};
  for (auto [bytes, mb] : cases) EXPECT_EQ(adapter_size_mb(bytes), mb) << bytes;
}

TEST(ListModels, FolderFailuresEndTheListing) {
  // Declared before the world that is built on it, so it is destroyed after it.
  fs::FaultyFs faulty;
  faulty.inject({.op = fs::FsOp::CreateFolders, .error_number = EACCES});
  ModelsWorld world(faulty);
  EXPECT_EQ(list_models(program_catalogue(), world.io).error(),
            "Failed to create models directory: Permission denied (os error 13)");

  // With no environment values the data directory cannot be worked out, so the listing ends with
  // an error instead of an empty list.
  IoPorts nowhere;
  nowhere.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(list_models(program_catalogue(), nowhere).error(), "Could not resolve system data directory");
}

TEST(ModelsFolder, BaseFilePresenceAndAdapterPaths) {
  ModelsWorld world;
  const ModelCatalogue& catalogue = program_catalogue();
  // A copy, so that the runtime can be changed below without touching the shared catalogue.
  ModelEntry composite = *catalogue.find("palisor-tuned:qwen3.5-4b-fba-v1");
  EXPECT_EQ(base_file_present(composite, world.io).error(),
            "llama.cpp base palisor-tuned:qwen3.5-4b-fba-v1 has no gguf_file configured");
  // The error that base_file_present gives for this same entry becomes a plain false here.
  EXPECT_FALSE(model_installed(composite, world.io));
  ModelEntry on_mlx = composite;
  on_mlx.runtime = SidecarRuntime::Mlx;
  EXPECT_TRUE(model_installed(on_mlx, world.io));  // no file check
  world.put("Qwen_Qwen3.5-9B-Q4_K_M.gguf");
  EXPECT_TRUE(model_installed(catalogue.bases()[1], world.io));

  const auto adapters = world.adapters_dir();
  // The colons in the model name become dashes in the folder name, and the file name is the last
  // part of the URL: "a:b:c" leads to a-b-c/f.gguf, as the put below shows.
  EXPECT_EQ(validate_adapter_path("a:b:c", "https://m.invalid/x/f.gguf", adapters, world.io).error(),
            "Model a:b:c is missing adapter file f.gguf. Re-download required.");
  world.put("adapters/a-b-c/f.gguf");
  EXPECT_EQ(validate_adapter_path("a:b:c", "https://m.invalid/x/f.gguf", adapters, world.io).value(),
            (adapters / "a-b-c" / "f.gguf").string());
  // The URL ends in a slash, which leaves no file name to look for.
  EXPECT_EQ(validate_adapter_path("a:b:c", "https://m.invalid/x/", adapters, world.io).error(),
            "adapter for a:b:c has a malformed artifact URL");
  // As a folder name, ".." would step out of the adapters folder. The answer is a path error and
  // not the missing-file message, although no such file was put there.
  EXPECT_EQ(validate_adapter_path("..", "f.gguf", adapters, world.io).error(), "Invalid adapter path");

  // The installed pack lies in the pack's own folder under the adapters folder.
  EXPECT_EQ(installed_pack_path(catalogue.registry().policy_packs[0], world.io).value(),
            adapters / "palisor-policy-pack-qwen3.5-4b-fba-v1" / "palisor-qwen3.5-4b-fba-v1-av2-policy.pack");
}

}  // namespace
}  // namespace palisor::models
