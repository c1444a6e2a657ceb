#!/usr/bin/env bash
# Builds the libFuzzer targets (the helper's two frame decoders, the desktop's voice clip decoder
# and the figure's reading and rewrite) with clang through CMake (-DPALISOR_FUZZ=ON) into
# build/fuzz, and runs each for $1 seconds (default 60) from seeds of valid inputs (the figures'
# seeds are the test figures, tests/export's library and ordinary charts, the fixtures' SVGs and
# fuzz/seeds/figure_rewrite, and documents embedded as data: URLs that the rewrite edits, in each way
# librsvg loads one).
# Needs clang 19 or later with its sanitizer and libFuzzer runtime, which it does not install: the
# code under test uses std::expected, which libstdc++ 12 declares only for a compiler whose
# __cpp_concepts is 202002L, and clang 19 is the first to say so; Debian 12's clang 14 (and 13, 15,
# 16) stop at "no template named 'expected' in namespace 'std'". On Debian 12 both come from
# bookworm's main archive (19.1.7): apt-get install clang-19 libclang-rt-19-dev. CC and CXX name
# another clang.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz"
cxx=${CXX:-clang++-19}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz/build.sh: $cxx not found; on Debian 12: apt-get install clang-19 libclang-rt-19-dev" >&2
  exit 1
fi
CC=${CC:-clang-19} CXX=$cxx cmake -S "$root" -B "$out" -G Ninja -DPALISOR_FUZZ=ON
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
# Figures: the test figures and the seeds of fuzz/seeds/figure_rewrite (a drop shadow's invalid
# values, a sheet's escapes, bad URLs), copied in (the corpus folder gathers what the fuzzer finds
# besides).
mkdir -p "$out/corpus_fuzz_figure_rewrite"
find "$root/tests/export/library_figures" "$root/tests/export/ordinary_figures" "$root/tests/fixtures" \
  "$root/fuzz/seeds/figure_rewrite" -name '*.svg' -exec cp -t "$out/corpus_fuzz_figure_rewrite" {} +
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
# The other references librsvg loads a document through: a gradient's and a pattern's href, an
# image's path, and a style sheet imported from a data: URL.
stop='<style>:root { --c: green }</style><linearGradient id="x"><stop stop-color="var(--c)"/></linearGradient>'
svg "<linearGradient id=\"g\" href=\"$(embedded "$stop")#x\"/><rect width=\"120\" height=\"90\" fill=\"url(#g)\"/>" \
  >"$out/corpus_fuzz_figure_rewrite/embedded_gradient.svg"
tile='<pattern id="x" width="9" height="9"><circle cx="4" cy="4" r="3" fill="#36c" opacity="0.5"/></pattern>'
svg "<pattern id=\"p\" href=\"$(embedded "$tile")#x\"/><rect width=\"120\" height=\"90\" fill=\"url(#p)\"/>" \
  >"$out/corpus_fuzz_figure_rewrite/embedded_pattern.svg"
svg "<image width=\"120\" height=\"90\" path=\"$(embedded '<rect width="60" height="40" fill="#36c" opacity="0.4"/>')\"/>" \
  >"$out/corpus_fuzz_figure_rewrite/embedded_path.svg"
svg "<style>@import url('data:text/css,rect%7Bfill:green%7D');</style><rect width=\"60\" height=\"40\"/>" \
  >"$out/corpus_fuzz_figure_rewrite/imported_sheet.svg"
# A gzip-compressed document, which goes back compressed.
compressed=$(svg '<style>:root { --c: green }</style><rect width="60" height="40" fill="var(--c)"/>' | gzip -9c | base64 -w0)
svg "<image width=\"120\" height=\"90\" href=\"data:image/svg+xml;base64,$compressed\"/>" \
  >"$out/corpus_fuzz_figure_rewrite/embedded_compressed.svg"
seconds=${1:-60}
# An input that fails is written into build/fuzz (crash-…, leak-…, timeout-…).
for target in fuzz_pldp_frame fuzz_bundle_chunk_frame fuzz_voice_clip; do
  "$out/$target" -max_total_time="$seconds" -max_len=9000 -use_value_profile=1 -artifact_prefix="$out/" \
    "$out/corpus_$target"
done
# A figure seed is up to 110 KB: the inputs may be as long.
"$out/fuzz_figure_rewrite" -max_total_time="$seconds" -max_len=131072 -use_value_profile=1 -artifact_prefix="$out/" \
  "$out/corpus_fuzz_figure_rewrite"
