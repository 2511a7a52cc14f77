#!/usr/bin/env bash
# Cold start of vorlix-seller under Xvfb: from process start until its main window is
# mapped and viewable, over several runs; prints each run and the median in ms.
set -euo pipefail

bin="$(realpath "${1:-build}/apps/desktop/vorlix-seller")"
runs="${RUNS:-7}"

source "$(dirname "$0")/window_display.sh"

times=()
for i in $(seq "$runs"); do
  home="$work/home-$i"
  mkdir -p "$home"
  start=$(date +%s%N)
  HOME="$home" XDG_DATA_HOME="$home/.local/share" "$bin" >/dev/null 2>&1 &
  app=$!
  shown=""
  # The main window's class is the app identifier (the tray's window shares its title).
  if window_shown '"Vorlix Seller": \\("com.vorlix.seller"' 600 0.01; then shown=$(date +%s%N); fi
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
