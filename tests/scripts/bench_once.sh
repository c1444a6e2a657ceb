#!/usr/bin/env bash
# Every benchmark program of a build folder still runs: each benchmark once (one iteration, also
# where a benchmark fixes its own count: PALISOR_BENCH_ONCE, bench/iterations.hpp), except
# in the programs whose set-up alone makes hundreds of megabytes of fixtures, which must still start
# and list their benchmarks. A program fails when it ends with another exit code than 0 or reports
# an error of a benchmark ("ERROR OCCURRED"), which leaves its exit code at 0.
#
#   bench_once.sh <folder of the bench_* programs>
set -uo pipefail
folder=$1
# Set-up of a large fixture (a database of 200 MB, a file of 256 MiB to 2 GiB, 60 MiB lines, a
# figure at the size bounds): scripts/bench runs these whole.
listed_only=(bench_adapter_unpack bench_asset_server bench_figure_export bench_figure_export_bounds
  bench_figure_export_together bench_figure_rewrite bench_headless_input bench_helper_flood bench_migrate bench_model_download
  bench_passphrase_backup bench_restore_200mb bench_session_list bench_snapshot bench_update_download
  bench_voice_clip_decode bench_voice_model_download)
export PALISOR_BENCH_ONCE=1
failures=0
output=$(mktemp)
trap 'rm -f "$output"' EXIT
count=0
for bench in "$folder"/bench_*; do
  [ -f "$bench" ] && [ -x "$bench" ] || continue
  name=$(basename "$bench")
  count=$((count + 1))
  runner=()
  if [ "$name" = bench_menu_state ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    runner=(xvfb-run -a -s "-screen 0 1280x1024x24")
  fi
  args=(--benchmark_min_time=0)
  for large in "${listed_only[@]}"; do
    [ "$name" = "$large" ] && args=(--benchmark_list_tests)
  done
  started=$SECONDS
  "${runner[@]}" "$bench" "${args[@]}" >"$output" 2>&1
  status=$?
  if [ "$status" != 0 ] || grep -q 'ERROR OCCURRED' "$output"; then
    echo "FAIL: $name ${args[*]} ended with exit code $status; its last lines:"
    tail -n 8 "$output"
    failures=$((failures + 1))
  else
    echo "ok: $name ${args[*]} ($((SECONDS - started)) s)"
  fi
done
[ "$count" -gt 0 ] || { echo "FAIL: no benchmark program in $folder"; exit 1; }
[ "$failures" = 0 ]
