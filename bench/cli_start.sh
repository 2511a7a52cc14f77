#!/usr/bin/env bash
# Start-up of the command-line program: wall time of `vorlix seller lifecycle list`
# against `cat ~/.vorlix/state.json` over the same state file, in interleaved rounds.
# Both are started by the same loop, so the loop's own cost is in both figures.
set -euo pipefail

bin="$(realpath "${1:-build}/apps/cli/vorlix")"
runs="${CLI_RUNS:-200}"
rounds="${CLI_ROUNDS:-5}"

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.vorlix"
# Three recorded browsers: one whose pid runs (this shell; no DevTools port, so the pid
# alone answers), two that have exited.
cat >"$home/.vorlix/state.json" <<JSON
{
  "acct-live": {"pid": $$, "profileId": "p1"},
  "acct-gone-1": {"pid": 4194000, "cdpPort": 9301, "cdpUrl": "ws://127.0.0.1:9301/devtools/browser/x"},
  "acct-gone-2": {"pid": 4194001, "profileId": "p3"}
}
JSON
HOME="$home" "$bin" seller lifecycle list >/dev/null

per_run_us() {  # <command...>: mean wall time of one run over $runs runs, in µs
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

vorlix_times=()
cat_times=()
for _ in $(seq "$rounds"); do
  vorlix_times+=("$(HOME="$home" per_run_us env HOME="$home" "$bin" seller lifecycle list)")
  cat_times+=("$(per_run_us env HOME="$home" cat "$home/.vorlix/state.json")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
echo "vorlix seller lifecycle list: ${vorlix_times[*]} µs per run (median $(median "${vorlix_times[@]}") µs)"
echo "cat ~/.vorlix/state.json:     ${cat_times[*]} µs per run (median $(median "${cat_times[@]}") µs)"
echo "vorlix: $(stat -c %s "$bin") bytes; shared libraries: $(ldd "$bin" | wc -l)"
