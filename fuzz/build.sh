#!/usr/bin/env bash
# Builds the libFuzzer targets (the helper's two frame decoders, the desktop's voice clip decoder
# and the figure's reading and rewrite) with clang through CMake (-DPALISOR_FUZZ=ON) into
# build/fuzz, and runs each for $1 seconds (default 60) from seeds of valid inputs (the figures'
# seeds are the test figures, tests/export's library and ordinary charts and the fixtures' SVGs,
# and three documents embedded as data: URLs that the rewrite edits).
# Needs clang 19 and its runtime (Debian: clang-19, libclang-rt-19-dev), which it does not install;
# CC and CXX name another clang.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz"
CC=${CC:-clang-19} CXX=${CXX:-clang++-19} cmake -S "$root" -B "$out" -G Ninja -DPALISOR_FUZZ=ON
cmake --build "$out" -j3
# Seeds: a final audio frame of 3 bytes, and a bundle chunk frame of 2 bytes at offset 5.
mkdir -p "$out/corpus_fuzz_pldp_frame" "$out/corpus_fuzz_bundle_chunk_frame"
printf 'PLDP\x01\x01\x01\x00ABCDEFGHIJKLMNOP\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00xyz' \
  >"$out/corpus_fuzz_pldp_frame/seed"
printf '\x01\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x05hi' >"$out/corpus_fuzz_bundle_chunk_frame/seed"
# Voice clips: short tones made by ffmpeg as ADTS (also with the MPEG-2 bit) and as MP4.
seeds="$out/corpus_fuzz_voice_clip"
mkdir -p "$seeds"
tone=(-nostdin -loglevel error -f lavfi -i sine=frequency=440:sample_rate=16000:duration=0.3 -c:a aac -b:a 24k -y)
ffmpeg "${tone[@]}" -f adts "$seeds/tone.aac"
ffmpeg "${tone[@]}" -f adts -write_mpeg2 1 "$seeds/tone_mpeg2.aac"
ffmpeg "${tone[@]}" "$seeds/tone.m4a"
# Figures: the test figures, copied in (the corpus folder gathers what the fuzzer finds besides).
mkdir -p "$out/corpus_fuzz_figure_rewrite"
find "$root/tests/export/library_figures" "$root/tests/export/ordinary_figures" "$root/tests/fixtures" -name '*.svg' \
  -exec cp -t "$out/corpus_fuzz_figure_rewrite" {} +
# And documents embedded as data: URLs that the rewrite edits: an opacity folded in an <image>, a
# drop shadow in an <feImage>, a var() in an <xi:include>.
svg() { printf '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="90">%s</svg>' "$1"; }
embedded() { printf 'data:image/svg+xml;base64,%s' "$(svg "$1" | base64 -w0)"; }
svg "<image width=\"120\" height=\"90\" href=\"$(embedded '<circle cx="60" cy="45" r="30" fill="#36c" opacity="0.4"/>')\"/>" \
  >"$out/corpus_fuzz_figure_rewrite/embedded_opacity.svg"
svg "<filter id=\"e\"><feImage width=\"120\" height=\"90\" href=\"$(embedded '<filter id="f"><feDropShadow dx="6" dy="6" stdDeviation="3"/></filter><rect x="20" y="20" width="60" height="40" filter="url(#f)"/>')\"/></filter><rect width=\"120\" height=\"90\" filter=\"url(#e)\"/>" \
  >"$out/corpus_fuzz_figure_rewrite/embedded_shadow.svg"
svg "<style>:root { --c: green }</style><xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"$(embedded '<rect width="60" height="40" fill="var(--c)"/>')\"/>" \
  >"$out/corpus_fuzz_figure_rewrite/embedded_var.svg"
seconds=${1:-60}
# An input that fails is written into build/fuzz (crash-…, leak-…, timeout-…).
for target in fuzz_pldp_frame fuzz_bundle_chunk_frame fuzz_voice_clip; do
  "$out/$target" -max_total_time="$seconds" -max_len=9000 -use_value_profile=1 -artifact_prefix="$out/" \
    "$out/corpus_$target"
done
# A figure seed is up to 110 KB: the inputs may be as long.
"$out/fuzz_figure_rewrite" -max_total_time="$seconds" -max_len=131072 -use_value_profile=1 -artifact_prefix="$out/" \
  "$out/corpus_fuzz_figure_rewrite"
