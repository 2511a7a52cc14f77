#!/usr/bin/env bash
# Browser binary download: manifest, download, checksum and unpack of a generated
# archive from a loopback server, against its floor in the same run: curl fetching the
# same archive into a file, then tar unpacking that file. Prints each run with its
# phases, the medians, the ratio to the floor and the download's peak RSS.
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

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$line"; }

curl_times=() tar_times=() floor_times=()
ours_times=() manifest_times=() transfer_times=() unpack_times=()
rss=()
for i in $(seq "$runs"); do
  rm -rf "$work/curl.out" "$work/tar"
  mkdir "$work/tar"
  start=$(now_ms)
  curl -sS --noproxy '*' -o "$work/curl.out" "$base/archive"
  fetched=$(now_ms)
  if [ "$type" = zip ]; then
    unzip -q "$work/curl.out" -d "$work/tar"
  else
    tar -xzf "$work/curl.out" -C "$work/tar"
  fi
  unpacked=$(now_ms)
  curl_times+=($(( fetched - start )))
  tar_times+=($(( unpacked - fetched )))
  floor_times+=($(( unpacked - start )))
  rm -rf "$work/tar" "$work/curl.out"

  rm -rf "$work/cache"
  start=$(now_ms)
  if ! line=$("$driver" fetch "$base" "$work/cache" 2>"$work/fetch.err"); then
    cat "$work/fetch.err" >&2
    exit 1
  fi
  ours_times+=($(( $(now_ms) - start )))
  manifest_times+=("$(field manifest_ms)")
  transfer_times+=("$(field transfer_ms)")
  unpack_times+=("$(field unpack_ms)")
  rss+=("$(field peak_rss_kb)")
  echo "run $i: floor ${floor_times[-1]} ms (curl -o ${curl_times[-1]}, tar -x ${tar_times[-1]})," \
       "ours ${ours_times[-1]} ms (start+manifest ${manifest_times[-1]%.*}, transfer+hash ${transfer_times[-1]%.*}," \
       "verify+unpack+check ${unpack_times[-1]%.*}), peak RSS ${rss[-1]} kB"
done
rm -rf "$work/cache"

med() { printf '%s\n' "$@" | median; }
floor_median=$(med "${floor_times[@]}")
ours_median=$(med "${ours_times[@]}")
rss_max=$(printf '%s\n' "${rss[@]}" | sort -n | tail -n1)
echo "median: floor ${floor_median} ms (curl -o $(med "${curl_times[@]}"), tar -x $(med "${tar_times[@]}"))," \
     "ours ${ours_median} ms (start+manifest $(med "${manifest_times[@]}"), transfer+hash $(med "${transfer_times[@]}")," \
     "verify+unpack+check $(med "${unpack_times[@]}"))"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
# GNU tar unpacks through gzip(1) and unzip checks CRCs bytewise, both far slower than
# zlib in libarchive; the transfer's own ratio shows what the hashing costs on the way.
echo "transfer+hash against curl -o alone: $(ratio "$(med "${transfer_times[@]}")" "$(med "${curl_times[@]}")")"
echo "ratio to the floor $(ratio "$ours_median" "$floor_median")," \
     "peak RSS $(( rss_max / 1024 )) MB (targets: ratio <= 1.20, RSS < 64 MB)"
