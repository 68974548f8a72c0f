#!/usr/bin/env bash
# Runs a window test under a private D-Bus session and a virtual X display, with a throw-away
# home for everything those start. Exits 77 (skipped) where the machine lacks the facilities.
#   run_window_e2e.sh [--keyring] SCRIPT.py APP OUT_DIR [ARGS...]
# --keyring also starts an unlocked gnome-keyring in that session (the app's Secret Service).
# python3 -B: the shared helper module leaves no bytecode cache in the source tree.
set -euo pipefail
keyring=0
if [[ ${1:-} == --keyring ]]; then keyring=1; shift; fi
script=$(dirname "$0")/$1
shift
tools=(WebKitWebDriver xvfb-run dbus-run-session python3 xwininfo xprop)
((keyring)) && tools+=(gnome-keyring-daemon secret-tool)
for tool in "${tools[@]}"; do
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
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# The keyring's password must not be empty, or no login collection is made.
timeout --kill-after=10 840 dbus-run-session -- bash -c '
  if [[ $0 == 1 ]]; then
    eval "$(printf %s vorlanthe-e2e-password | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
  fi
  exec "$@"' "$keyring" xvfb-run -a -s "-screen 0 1280x900x24" python3 -B "$script" "$@"
