// Reading phone messages: parse_command of a 2 KiB abc_tag (reading, checks and the typed
// record) against nlohmann::json::parse of the same bytes into its own value and against one SAX
// pass of that library that keeps nothing (its lexer alone), and the refusal of
// a 4 KiB sealed envelope (first byte 0x02) on the plaintext attempt.
#include "companion/protocol/command.hpp"
#include "no_sax.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace {

std::string abc_tag_message() {
  std::string ids;
  for (int i = 0; i < 120; ++i) ids += (i ? "," : "") + std::to_string(1000 + i);
  std::string message = R"({"v":2,"seq":41,"ts_ms":1718000000123,"session_token":"sess-0123456789abcdef","cmd":"abc_tag",)"
                        R"("entry_id":"entry-7f3a9c","frozen_ts_ms":1718000000000,"behavior_id":3,"behavior_ids":[3,4,5],)"
                        R"("antecedent_tag_ids":[)" + ids + R"(],"consequence_tag_ids":[)" + ids + R"(],)"
                        R"("antecedent_custom_labels":["Transition","Lining up","Noise"],)"
                        R"("consequence_custom_labels":["Peer attention","Break"],)";
  message += R"("antecedent_text":")" + std::string(180, 'a') + R"(",)";
  message += R"("behavior_text":"Left the seat and walked to the window, then returned when asked",)";
  message += R"("consequence_text":")" + std::string(150, 'c') + R"(","draft":false})";
  return message;
}

void BM_ParseCommandAbcTag(benchmark::State& state) {
  const std::string message = abc_tag_message();
  for (auto _ : state) {
    auto command = palisor::companion::parse_command(message);
    if (!command) state.SkipWithError(command.error().display().c_str());
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  state.counters["bytes"] = static_cast<double>(message.size());
}
BENCHMARK(BM_ParseCommandAbcTag);

void BM_NlohmannParseAbcTag(benchmark::State& state) {
  const std::string message = abc_tag_message();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(message);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_NlohmannParseAbcTag);

// The lexer alone: one SAX pass of the JSON library that keeps nothing, the floor of every reader
// built on that interface.
void BM_NlohmannSaxPassAbcTag(benchmark::State& state) {
  const std::string message = abc_tag_message();
  const std::string_view bytes(message);
  for (auto _ : state) {
    palisor::bench::NoSax sax;
    benchmark::DoNotOptimize(nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &sax));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_NlohmannSaxPassAbcTag);

void BM_SealedEnvelopeRefusal(benchmark::State& state) {
  std::string envelope(4096, '\0');
  for (std::size_t i = 0; i < envelope.size(); ++i) envelope[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  envelope[0] = '\x02';
  for (auto _ : state) {
    auto command = palisor::companion::parse_command(envelope);
    benchmark::DoNotOptimize(command);
  }
}
BENCHMARK(BM_SealedEnvelopeRefusal);

}  // namespace
