// Resolving a catalogue id for serving: base and composite, their texts in order, MLX models,
// and the PALISOR_FORCE_LLAMACPP switch.
#include "models/serving_model.hpp"

#include "models/builtin_catalogue.hpp"
#include "models_world.hpp"

#include <gtest/gtest.h>

namespace palisor::models {
namespace {

using testing::ModelsWorld;

// An id the catalogue knows but whose file is absent gets a different error from an id it does not
// know. The file placed here holds just the default byte "x", so resolving depends on its
// presence, not on its being a readable model.
TEST(ResolveServingModel, BaseModelNeedsItsFile) {
  ModelsWorld world;
  EXPECT_EQ(resolve_serving_model("qwen3.5:4b", world.io).error(), "Model not downloaded: qwen3.5:4b");
  EXPECT_EQ(resolve_serving_model("qwen3.5:3b", world.io).error(), "Unknown model: qwen3.5:3b");
  world.put("Qwen_Qwen3.5-4B-Q4_K_M.gguf");
  EXPECT_EQ(resolve_serving_model("qwen3.5:4b", world.io).value(),
            (ServingModel{"qwen3.5:4b", (world.models_dir() / "Qwen_Qwen3.5-4B-Q4_K_M.gguf").string(), "chatml",
                          std::nullopt, std::nullopt, SidecarRuntime::LlamaCpp}));
}

// With both files absent the error names the base model, qwen3.5:9b, and not the composite that
// was asked for. Once the base file is there, the error names the composite and its adapter file.
// In the adapter's folder name the colon of the id has become a hyphen.
TEST(ResolveServingModel, CompositeNeedsItsBaseFileFirstThenItsAdapterFile) {
  ModelsWorld world;
  const std::string id = "palisor-tuned:qwen3.5-9b-fba-v1";
  EXPECT_EQ(resolve_serving_model(id, world.io).error(), "Model not downloaded: qwen3.5:9b");
  world.put("Qwen_Qwen3.5-9B-Q4_K_M.gguf");
  EXPECT_EQ(resolve_serving_model(id, world.io).error(),
            "Model palisor-tuned:qwen3.5-9b-fba-v1 is missing adapter file palisor-qwen3.5-9b-fba-v1-av1-adapter.gguf. "
            "Re-download required.");
  world.put_adapter(id);
  EXPECT_EQ(resolve_serving_model(id, world.io).value(),
            (ServingModel{id, (world.models_dir() / "Qwen_Qwen3.5-9B-Q4_K_M.gguf").string(), "chatml", std::nullopt,
                          (world.adapters_dir() / "palisor-tuned-qwen3.5-9b-fba-v1" /
                           "palisor-qwen3.5-9b-fba-v1-av1-adapter.gguf")
                              .string(),
                          SidecarRuntime::LlamaCpp}));
}

// A catalogue whose second base runs on MLX, with a composite on it.
ModelCatalogue with_mlx_base() {
  // Starts from the built-in bases and turns the second into an MLX model: the GGUF file name is
  // cleared and a repository and revision take its place.
  std::vector<ModelEntry> bases = builtin_model_catalogue();
  bases[1].name = "mlx:9b";
  bases[1].runtime = SidecarRuntime::Mlx;
  bases[1].gguf_file.reset();
  bases[1].mlx_repo = "palisor/mlx-9b";
  bases[1].mlx_revision = "r9";
  OrderedJson doc = testing::shipped_document();
  // The adapters and composites at these two positions must follow the base to its new name and
  // runtime.
  for (int i : {1, 4}) {
    OrderedJson& adapter = doc["adapters"][i];
    // The GGUF record is copied before it is set to null below, so the MLX record keeps the same
    // artifact, and with it the same adapter file name.
    adapter["mlx"] = adapter["gguf"];
    adapter["mlx"]["base_model"] = "mlx:9b";
    adapter["mlx"]["base_identity"] = {{"MlxRevision", "r9"}};
    adapter["gguf"] = nullptr;
    doc["composites"][i]["runtime"] = "mlx";
  }
  return testing::catalogue_from(doc, bases);
}

TEST(ResolveServingModel, MlxModelsAreLocatedByRepositoryWithoutAFile) {
  ModelsWorld world;
  const ModelCatalogue catalogue = with_mlx_base();
  EXPECT_EQ(resolve_serving_model(catalogue, "mlx:9b", world.io).value(),
            (ServingModel{"mlx:9b", "palisor/mlx-9b", "chatml", "r9", std::nullopt, SidecarRuntime::Mlx}));
  // A copy without its repository, passed straight to base_model_location, reaches the error for
  // an incomplete entry without loading another catalogue.
  ModelEntry no_repo = *catalogue.find("mlx:9b");
  no_repo.mlx_repo.reset();
  EXPECT_EQ(base_model_location(no_repo, SidecarRuntime::Mlx, "mlx:9b", world.io).error(),
            "MLX model mlx:9b has no mlx_repo configured");
  // A composite entry has no GGUF file of its own, so it cannot be located as if it were a base.
  EXPECT_EQ(base_model_location(*catalogue.find("palisor-tuned:qwen3.5-4b-fba-v1"), SidecarRuntime::LlamaCpp,
                                "palisor-tuned:qwen3.5-4b-fba-v1", world.io)
                .error(),
            "llama.cpp model palisor-tuned:qwen3.5-4b-fba-v1 has no gguf_file configured");

  const std::string id = "palisor-tuned:qwen3.5-9b-narrative-v2";
  world.put_adapter(id);  // the shipped composite of the same name keeps its adapter in the same place
  auto composite = resolve_serving_model(catalogue, id, world.io);
  ASSERT_TRUE(composite) << composite.error();
  // No base file was placed: the repository name stands in model_path and the revision travels
  // beside it. The adapter is still a local file, which is why put_adapter was needed.
  EXPECT_EQ(composite->model_path, "palisor/mlx-9b");
  EXPECT_EQ(composite->model_revision, "r9");
  EXPECT_EQ(composite->runtime, SidecarRuntime::Mlx);
  EXPECT_TRUE(composite->adapter_path);
}

TEST(SelectModelRuntime, ForceLlamaCppRefusesOnlyMlxModels) {
  const ModelCatalogue catalogue = with_mlx_base();
  // The words 1, on, yes and true switch it on in any mix of upper and lower case. Spaces are not
  // trimmed, and other text, non-ASCII bytes, an empty value and an unset variable all leave it
  // off.
  const std::pair<std::optional<std::string>, bool> values[] = {
      {"1", true},     {"on", true},    {"yes", true},   {"true", true},   {"TRUE", true},   {"YeS", true},
      {"oN", true},    {" 1", false},   {"true ", false}, {"0", false},    {"2", false},     {"y", false},
      {"", false},     {"tru\xC3\xA9", false}, {"\xFF", false}, {std::nullopt, false}};
  for (const auto& [value, set] : values) {
    IoPorts io;
    io.env = [value](std::string_view name) -> std::optional<std::string> {
      if (name == "PALISOR_FORCE_LLAMACPP") return value;
      return std::nullopt;
    };
    const std::string shown = value.value_or("<unset>");
    EXPECT_EQ(force_llama_cpp(io.env), set) << shown;
    // A llama.cpp model resolves the same way whether the switch is on or off.
    EXPECT_EQ(select_model_runtime(catalogue, "qwen3.5:4b", io).value(), SidecarRuntime::LlamaCpp) << shown;
    auto mlx = select_model_runtime(catalogue, "mlx:9b", io);
    if (set) {
      EXPECT_EQ(mlx.error(),
                "PALISOR_FORCE_LLAMACPP is set but model mlx:9b has no llama.cpp variant. Switch to a GGUF model or "
                "unset the env var.")
          << shown;
    } else {
      EXPECT_EQ(mlx.value(), SidecarRuntime::Mlx) << shown;
    }
  }
  // Ids are matched by exact case, so mlx:9B does not find mlx:9b.
  EXPECT_EQ(select_model_runtime(catalogue, "mlx:9B").error(), "Unknown model: mlx:9B");
}

}  // namespace
}  // namespace palisor::models
