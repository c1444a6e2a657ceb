#!/bin/sh
# Runs the tests of a test binary that match a filter against a private gnome-keyring on a private
# session bus, in a throw-away home folder:  run_with_secret_service.sh <test binary> <gtest filter>
set -eu
binary=$1
filter=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
trap 'exit 1' INT TERM
mkdir -m 700 "$home/data" "$home/run"
HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/run PALISOR_SECRET_SERVICE_TEST=1
export HOME XDG_DATA_HOME XDG_RUNTIME_DIR PALISOR_SECRET_SERVICE_TEST
# A non-empty password: with an empty one the daemon asks a graphical prompter and fails.
status=0
dbus-run-session -- sh -c '
  eval "$(printf "some-password\n" | gnome-keyring-daemon --unlock --components=secrets)"
  exec "$1" --gtest_filter="$2"
' run_with_secret_service "$binary" "$filter" || status=$?
exit "$status"
