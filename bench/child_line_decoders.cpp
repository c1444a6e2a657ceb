// The child programs' line decoders against the floor of parsing the same line into a JSON value
// with the program's reader: a 2 MiB voice transcript line of 5,000 segments, and a token line of
// the inference program. Each iteration includes releasing what was decoded.
#include "core/json.hpp"
#include "sidecar/sidecar_message.hpp"
#include "voice/voice_response.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using palisor::OrderedJson;

// 5,000 segments of two speakers with their texts, the talk time and the whole transcript.
std::string transcript_line() {
  // With its number appended, a text is 168 to 171 characters long. Each one goes into the line
  // twice, in its segment and in the full transcript, which makes up about 1.7 MB of the line.
  const std::string sentence =
      "The student returned to the reading table after the transition, opened the book to the marked page and "
      "read two paragraphs aloud while the teacher listened quietly.";
  OrderedJson segments = OrderedJson::array();
  std::string full;
  for (int i = 0; i < 5000; ++i) {
    const std::string text = sentence + " (" + std::to_string(i) + ")";
    // Segments start every 4.25 s and last 3.875 s: segment 1 runs from 4.25 to 8.125, and the
    // last ends at 21249.625, within the total of 21250.0 below. All are multiples of 1/8, so a
    // double holds them exactly.
    segments.push_back({{"speaker_id", i % 2},
                        {"label", i % 2 == 0 ? "Teacher" : "Student"},
                        {"text", text},
                        {"start_sec", i * 4.25},
                        {"end_sec", i * 4.25 + 3.875}});
    if (!full.empty()) full += ' ';
    full += text;
  }
  // Each speaker has 2,500 segments of 3.875 s, which gives 9687.5 s. The second label is null
  // here although the segments name that speaker, so the decoder meets a null label too.
  OrderedJson talk_time = OrderedJson::array({
      {{"speaker_id", 0}, {"label", "Teacher"}, {"total_seconds", 9687.5}, {"percentage", 50.0}},
      {{"speaker_id", 1}, {"label", nullptr}, {"total_seconds", 9687.5}, {"percentage", 50.0}},
  });
  OrderedJson line = {{"type", "transcript"},
                      {"segments", segments},
                      {"talk_time", talk_time},
                      {"full_transcript", full},
                      {"total_duration_sec", 21250.0}};
  return palisor::write_json(line);
}

const std::string kTokenLine = R"({"type":"token","text":" the"})";

void BM_TranscriptLine_ReadVoiceResponse(benchmark::State& state) {
  // Built before the loop, so making the line is not timed.
  const std::string line = transcript_line();
  for (auto _ : state) {
    auto reply = palisor::voice::read_voice_response(line);
    // A refused line marks the run as failed, so a quick rejection is not reported as a fast
    // decode.
    if (!reply) state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_TranscriptLine_ReadVoiceResponse)->Unit(benchmark::kMillisecond);

void BM_TranscriptLine_ParseJsonFloor(benchmark::State& state) {
  // The generator is deterministic, so this is byte for byte the line the decoder benchmark reads,
  // and the two rates can be compared.
  const std::string line = transcript_line();
  for (auto _ : state) {
    auto value = palisor::parse_json(line);
    if (!value) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_TranscriptLine_ParseJsonFloor)->Unit(benchmark::kMillisecond);

void BM_TokenLine_ParseSidecarMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto message = palisor::sidecar::parse_sidecar_message(kTokenLine);
    if (!message) state.SkipWithError(message.error().c_str());
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_TokenLine_ParseSidecarMessage);

void BM_TokenLine_ParseJsonFloor(benchmark::State& state) {
  for (auto _ : state) {
    auto value = palisor::parse_json(kTokenLine);
    if (!value) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_TokenLine_ParseJsonFloor);

}  // namespace
