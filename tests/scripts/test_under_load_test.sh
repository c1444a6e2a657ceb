#!/usr/bin/env bash
# scripts/test-under-load as README.md gives it to contributors: the README's example runs as
# written (one small test twice over, beside its busy loops) and passes; a run whose CTest fails
# answers CTest's failure; a run ended by SIGTERM ends; and each time the busy loops it started
# are gone when it has ended.
#
#   test_under_load_test.sh <source folder> <build folder>
# The build folder must be the one the script runs on (build/dev of the source folder); the test
# is skipped (exit code 77) for any other.
set -uo pipefail
root=$1
build=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
if ! [ "$(cd "$build" && pwd -P)" = "$(cd "$root" && pwd -P)/build/dev" ]; then
  echo "skipped: scripts/test-under-load runs on $root/build/dev, not $build"
  exit 77
fi
temp=$(mktemp -d "${TMPDIR:-/tmp}/test-under-load-test.XXXXXX")
trap 'rm -rf "$temp"' EXIT

# The busy loops a run named ("process ids …") are no longer running.
loops_ended() {
  local output=$1 what=$2 ids
  ids=$(sed -n 's/.*busy loops on cores .* (process ids \(.*\))$/\1/p' "$output")
  [ -n "$ids" ] || { fail "$what: the run named no busy loops"; return; }
  for pid in $ids; do
    if kill -0 "$pid" 2>/dev/null && grep -q 'while :; do :; done' "/proc/$pid/cmdline" 2>/dev/null; then
      fail "$what: busy loop $pid still runs after the script ended"
      kill "$pid" 2>/dev/null
    fi
  done
}

# --- The README's example, as written: the fenced line of the contributors' section.
example=$(awk '/^## For contributors/ { in_section = 1; next } /^## / { in_section = 0 }
               in_section && /^```/ { fenced = !fenced; next }
               in_section && fenced && /^scripts\/test-under-load/ { print; exit }' "$root/README.md")
if [ -z "$example" ]; then
  fail "README.md has no scripts/test-under-load example in its section for contributors"
else
  (cd "$root" && bash -c "$example") >"$temp/example.out" 2>&1
  status=$?
  [ "$status" = 0 ] || fail "the README's example '$example' ended with $status: $(cat "$temp/example.out")"
  runs=$(grep -c 'Test #[0-9]*: .* Passed' "$temp/example.out")
  [ "$runs" = 2 ] || fail "the README's example ran its test $runs times, not twice: $(cat "$temp/example.out")"
  loops_ended "$temp/example.out" "the README's example"
fi

# --- CTest's failure is the script's: no test matches, which CTest is told to refuse.
(cd "$root" && scripts/test-under-load --repeat 1 --no-tests=error -R '^no test has this name$') >"$temp/failed.out" 2>&1
status=$?
[ "$status" != 0 ] || fail "a failed CTest run ended with 0: $(cat "$temp/failed.out")"
loops_ended "$temp/failed.out" "the failed run"

# --- SIGTERM while CTest runs (a test repeated far more often than the wait lets it finish).
(cd "$root" && exec scripts/test-under-load --repeat 100000 -R '^BundleEventMessageTest\.') >"$temp/ended.out" 2>&1 &
script=$!
for _ in $(seq 1 600); do
  grep -q 'Start ' "$temp/ended.out" 2>/dev/null && break
  sleep 0.1
done
grep -q 'Start ' "$temp/ended.out" || fail "the run ended by SIGTERM never started its tests: $(cat "$temp/ended.out")"
kill -TERM "$script"
ended=no
for _ in $(seq 1 600); do
  kill -0 "$script" 2>/dev/null || { ended=yes; break; }
  sleep 0.1
done
if [ "$ended" = yes ]; then
  wait "$script"
  status=$?
  [ "$status" = 143 ] || fail "the run ended by SIGTERM answered $status, not 143"
else
  fail "the script still runs 60 s after SIGTERM"
  kill -KILL "$script" 2>/dev/null
fi
loops_ended "$temp/ended.out" "the run ended by SIGTERM"

[ "$failures" = 0 ] || exit 1
echo "scripts/test-under-load: the README's example, a failed run and a run ended by SIGTERM end their busy loops"
