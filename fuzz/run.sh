#!/bin/sh
# Runs both fuzz targets at once for the given seconds each, starting from the seed corpus;
# fails when either reports a crash, a sanitizer finding or a model mismatch.
# Usage: fuzz/run.sh <seconds> <work folder>
set -u
seconds=$1
work=$2
here=$(cd "$(dirname "$0")/.." && pwd)
status=0
pids=""
for pair in typed:typed_server_fuzz plain:socket_server_fuzz; do
  corpus=${pair%%:*}
  target=${pair#*:}
  mkdir -p "$work/$corpus" "$work/$corpus-findings"
  # Leak checks are left to the LeakSanitizer test runs: each one here scans every 1 MiB block.
  "$here/build/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -max_len=16384 -detect_leaks=0 -print_final_stats=1 \
    -artifact_prefix="$work/$corpus-findings/" "$work/$corpus" "$here/fuzz/corpus/$corpus" \
    >"$work/$target.log" 2>&1 &
  pids="$pids $!:$target"
done
for entry in $pids; do
  pid=${entry%%:*}
  target=${entry#*:}
  if wait "$pid"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    echo "fuzz: $target ran $runs inputs in ${seconds}s, no finding"
  else
    echo "fuzz: $target FAILED; see $work/$target.log and $work/*-findings/" >&2
    tail -n 30 "$work/$target.log" >&2
    status=1
  fi
done
exit $status
