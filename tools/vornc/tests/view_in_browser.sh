#!/usr/bin/env bash
# Opens board views that vornc writes in headless Chromium with the page's
# #selftest fragment: the page checks that it drew one cell per tile of the
# plan, that stepping to another phase changes the drawing and that no script
# error occurred, and writes the outcome into its #selftest element, which
# this script reads from the dumped DOM.
#   view_in_browser.sh VORNC
set -euo pipefail
vornc=$1
browser=$(command -v chromium || true)
if [[ -z $browser ]]; then
  echo "view_in_browser: chromium is not installed (scripts/setup installs it)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# check NAME EXPECTED-TILES VORNC-VIEW-ARGUMENTS...
check() {
  local name=$1 tiles=$2
  shift 2
  "$vornc" view "$@" -o "$work/$name.html"
  local profile
  profile=$(mktemp -d "$work/profile.XXXXXX")
  timeout 300 "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$profile" \
    --virtual-time-budget=10000 --dump-dom "file://$work/$name.html#selftest" >"$work/$name.dom" 2>"$work/$name.log" || {
    echo "view_in_browser: $name: chromium failed" >&2
    tail -5 "$work/$name.log" >&2
    return 1
  }
  local result
  result=$(grep -o '<pre id="selftest">[^<]*' "$work/$name.dom" | sed 's/<pre id="selftest">//' || true)
  echo "$name: ${result:-no self-test result in the page}"
  [[ $result == "SELFTEST PASS cells=$tiles tiles=$tiles "* ]]
}

check encoder 64 encoder
check gemm 1472 gemm --rows 1024 --inner 1024 --columns 1024
check attention 1472 attention --batch 1 --sequence 256 --hidden 256 --heads 4
"$vornc" encoder --tiles 16 --emit schedule -o "$work/schedule.json"
check lower 16 lower "$work/schedule.json"
