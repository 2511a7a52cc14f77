#!/usr/bin/env bash
# Memory after start under Xvfb: the proportional set size (PSS) of vorlix-seller's
# process tree (the program and its WebKit helpers) once its main window is up and has
# settled, beside a bare WebKitGTK window (bench/webkit_window) measured the same way,
# interleaved over several runs; prints each run, the medians and the ratios.
set -euo pipefail

build="${1:-build}"
bin="$(realpath "$build/apps/desktop/vorlix-seller")"
bare="$(realpath "$build/bench/webkit_window")"
runs="${RUNS:-3}"
settle="${SETTLE_SECONDS:-3}"

source "$(dirname "$0")/window_display.sh"

# A process and every descendant, one pid a line.
tree() {
  echo "$1"
  local child
  for child in $(pgrep -P "$1" || true); do tree "$child"; done
}
# PSS in kB of one process, 0 once it is gone.
pss() { awk '/^Pss:/ {print $2; exit}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

# Starts a program, waits until a window of the given pattern is viewable, lets it
# settle, prints "<tree kB> <main kB>".
measure() {
  local pattern="$1"; shift
  local home="$work/home-$RANDOM$RANDOM"
  mkdir -p "$home"
  HOME="$home" XDG_DATA_HOME="$home/.local/share" "$@" >/dev/null 2>&1 &
  app=$!
  if ! window_shown "$pattern" 1500 0.02; then
    echo "window never shown: $*" >&2
    exit 1
  fi
  sleep "$settle"
  local total=0 p
  for p in $(tree "$app"); do total=$((total + $(pss "$p"))); done
  echo "$total $(pss "$app")"
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null || true
  app=""
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
app_tree=(); app_main=(); bare_tree=(); bare_main=()
for i in $(seq "$runs"); do
  read -r t m < <(measure '"bare webkit window"' "$bare")
  bare_tree+=("$t"); bare_main+=("$m")
  read -r t m < <(measure '"Vorlix Seller": \\("com.vorlix.seller"' "$bin")
  app_tree+=("$t"); app_main+=("$m")
  echo "run $i: vorlix-seller ${app_tree[-1]} kB (main ${app_main[-1]} kB), bare window ${bare_tree[-1]} kB (main ${bare_main[-1]} kB)"
done
at=$(printf '%s\n' "${app_tree[@]}" | median); am=$(printf '%s\n' "${app_main[@]}" | median)
bt=$(printf '%s\n' "${bare_tree[@]}" | median); bm=$(printf '%s\n' "${bare_main[@]}" | median)
echo "process tree PSS after start: vorlix-seller ${at} kB, bare WebKitGTK window ${bt} kB: $(awk -v a="$at" -v b="$bt" 'BEGIN {printf "%.2f", a / b}')x"
echo "main process PSS: vorlix-seller ${am} kB, bare window ${bm} kB: $(awk -v a="$am" -v b="$bm" 'BEGIN {printf "%.2f", a / b}')x"
