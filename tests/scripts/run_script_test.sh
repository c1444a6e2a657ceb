#!/usr/bin/env bash
# What a newcomer meets with scripts/run: the run list of Debian packages holds nothing only the
# tests use; a build of the program brings every program and module it starts or loads; the
# headless program runs through scripts/run on a fresh home folder; and --help, --version and a
# refused option leave that home folder as they found it.
#
#   run_script_test.sh <source folder> <build folder>
# The build folder must be the one scripts/run builds (build/dev of the source folder); the test is
# skipped (exit code 77) for any other. Everything it starts lives in a temporary home folder.
set -uo pipefail
root=$1
build=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- The run list: none of what only the tests and benchmarks use.
run_list=$root/scripts/debian-packages-run
mapfile -t run_packages < <(grep -v -E '^\s*(#|$)' "$run_list")
[ ${#run_packages[@]} -gt 0 ] || fail "no package in $run_list"
for test_only in qemu-system-x86 bluez-test-tools googletest libgtest-dev libgmock-dev libbenchmark-dev \
                 libcpp-httplib-dev espeak-ng minisign poppler-utils xvfb locales; do
  for pkg in "${run_packages[@]}"; do
    [ "$pkg" = "$test_only" ] && fail "the run list holds $test_only, which only the tests use"
  done
done
# And nothing is in both lists.
while read -r twice; do fail "$twice is in both package lists"; done < <(
  cat "$run_list" "$root/scripts/debian-packages-test" | grep -v -E '^\s*(#|$)' | sort | uniq -d)

# --- A build of the program brings what it starts and loads: Ninja's commands for the target
# palisor link each of them.
if ! commands=$(ninja -C "$build" -t commands palisor); then
  fail "ninja cannot list the commands of the target palisor in $build"
fi
for output in desktop/palisor-ble-helper desktop/palisor-figure-render desktop/palisor-gtk-shell.so \
              desktop/palisor-figure-export.so desktop/palisor-aac-reader.so desktop/palisor-http-client.so; do
  grep -q -- "-o $output\( \|$\)" <<<"$commands" || fail "building the target palisor does not make $output"
done

if ! [ "$(cd "$build" && pwd -P)" = "$(cd "$root" && pwd -P)/build/dev" ]; then
  echo "skipped the scripts/run part: scripts/run builds $root/build/dev, not $build"
  [ "$failures" = 0 ] || exit 1
  exit 77
fi

# --- scripts/run on a fresh home folder, no display, no session bus: the private keyring.
temp=$(mktemp -d "${TMPDIR:-/tmp}/run-script-test.XXXXXX")
trap 'rm -rf "$temp"' EXIT
fresh_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_DATA_HOME -u XDG_STATE_HOME
           -u XDG_CONFIG_HOME -u XDG_CACHE_HOME HOME="$temp/home" XDG_RUNTIME_DIR="$temp/runtime")
home_listing() { (cd "$temp" && find home runtime | sort); }
mkdir -p "$temp/home" && (umask 077 && mkdir -p "$temp/runtime")

# Arguments that start nothing: each is answered by the program, and nothing is made.
version=$(sed -n -E 's/^project\(palisor VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
before=$(home_listing)
check_untouched() {
  local after
  after=$(home_listing)
  [ "$after" = "$before" ] || fail "scripts/run $1 changed the home folder: $(diff <(echo "$before") <(echo "$after") | tr '\n' ' ')"
}
out=$("${fresh_env[@]}" "$root/scripts/run" --help </dev/null 2>"$temp/err") && status=0 || status=$?
[ "$status" = 0 ] || fail "scripts/run --help ended with $status: $(cat "$temp/err")"
grep -q "docs/commands.md" <<<"$out" || fail "scripts/run --help does not name docs/commands.md: $out"
grep -q -F "$root/docs" <<<"$out" || fail "scripts/run --help does not name the documents' folder $root/docs: $out"
check_untouched --help

out=$("${fresh_env[@]}" "$root/scripts/run" --version </dev/null 2>"$temp/err") && status=0 || status=$?
[ "$status" = 0 ] || fail "scripts/run --version ended with $status: $(cat "$temp/err")"
[ "$out" = "Palisor $version" ] || fail "scripts/run --version printed \"$out\", not \"Palisor $version\""
check_untouched --version

out=$("${fresh_env[@]}" "$root/scripts/run" --no-such-option </dev/null 2>"$temp/err") && status=0 || status=$?
[ "$status" = 2 ] || fail "scripts/run --no-such-option ended with $status, not 2"
[ "$(cat "$temp/err")" = "usage: palisor [--headless]" ] || fail "scripts/run --no-such-option said: $(cat "$temp/err")"
[ -z "$out" ] || fail "scripts/run --no-such-option wrote on standard output: $out"
check_untouched --no-such-option

# A real start: the program's lines, then {"exit":0} at the end of its input.
"${fresh_env[@]}" "$root/scripts/run" </dev/null >"$temp/out" 2>"$temp/err" && status=0 || status=$?
[ "$status" = 0 ] || fail "scripts/run ended with $status: $(tail -n 5 "$temp/err")"
mapfile -t lines <"$temp/out"
case "${lines[0]:-}" in '{"app_menu":['*) ;; *) fail "the first line is not the application menu: ${lines[0]:-nothing}" ;; esac
case "${lines[1]:-}" in '{"window_created":"main"'*) ;; *) fail "the second line does not announce the main window: ${lines[1]:-nothing}" ;; esac
last=
[ ${#lines[@]} -eq 0 ] || last=${lines[${#lines[@]} - 1]}
[ "$last" = '{"exit":0}' ] || fail "the last line is not {\"exit\":0}: ${last:-nothing}"
[ -d "$temp/home/.local/share/palisor-keyring" ] || fail "the start made no private keyring in the temporary home folder"

[ "$failures" = 0 ]
