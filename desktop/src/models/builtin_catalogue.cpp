/*
 * Expands a fixed table into full model entries. A row holds what differs between the models; the
 * loop adds the settings they share and builds the two download addresses from the row and the
 * build settings. A new model therefore needs only a new row, unless it departs from the shared
 * settings.
 */
#include "models/builtin_catalogue.hpp"

#include "build_settings.hpp"

#include <fmt/format.h>

#include <string_view>

namespace palisor::models {
namespace {

// The views point at string literals, which live as long as the program.
struct BaseFacts {
  std::string_view name;
  std::string_view display_name;
  std::string_view description;
  std::string_view gguf_file;
  std::string_view repository;  // account/repository on the public model host
  std::string_view revision;    // pinned 40-digit revision of that repository
  std::string_view sha256;
  std::uint64_t size_bytes;
  // Millions of bytes, rounded down: 3013027808 gives 3013.
  std::uint64_t size_mb;
  std::uint32_t context_size;
};

// Row order is list order. Revision, file name, size and hash describe one file and must change
// together.
constexpr BaseFacts kBases[] = {
    {"qwen3.5:4b", "Palisor Kestrel", "Fast, and runs well on computers with 8 GB of RAM.",
     "Qwen_Qwen3.5-4B-Q4_K_M.gguf", "palisor/Qwen_Qwen3.5-4B-GGUF", "89ba1cb1e77ac995e886404fa39ca0ae0c21e666",
     "4aa4e97ca6c91d6d682666a583f09aa865f99f0f29f74cdee488d249e17332bc", 3013027808, 3013, 16384},
    {"qwen3.5:9b", "Palisor Fenwick", "Higher quality writing. Best with 16 GB of RAM or more.",
     "Qwen_Qwen3.5-9B-Q4_K_M.gguf", "palisor/Qwen_Qwen3.5-9B-GGUF", "7cb7a8dd3045b0e978c8f6d0f0cd5c69b9c418b3",
     "97e520b6844f4bf8c430844fc45bd447cc64043d84025e011bb4d098347d75a3", 6169341984, 6169, 32768},
};

}  // namespace

std::vector<ModelEntry> builtin_model_catalogue() {
  std::vector<ModelEntry> list;
  for (const BaseFacts& base : kBases) {
    ModelEntry entry;
    entry.name = base.name;
    entry.display_name = base.display_name;
    entry.description = base.description;
    entry.stability = "Stable";
    entry.template_name = "chatml";
    entry.size_mb = base.size_mb;
    entry.size_bytes = base.size_bytes;
    entry.context_size = base.context_size;
    // Filled by position, so the values depend on the field order of SamplingParams.
    entry.sampling = SamplingParams{0.7f, 0.8f, 1.08f, 2000, 4096};
    entry.runtime = SidecarRuntime::LlamaCpp;
    entry.think_suppression = ThinkSuppression::EmptyThinkPrefill;
    entry.gguf_file = std::string(base.gguf_file);
    // Naming a fixed revision keeps the file in step with the pinned hash when the repository
    // moves on.
    entry.download_url =
        fmt::format("{}/{}/resolve/{}/{}", build::kPublicModelHost, base.repository, base.revision, base.gguf_file);
    // The mirror is flat, with no repository or revision in the path, so file names must differ
    // between rows.
    entry.mirror_url = fmt::format("{}/{}", build::kModelMirror, base.gguf_file);
    entry.sha256_hash = std::string(base.sha256);
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace palisor::models
