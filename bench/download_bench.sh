#!/usr/bin/env bash
# Browser binary download: manifest, download, checksum and unpack of a generated
# archive from a loopback server, against curl fetching the same archive in the same
# run. Prints each run, the medians, the ratio to curl and the download's peak RSS.
#
#   bench/download_bench.sh [BUILD_DIR]     (SIZE_MB=200 RUNS=5 ARCHIVE=tar.gz|zip)
set -euo pipefail

driver="$(realpath "${1:-build}/bench/download_driver")"
size_mb="${SIZE_MB:-200}"
runs="${RUNS:-5}"
type="${ARCHIVE:-tar.gz}"

work="$(mktemp -d)"
cleanup() {
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "making a ${size_mb} MB ${type} archive of random bytes ..."
"$driver" make-archive "$work/archive" "$size_mb" "$type"
"$driver" serve "$work/archive" "$work/port" "$type" &
server=$!
for _ in $(seq 600); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "server did not start" >&2; exit 1; }
base="http://127.0.0.1:$(cat "$work/port")"
echo "archive: $(stat -c %s "$work/archive") bytes at $base/archive"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

curl_times=()
ours_times=()
rss=()
for i in $(seq "$runs"); do
  rm -f "$work/curl.out"
  start=$(now_ms)
  curl -sS --noproxy '*' -o "$work/curl.out" "$base/archive"
  curl_times+=($(( $(now_ms) - start )))

  rm -rf "$work/cache"
  start=$(now_ms)
  if ! line=$("$driver" fetch "$base" "$work/cache" 2>"$work/fetch.err"); then
    cat "$work/fetch.err" >&2
    exit 1
  fi
  ours_times+=($(( $(now_ms) - start )))
  rss+=("$(sed -n 's/.*peak_rss_kb=\([0-9]*\).*/\1/p' <<<"$line")")
  echo "run $i: curl ${curl_times[-1]} ms, download+verify+unpack ${ours_times[-1]} ms, peak RSS ${rss[-1]} kB"
done

curl_median=$(printf '%s\n' "${curl_times[@]}" | median)
ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
rss_max=$(printf '%s\n' "${rss[@]}" | sort -n | tail -n1)
echo "median: curl ${curl_median} ms, download+verify+unpack ${ours_median} ms" \
     "(ratio $(awk -v a="$ours_median" -v b="$curl_median" 'BEGIN {printf "%.2f", a / b}'))," \
     "peak RSS $(( rss_max / 1024 )) MB (targets: ratio <= 1.10, RSS < 64 MB)"
