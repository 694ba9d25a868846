#!/bin/bash
# Runs a Windows program under Wine with a prefix that lives in the build tree.
# KVLINK_WINEPREFIX overrides the prefix; otherwise it is build/windows/wineprefix.
#
# Wine 8.0 can hang in process exit after the program's work is done. A GoogleTest program
# that printed its complete passing summary ("[==========] N tests ... ran.", "[  PASSED  ] P
# tests.", "[  SKIPPED ] S tests" with P + S = N, and no "[  FAILED  ]" line) and has not
# exited KVLINK_WINE_EXIT_GRACE seconds later (default 15) is killed and counts as passed; each
# such excuse is appended to KVLINK_WINE_EXIT_HANG_LOG (default build/windows/wine-exit-hangs.log).
# A program that printed a failing summary and hangs is killed after the same grace and fails;
# any other program keeps its own exit code, and a hang before the summary is left to ctest.
. "$(dirname "$0")/wine-env.sh"
grace="${KVLINK_WINE_EXIT_GRACE:-15}"

# Not a program's own run (wineboot and the like): nothing to watch.
case "$1" in
  *.exe) ;;
  *) exec "$wine" "$@" ;;
esac

# One run of the program, its output passed on; printed=1 once it printed anything.
run_once() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/kvlink-wine-run.XXXXXX") || exec "$wine" "$@"
  mkfifo "$work/out" || { rm -rf "$work"; exec "$wine" "$@"; }
  "$wine" "$@" >"$work/out" 2>&1 </dev/null &
  pid=$!
  exec 3<"$work/out"
  rm -rf "$work"
  # ctest's own time-out kills this script; the program must not outlive it.
  trap 'kill -KILL "$pid" 2>/dev/null; exit 143' TERM INT HUP

  ran=""       # N of "[==========] N tests from M test suites ran."
  passed=""    # N of "[  PASSED  ] N tests."
  skipped=0    # N of "[  SKIPPED ] N tests, listed below:"
  failed=0     # a "[  FAILED  ]" line was seen
  summary_at=-1 # $SECONDS when the complete passing summary was seen
  pending=""   # the start of a line that the last one-second read left unfinished
  while :; do
    chunk=""
    if IFS= read -r -t 1 chunk <&3; then
      line="$pending$chunk"
      pending=""
      printf '%s\n' "$line"
      printed=1
      line=${line%$'\r'}  # Windows programs end their lines with CR LF
      case "$line" in
        "[==========] "*" tests from "*" ran."* | "[==========] "*" test from "*" ran."*)
          ran=${line#"[==========] "}; ran=${ran%% *} ;;
        "[  PASSED  ] "*" test."* | "[  PASSED  ] "*" tests."*)
          passed=${line#"[  PASSED  ] "}; passed=${passed%% *} ;;
        "[  SKIPPED ] "[0-9]*" test"*)
          skipped=${line#"[  SKIPPED ] "}; skipped=${skipped%% *} ;;
        "[  FAILED  ]"*)
          failed=1 ;;
        " "*[0-9]" FAILED TEST" | " "*[0-9]" FAILED TESTS")
          [ "$summary_at" -lt 0 ] && summary_at=$SECONDS ;;
      esac
    elif [ $? -gt 128 ]; then
      pending="$pending$chunk"
    else
      # End of output: every writer has closed it, so the program has ended.
      [ -n "$pending$chunk" ] && printf '%s' "$pending$chunk" && printed=1
      break
    fi
    if [ "$summary_at" -lt 0 ] && [ -n "$passed" ] && [ -n "$ran" ] &&
      [ $((passed + skipped)) = "$ran" ] && [ "$failed" = 0 ]; then
      summary_at=$SECONDS
    fi
    if [ "$summary_at" -ge 0 ] && [ "$failed" = 1 ] && [ $((SECONDS - summary_at)) -ge "$grace" ] &&
      kill -0 "$pid" 2>/dev/null; then
      # Failed, and hanging at exit as well: no reason to wait for ctest's limit.
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      echo "wine-run: $(basename "$1") failed and then hung at exit; killed after $grace s"
      exit 1
    fi
    if [ "$summary_at" -ge 0 ] && [ "$failed" = 0 ] && [ $((SECONDS - summary_at)) -ge "$grace" ] &&
      kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      name=$(basename "$1")
      mkdir -p "$(dirname "$hang_log")"
      printf '%s %s: %s tests passed, then no exit within %s s; killed\n' \
        "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$name" "$passed" "$grace" >>"$hang_log"
      echo "wine-run: $name passed all $passed tests but hung at exit; killed after $grace s" \
        "and counted as passed (see $hang_log)"
      exit 0
    fi
  done
  wait "$pid"
  local status=$?
  exec 3<&-
  return "$status"
}

# A program that printed nothing at all and failed never got to its own code: under a loaded
# machine Wine now and then fails to start a process. It runs once more, and says so.
printed=0
run_once "$@"
status=$?
if [ "$status" -ne 0 ] && [ "$printed" = 0 ]; then
  echo "wine-run: $(basename "$1") printed nothing and exited $status; running it once more"
  run_once "$@"
  status=$?
fi
exit "$status"
