#!/usr/bin/env bash
# Cold start of vorlix-seller under Xvfb: from process start until its main window is
# mapped and viewable, over several runs; prints each run and the median in ms.
set -euo pipefail

bin="$(realpath "${1:-build}/apps/desktop/vorlix-seller")"
runs="${RUNS:-7}"

work="$(mktemp -d)"
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
export NO_AT_BRIDGE=1

times=()
for i in $(seq "$runs"); do
  home="$work/home-$i"
  mkdir -p "$home"
  start=$(date +%s%N)
  HOME="$home" XDG_DATA_HOME="$home/.local/share" "$bin" >/dev/null 2>&1 &
  app=$!
  shown=""
  for _ in $(seq 600); do
    # The main window's class is the app identifier (the tray's window shares its title).
    id=$(xwininfo -root -tree 2>/dev/null | awk '/"Vorlix Seller": \("com.vorlix.seller"/ {print $1; exit}')
    if [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q "IsViewable"; then
      shown=$(date +%s%N)
      break
    fi
    sleep 0.01
  done
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null || true
  app=""
  if [ -z "$shown" ]; then
    echo "run $i: window never shown" >&2
    exit 1
  fi
  ms=$(( (shown - start) / 1000000 ))
  echo "run $i: ${ms} ms"
  times+=("$ms")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "cold start to window shown: median ${median} ms over ${runs} runs"
