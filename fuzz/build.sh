#!/usr/bin/env bash
# Builds the libFuzzer targets into build/fuzz (the helper's two frame decoders and the desktop's
# voice clip decoder) and runs each for $1 seconds (default 60) from seeds of valid inputs. The project's compiler builds them with ASan and UBSan and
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
# The voice clip decoder with its WAV writer; FFmpeg itself is not instrumented.
g++ "${flags[@]}" -I"$root/desktop/src" -I"$root" "$root/fuzz/voice_clip.cpp" "$root/desktop/src/voice/clip_decoding.cpp" \
  "$root/desktop/src/voice/aac_reader.cpp" "$root/desktop/src/voice/wav.cpp" "$root/desktop/src/core/io_ports.cpp" \
  "$root/platform/fs/posix_fs.cpp" "$root/fuzz/gcc_coverage_shim.cpp" "$runtime" \
  $(pkg-config --libs libavformat libavcodec libswresample libavutil) -lfmt -lpthread -o "$out/fuzz_voice_clip"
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
seconds=${1:-60}
for target in fuzz_pldp_frame fuzz_bundle_chunk_frame fuzz_voice_clip; do
  "$out/$target" -max_total_time="$seconds" -max_len=9000 -use_value_profile=1 "$out/corpus_$target"
done
