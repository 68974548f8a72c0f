#!/usr/bin/env bash
# Without a display the application must stop with its start-up error and a failure status.
set -uo pipefail
app=$1
home=$(mktemp -d "${TMPDIR:-/tmp}/vorlanthe-nodisplay.XXXXXX")
trap 'rm -rf "$home"' EXIT
err=$home/stderr
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home" DBUS_SESSION_BUS_ADDRESS=disabled: ASAN_OPTIONS=detect_leaks=0 \
  timeout 60 "$app" 2>"$err" </dev/null
status=$?
cat "$err"
if [[ $status -eq 0 ]]; then echo "FAILED: exit status 0 without a display"; exit 1; fi
if [[ $status -eq 124 ]]; then echo "FAILED: did not stop within 60 s"; exit 1; fi
if ! grep -q '^error while running Brevantis: ' "$err"; then echo "FAILED: start-up error missing"; exit 1; fi
echo "PASSED (status $status)"
