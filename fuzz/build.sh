#!/usr/bin/env bash
# Builds the helper's two libFuzzer targets into build/fuzz and runs each for $1 seconds (default
# 60) from a seed of one valid input. The project's compiler builds them with ASan and UBSan and
# links clang's libFuzzer runtime; GCC has no edge coverage that libFuzzer takes, so the search
# is guided by its comparison tracing (-use_value_profile=1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz"
runtime=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | sort -V | tail -1)
mkdir -p "$out"
flags=(-std=c++23 -O1 -g -fsanitize=address,undefined -fsanitize-coverage=trace-cmp -I"$root/ble-helper/src")
g++ "${flags[@]}" "$root/fuzz/pldp_frame.cpp" "$root/ble-helper/src/link/pldp.cpp" "$root/fuzz/gcc_coverage_shim.cpp" \
  "$runtime" -lfmt -lpthread -o "$out/fuzz_pldp_frame"
g++ "${flags[@]}" "$root/fuzz/bundle_chunk_frame.cpp" "$root/ble-helper/src/link/bundle_frames.cpp" \
  "$root/fuzz/gcc_coverage_shim.cpp" "$runtime" -lfmt -lpthread -o "$out/fuzz_bundle_chunk_frame"
# Seeds: a final audio frame of 3 bytes, and a bundle chunk frame of 2 bytes at offset 5.
mkdir -p "$out/corpus_fuzz_pldp_frame" "$out/corpus_fuzz_bundle_chunk_frame"
printf 'PLDP\x01\x01\x01\x00ABCDEFGHIJKLMNOP\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00xyz' \
  >"$out/corpus_fuzz_pldp_frame/seed"
printf '\x01\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x05hi' >"$out/corpus_fuzz_bundle_chunk_frame/seed"
seconds=${1:-60}
for target in fuzz_pldp_frame fuzz_bundle_chunk_frame; do
  "$out/$target" -max_total_time="$seconds" -max_len=9000 -use_value_profile=1 "$out/corpus_$target"
done
