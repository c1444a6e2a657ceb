// get_web_prompt_text without a serving request over the shipped registry with its five packs
// stored (about 64 KiB each): the search, the read and check of the winner, its web set and the
// reply object; against reading, parsing and building the winner's web set once by hand (the
// floor). The ratio is the command's own cost.
#include "core/json.hpp"
#include "models/model_catalogue.hpp"
#include "models/models_folder.hpp"
#include "prompt_library/policy_pack.hpp"
#include "prompt_library/prompt_sets.hpp"
#include "prompts/web_prompt_texts.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace palisor {
namespace {

namespace fsys = std::filesystem;
namespace pl = prompt_library;

// A pack of about 64 KiB made for `adapter`, every entry present.
std::string pack_text(std::string_view adapter) {
  OrderedJson entries = OrderedJson::object();
  const std::string filler(640, 'w');
  auto add = [&](std::string_view key) { entries[std::string(key)] = filler; };
  for (const auto& k : pl::kDigestPromptKeys) add(k.key);
  for (const auto& k : pl::kSummaryPromptKeys) add(k.key);
  for (const auto& k : pl::kCrossSessionPromptKeys) add(k.key);
  for (const auto& k : pl::kHypothesisPromptKeys) add(k.key);
  for (const auto k : pl::kWebPromptKeys) add(k);
  return OrderedJson{{"pack_version", 1}, {"compatible_adapter", adapter}, {"contract_version", 7}, {"entries", entries}}
      .dump();
}

// A data folder of its own with the registry's five packs stored.
struct FivePacks {
  FivePacks() : root(fsys::temp_directory_path() / ("palisor-bench-web-" + std::to_string(::getpid()))) {
    const std::string base = root.string();
    io.env = [base](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return base;
      return std::nullopt;
    };
    for (const auto& pack : models::program_catalogue().registry().policy_packs) {
      const fsys::path path = *models::installed_pack_path(pack, io);
      fsys::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << pack_text(pack.compatible_adapter);
      paths.push_back(path);
    }
  }
  ~FivePacks() { fsys::remove_all(root); }
  fsys::path root;
  IoPorts io;
  std::vector<fsys::path> paths;  // registry order; the first is the winner (version 2, listed first)
};

void BM_GetWebPromptText(benchmark::State& bench) {
  FivePacks packs;
  PackStore store;
  ServingRequests requests;
  for (auto _ : bench) {
    auto texts = prompts::web_prompt_texts_for_request(store, requests, std::nullopt, program_pack_registry(), packs.io);
    if (!texts) {
      bench.SkipWithError(texts.error().c_str());
      break;
    }
    auto reply = prompts::serialize_web_prompt_texts(*texts);
    benchmark::DoNotOptimize(reply);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) *
                          static_cast<std::int64_t>(fsys::file_size(packs.paths.front())));
}
BENCHMARK(BM_GetWebPromptText);

void BM_ReadParseBuildWinnerOnce(benchmark::State& bench) {
  FivePacks packs;
  for (auto _ : bench) {
    std::ifstream in(packs.paths.front(), std::ios::binary);
    std::string text(fsys::file_size(packs.paths.front()), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    auto set = pl::web_prompts_from_pack(*pl::parse_policy_pack(text));
    benchmark::DoNotOptimize(set);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) *
                          static_cast<std::int64_t>(fsys::file_size(packs.paths.front())));
}
BENCHMARK(BM_ReadParseBuildWinnerOnce);

}  // namespace
}  // namespace palisor
