#!/usr/bin/env bash
# Runs every benchmark and prints the median of repeated runs, for comparing changes.
set -euo pipefail
build="${1:-build}"
here="$(cd "$(dirname "$0")" && pwd)"
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
       --benchmark_display_aggregates_only=true | grep -E 'median|Benchmark|---|^ratio'
done
echo "== extension archive and restore of a 200 MB profile"
"$build/bench/extension_archive_timing" "${EXT_ARCHIVE_MB:-200}" "${EXT_ARCHIVE_RUNS:-3}"
echo "== sync engine: idle tick CPU and change-to-upload latency"
VORLIX_BROWSER_PATH="${VORLIX_BROWSER_PATH:-/usr/bin/chromium}" "$build/bench/sync_engine_timing" \
  "${SYNC_TICKS:-40}" "${SYNC_LATENCY_RUNS:-10}"
echo "== account browser launch against a bare chromium start"
"$build/bench/launch_timing" "${LAUNCH_ROUNDS:-5}"
echo "== batch of agent launches and snapshots at concurrency 4 against the same work one account after another, then its phases"
"$build/bench/batch_timing" "${BATCH_ROUNDS:-3}" "${BATCH_ACCOUNTS:-16}" "${BATCH_CONCURRENCY:-4}" \
  "${BATCH_PHASED:-4}"
echo "== mail pull from Dovecot into the cloud against a bare IMAP FETCH loop"
"$build/bench/mail_pull_timing" "${MAIL_MESSAGES:-400}" "${MAIL_ROUNDS:-3}"
echo "== SFTP transfer of 100 MB against the sftp program"
"$build/bench/sftp_timing" "${SFTP_MB:-100}" "${SFTP_ROUNDS:-3}"
echo "== SFTP upload of a chosen 64 MiB file (read and sent chunk by chunk) against the sftp program"
"$build/bench/sftp_timing" 64MiB "${SFTP_ROUNDS:-3}"
echo "== a browser command through the Playwright tool against the same read over DevTools"
"$build/bench/pw_verb_timing" "${PW_VERB_ROUNDS:-20}"
echo "== agent gateway: start to ready through the app against node openclaw.mjs gateway alone"
"$build/bench/gateway_start_timing" "${GATEWAY_ROUNDS:-3}"
echo "== AI page: opening to connected in the real window against node openclaw.mjs gateway alone"
"$build/bench/ai_page_timing" "$(realpath "$build/apps/desktop/vorlix-seller")" "${AI_PAGE_ROUNDS:-3}"
echo "== binary size"
bin="$build/apps/desktop/vorlix-seller"
echo "vorlix-seller: $(stat -c %s "$bin") bytes ($(size -A "$bin" | awk '/^\.rodata/ {print $2}') bytes read-only data, which holds the packed front end)"
echo "== browser binary download"
bash "$here/download_bench.sh" "$build"
echo "== cold start"
bash "$here/cold_start.sh" "$build"
echo "== memory after start against a bare WebKitGTK window"
bash "$here/memory_pss.sh" "$build"
echo "== start to the signed-in shell (the window start above is the bare WebKitGTK window)"
"$build/bench/signed_in_start" "$(realpath "$build/apps/desktop/vorlix-seller")" "${SIGNED_IN_RUNS:-7}"
echo "== accounts page: click to running, one account and ten together, against launch_browser alone"
VORLIX_BROWSER_PATH="${VORLIX_BROWSER_PATH:-/usr/bin/chromium}" "$build/bench/account_launch_timing" \
  "$(realpath "$build/apps/desktop/vorlix-seller")" "${ACCOUNT_LAUNCH_ROUNDS:-3}"
echo "== front-end main bundle"
for f in "$build"/apps/desktop/frontend-dist/assets/index-*.js; do
  echo "$(basename "$f"): $(stat -c %s "$f") bytes, $(gzip -9 -c "$f" | wc -c) bytes gzip"
done
echo "== command-line program start-up: vorlix lifecycle list against cat of the state file"
bash "$here/cli_start.sh" "$build"
