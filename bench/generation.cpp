// generate's round trip to the stand-in inference program (admission, the reply wait, the
// request line through the stdin writer, the reader's decoding and routing) against one line of
// the same size through the pipes of an echo child (/bin/cat); and begin_serving_request with
// five stored packs (four lack a digest entry, so all five are read) against reading and parsing
// the same five files by hand. The ratio of each pair is this program's own cost.
#include "answer_of.hpp"
#include "echo_pipe.hpp"
#include "null_shell.hpp"

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "models/builtin_catalogue.hpp"
#include "models/model_catalogue.hpp"
#include "models/models_folder.hpp"
#include "platform/process/long_lived_child.hpp"
#include "prompt_library/policy_pack.hpp"
#include "prompt_library/prompt_sets.hpp"
#include "serving_request/lease_resolution.hpp"
#include "sidecar/generation.hpp"
#include "sidecar/sidecar_state.hpp"
#include "sidecar/sidecar_supervisor.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace palisor {
namespace {

namespace fsys = std::filesystem;

bool none_missing(std::string_view) { return false; }

// A data folder of its own, named by the ports' environment.
struct DataFolder {
  DataFolder() : root(fsys::temp_directory_path() / ("palisor-bench-gen-" + std::to_string(::getpid()))) {
    const std::string base = root.string();
    io.env = [base](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return base;
      return std::nullopt;
    };
  }
  ~DataFolder() { fsys::remove_all(root); }
  void put(const fsys::path& path, std::string_view bytes) const {
    fsys::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  fsys::path models() const { return root / "com.palisor.app" / "models"; }
  fsys::path root;
  IoPorts io;
};

void BM_GenerateRoundTrip(benchmark::State& bench) {
  static const models::ModelCatalogue catalogue =
      *models::ModelCatalogue::load(R"({"schema_version":1,"adapters":[],"composites":[],"policy_packs":[]})",
                                    models::builtin_model_catalogue());
  DataFolder data;
  data.put(data.models() / "Qwen_Qwen3.5-4B-Q4_K_M.gguf", "gguf");
  auto runtime = std::make_shared<Runtime>(clock::system_clock());
  auto state = std::make_shared<SidecarProcessState>();
  state->settings.program_folder = fsys::path(PALISOR_STAND_IN_FOLDER);
  state->settings.pid_folder = data.root / "run";
  state->settings.feature_missing = none_missing;
  state->settings.diagnostic = [](std::string_view) {};
  auto registry = std::make_shared<StateRegistry>();
  registry->manage(state);
  AppHandle app(registry, std::make_shared<bench::NullShell>(), runtime, std::make_shared<const config::AppContext>());
  ::setenv("PALISOR_STAND_IN_SCRIPT", "hello\nserve\nout {\"type\":\"response\",\"text\":\"Hi\"}", 1);
  // The start is set-up, not part of a round trip.
  if (auto started = testing::answer_of<void>([&](testing::Answered<void> done) {
        sidecar::start_inference_sidecar(app, models::SidecarRuntime::LlamaCpp, std::move(done));
      });
      !started) {
    bench.SkipWithError(started.error().c_str());
    return;
  }
  ServingRequests requests;
  int n = 0;
  for (auto _ : bench) {
    sidecar::GenerationCall call{sidecar::default_generate_params(), "qwen3.5:4b", "r" + std::to_string(n++),
                                 std::nullopt};
    call.params.prompt = "Write one sentence.";
    auto result = testing::answer_of<OrderedJson>([&](testing::Answered<OrderedJson> done) {
      sidecar::run_generation(state, app, requests, catalogue, sidecar::GenerationKind::Whole, std::move(call),
                              std::move(done), data.io);
    });
    if (!result) {
      bench.SkipWithError(result.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  {
    std::lock_guard lock(state->process_mutex);
    state->process.run_state = sidecar::SidecarRunState::Stopped;
  }
  sidecar::clear_sidecar_process(*state, nullptr);
  runtime->shutdown();
}
BENCHMARK(BM_GenerateRoundTrip)->UseRealTime();

void BM_RawPipeGenerateLine(benchmark::State& bench) {
  // The request line generate writes, of the same length.
  palisor::bench::echo_pipe_round_trips(bench, std::string(260, 'x') + "\n");
}
BENCHMARK(BM_RawPipeGenerateLine)->UseRealTime();

// A pack of about 60 KB made for `adapter`, without "digest.system" unless `usable`.
std::string pack_text(std::string_view adapter, bool usable) {
  namespace pl = prompt_library;
  OrderedJson entries = OrderedJson::object();
  const std::string filler(560, 'w');
  auto add = [&](std::string_view key) {
    if (usable || key != "digest.system") entries[std::string(key)] = filler;
  };
  for (const auto& k : pl::kDigestPromptKeys) add(k.key);
  for (const auto& k : pl::kSummaryPromptKeys) add(k.key);
  for (const auto& k : pl::kCrossSessionPromptKeys) add(k.key);
  for (const auto& k : pl::kHypothesisPromptKeys) add(k.key);
  for (const auto k : pl::kWebPromptKeys) add(k);
  OrderedJson pack = OrderedJson::object();
  pack["pack_version"] = 1;
  pack["compatible_adapter"] = adapter;
  pack["contract_version"] = 7;
  pack["entries"] = std::move(entries);
  return pack.dump();
}

// The five registry packs stored; only the one read last (lowest version) serves "digest".
struct FivePacks {
  FivePacks() {
    data.put(data.models() / "Qwen_Qwen3.5-4B-Q4_K_M.gguf", "gguf");
    const auto& packs = models::program_catalogue().registry().policy_packs;
    for (const auto& pack : packs) {
      const fsys::path path = *models::installed_pack_path(pack, data.io);
      data.put(path, pack_text(pack.compatible_adapter, pack.artifact_version == 1));
      paths.push_back(path);
    }
  }
  DataFolder data;
  std::vector<fsys::path> paths;
};

void BM_BeginServingRequestFivePacks(benchmark::State& bench) {
  FivePacks packs;
  ServingRequests requests;
  for (auto _ : bench) {
    auto grant = open_serving_lease(requests, models::program_catalogue(), "digest", "qwen3.5:4b", packs.data.io);
    if (!grant) {
      bench.SkipWithError(serving_error_text(grant.error()).c_str());
      break;
    }
    (void)end_serving_lease(requests, (*grant)["id"].get<std::string>());
  }
}
BENCHMARK(BM_BeginServingRequestFivePacks);

void BM_ParseFivePacksByHand(benchmark::State& bench) {
  FivePacks packs;
  for (auto _ : bench) {
    for (const auto& path : packs.paths) {
      std::ifstream in(path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto pack = prompt_library::parse_policy_pack(text);
      benchmark::DoNotOptimize(pack);
    }
  }
}
BENCHMARK(BM_ParseFivePacksByHand);

}  // namespace
}  // namespace palisor
