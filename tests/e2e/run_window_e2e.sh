#!/usr/bin/env bash
# Runs the window test under a private D-Bus session and a virtual X display, with a throw-away
# home for everything those start. Exits 77 (skipped) where the machine lacks the facilities.
set -euo pipefail
app=$1 out=$2
for tool in WebKitWebDriver xvfb-run dbus-run-session python3 xwininfo; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done
home=$(mktemp -d "${TMPDIR:-/tmp}/vorlanthe-e2e-session.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
export XDG_RUNTIME_DIR=$home/run NO_AT_BRIDGE=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
timeout --kill-after=10 240 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" \
  python3 "$(dirname "$0")/window_e2e.py" "$app" "$out"
