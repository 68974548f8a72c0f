#!/usr/bin/env bash
# `cmake --install` into a throw-away prefix (one with a blank in it, as a home folder may have):
# the binary, a desktop entry named by the bundle identifier that desktop-file-validate accepts and
# whose Exec, TryExec, Icon and StartupWMClass name what was installed, and the icons in hicolor.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
if ! command -v desktop-file-validate >/dev/null; then
  echo "SKIPPED: desktop-file-validate is missing (package desktop-file-utils, installed by scripts/setup)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/local prefix"
failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["identifier"])' "$source/desktop/app.json")
entry="$prefix/share/applications/$id.desktop"
field() { sed -n "s/^$1=//p" "$entry"; }

check "the binary is installed and runs as a program" test -x "$prefix/bin/vorlanthe"
check "the entry is named by the bundle identifier ($id)" test -f "$entry"
check "desktop-file-validate accepts the entry" desktop-file-validate "$entry"
check "Exec names the installed binary" test "$(field Exec)" = "\"$prefix/bin/vorlanthe\""
check "TryExec names it as a plain path" test "$(field TryExec)" = "$prefix/bin/vorlanthe"
check "Name is the product's" test "$(field Name)" = "Vorlanthe"
check "Icon is the identifier" test "$(field Icon)" = "$id"
check "StartupWMClass is the identifier (the window's class)" test "$(field StartupWMClass)" = "$id"
for size in 32x32 128x128 512x512@2; do
  icon="$prefix/share/icons/hicolor/$size/apps/$id.png"
  check "the $size icon is in hicolor" test -f "$icon"
done
check "the icons are the bundle's own" cmp -s "$source/desktop/icons/128x128.png" \
  "$prefix/share/icons/hicolor/128x128/apps/$id.png"
check "the 512@2 icon is the 1024-pixel image" cmp -s "$source/desktop/icons/icon.png" \
  "$prefix/share/icons/hicolor/512x512@2/apps/$id.png"

# A prefix whose path the entry could not quote is refused, and nothing names it.
bad="$work/100%"
if cmake --install "$build" --prefix "$bad" >"$work/bad.log" 2>&1; then
  echo "FAILED: a prefix with % was installed"; failed=1
else
  check "a prefix the entry cannot name is refused with the reason" grep -q "choose a prefix without" "$work/bad.log"
  check "and copies nothing" test ! -e "$bad"
fi

if ((failed)); then exit 1; fi
echo "PASSED"
