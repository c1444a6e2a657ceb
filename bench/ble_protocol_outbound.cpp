// Writing and checking what the desktop exchanges with the phone: build_state_message of a
// stamped Running state with 500 ABC entries against dumping the same message prebuilt as an
// ordered_json (the library's serializer alone, no tree to build), and check_bundle_envelope of a
// 1 MiB manifest against the SHA-256 of the manifest alone. Each iteration times both and
// reports the ratio: "speedup" (dump time / build time; floor 1.0) and "overhead" (check time /
// hash time; ceiling 1.2).
#include "bench/phase.hpp"
#include "bundle_transfer/bundle_records.hpp"
#include "companion/ble_bridge_state.hpp"
#include "companion/protocol/state_message.hpp"
#include "companion/session/state_stamp.hpp"
#include "companion_crypto/digest_text.hpp"
#include "companion_crypto/session_frame.hpp"
#include "core/json.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <string>

namespace palisor {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the monotonic clock, so a change of wall time during a run cannot make a span negative or
// stretch it.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Fills the same values on each call, so separate benchmarks measure equal input. as_tree
// dereferences entries, behavior_ids, activity_id, active_behaviors and last_seq_applied without a
// check, so each of them has to be set here.
companion::state::Running running_with_entries(std::size_t count) {
  companion::state::Running running;
  running.elapsed_s = 1800;
  running.kind = companion::RunningKind::Abc;
  running.active_behaviors = std::vector<std::uint32_t>{1, 2, 3};
  running.last_seq_applied = 412;
  // Engages the optional with an empty list; the push_back below goes through it and needs it
  // engaged even when count is 0.
  running.entries.emplace();
  for (std::size_t i = 0; i < count; ++i) {
    companion::AbcEntrySummary entry;
    entry.id = "entry-" + std::to_string(100000 + i);
    // Indexes 0, 7, 14 and so on are drafts: 72 of 500 entries, so both values of the flag get
    // written.
    entry.draft = i % 7 == 0;
    entry.behavior_id = static_cast<std::uint32_t>(i % 5);
    entry.behavior_ids = std::vector<std::uint32_t>{1, 2};
    entry.ts_ms = 1718000000000 + i * 1000;
    entry.a_count = 2;
    entry.c_count = 1;
    entry.c_category = companion::FunctionCategory::Escape;
    entry.antecedent_tag_ids = {3, 4};
    entry.consequence_tag_ids = {7};
    entry.antecedent_custom_labels = {"Transition"};
    entry.activity_id = "act-1";
    running.entries->push_back(std::move(entry));
  }
  return running;
}

// The same message as a prebuilt tree.
OrderedJson as_tree(const companion::state::Running& r, std::string_view token, std::uint64_t revision) {
  // The literal texts "running", "abc" and "escape" repeat what running_with_entries sets as
  // enums. Change both together, or the two sides no longer write the same message.
  OrderedJson out = OrderedJson::object();
  out["v"] = 2;
  out["state"] = "running";
  out["elapsed_s"] = r.elapsed_s;
  out["kind"] = "abc";
  OrderedJson entries = OrderedJson::array();
  for (const auto& e : *r.entries) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = e.id;
    entry["draft"] = e.draft;
    entry["behavior_id"] = e.behavior_id;
    entry["behavior_ids"] = *e.behavior_ids;
    entry["ts_ms"] = e.ts_ms;
    entry["a_count"] = e.a_count;
    entry["c_count"] = e.c_count;
    entry["c_category"] = "escape";
    entry["antecedent_tag_ids"] = e.antecedent_tag_ids;
    entry["consequence_tag_ids"] = e.consequence_tag_ids;
    entry["antecedent_custom_labels"] = e.antecedent_custom_labels;
    entry["activity_id"] = *e.activity_id;
    entries.push_back(std::move(entry));
  }
  // Moved, since the array holds an object per entry and a copy would duplicate them all.
  out["entries"] = std::move(entries);
  out["active_behaviors"] = *r.active_behaviors;
  out["last_seq_applied"] = *r.last_seq_applied;
  out["session_token"] = token;
  out["state_revision"] = revision;
  return out;
}

// Both sides run in the same iteration, so a slow spell of the machine tends to hit both. The time
// the library itself reports covers the two together; only the counters separate them.
void BM_BuildStateMessage500Entries(benchmark::State& state) {
  bench::phase("building a Running state with 500 ABC entries and its prebuilt tree");
  BleBridgeState bridge;
  bridge.live_session.token = "sess-0123456789abcdef";
  const companion::StateUpdate update{running_with_entries(500), 2};
  // Built once outside the loop from the same update and token, so the timed dump pays for no tree
  // building.
  const OrderedJson tree = as_tree(std::get<companion::state::Running>(update.body), "sess-0123456789abcdef", 1);
  double built_seconds = 0;
  double dumped_seconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto message = companion::build_state_message(bridge, update);
    built_seconds += seconds_since(start);
    // Sits between the two timed spans, as start is set again just below. Both strings are freed
    // at the end of the iteration, outside either span.
    benchmark::DoNotOptimize(message);
    start = Clock::now();
    std::string dumped = tree.dump();
    dumped_seconds += seconds_since(start);
    benchmark::DoNotOptimize(dumped);
    bytes = message->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // A ratio of sums over all iterations, not a mean of ratios: 3 ms dumping against 2 ms building
  // gives 1.5.
  state.counters["speedup"] = dumped_seconds / built_seconds;
}
BENCHMARK(BM_BuildStateMessage500Entries)->Unit(benchmark::kMicrosecond);

// Each side alone, for the absolute figures.
void BM_BuildStateMessageOnly(benchmark::State& state) {
  BleBridgeState bridge;
  bridge.live_session.token = "sess-0123456789abcdef";
  const companion::StateUpdate update{running_with_entries(500), 2};
  // Here the library times the whole body, so freeing the returned message counts too, unlike in
  // the paired benchmark.
  for (auto _ : state) benchmark::DoNotOptimize(companion::build_state_message(bridge, update));
}
BENCHMARK(BM_BuildStateMessageOnly)->Unit(benchmark::kMicrosecond);

void BM_DumpPrebuiltTreeOnly(benchmark::State& state) {
  // The tree copies the entries and the token, so the temporary Running may die at the end of this
  // statement.
  const OrderedJson tree = as_tree(running_with_entries(500), "sess-0123456789abcdef", 1);
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
}
BENCHMARK(BM_DumpPrebuiltTreeOnly)->Unit(benchmark::kMicrosecond);

// Lays out an 18-byte header, then the tag, then the payload as plain text. The tag is computed
// over header and payload under the key.
std::string seal_bundle_payload(const std::array<std::uint8_t, 32>& key, std::string_view payload) {
  std::string header{'\x02', '\x02'};
  header.append(16, '\0');  // epoch 0, seq 0
  // Taken only after the append, which may move the header's buffer.
  const auto* h = reinterpret_cast<const std::uint8_t*>(header.data());
  const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
  const auto tag = companion_crypto::session_frame_mac(key, std::span(h, header.size()), std::span(p, payload.size()));
  return header + std::string(tag.begin(), tag.end()) + std::string(payload);
}

void BM_CheckBundleEnvelope1MiB(benchmark::State& state) {
  bench::phase("making a 1 MiB manifest and its sealed envelope");
  std::string manifest = R"({"v":1,"token":"tok","members":[)";
  // Stops at 1048376 bytes or just above. A member adds fewer than 130 bytes, so the finished
  // manifest stays below 1 MiB.
  for (int i = 0; manifest.size() < (1u << 20) - 200; ++i) {
    manifest += (i ? "," : "") + std::string(R"({"id":"clips/)") + std::to_string(i) +
                R"(.aac","kind":"clip","size":123456,"sha256":")" + std::string(64, 'a') + "\"}";
  }
  manifest += "]}";
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  unsigned char digest[32];
  unsigned int length = 0;
  // Hashes the finished text, so it must follow the closing brackets; the envelope carries this
  // digest.
  const std::string hex = companion_crypto::sha256_digest_text(manifest);
  const std::string envelope =
      seal_bundle_payload(key, R"({"v":2,"token":"tok","manifest_sha256":")" + hex + R"(","sealed_at":1718000000000})");
  double checked_seconds = 0;
  double hashed_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto checked = bundle_transfer::check_bundle_envelope(key, "tok", manifest, envelope);
    checked_seconds += seconds_since(start);
    if (!checked) state.SkipWithError(checked.error().display().c_str());
    benchmark::DoNotOptimize(checked);
    start = Clock::now();
    // Hashes the same manifest bytes in one call, giving the cost the check is compared with.
    EVP_Digest(manifest.data(), manifest.size(), digest, &length, EVP_sha256(), nullptr);
    hashed_seconds += seconds_since(start);
    benchmark::DoNotOptimize(digest);
  }
  state.counters["bytes"] = static_cast<double>(manifest.size());
  // 1.1 means that everything the check does besides hashing costs a tenth of the hash time.
  state.counters["overhead"] = checked_seconds / hashed_seconds;
}
BENCHMARK(BM_CheckBundleEnvelope1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace palisor
