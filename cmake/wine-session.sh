#!/bin/sh
# start: makes the build tree's Wine prefix if needed and keeps its wineserver running, with
# every background Wine process detached from our output (ctest waits on inherited pipes).
# stop: ends that wineserver.
# hangs: prints how many programs cmake/wine-run.sh excused for hanging at exit, and which.
. "$(dirname "$0")/wine-env.sh"
case "$1" in
  start)
    mkdir -p "$WINEPREFIX"
    "$server" -p </dev/null >/dev/null 2>&1
    "$here/cmake/wine-run.sh" wineboot --init </dev/null >/dev/null 2>&1
    "$server" -p </dev/null >/dev/null 2>&1
    # A desktop for the session, on the null display driver. Without one, the first window of
    # every process (the COM apartment window of each engine's worker thread) waits about 10 s
    # for a desktop that cannot start, and so does the process's exit.
    "$here/cmake/wine-run.sh" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
      </dev/null >/dev/null 2>&1
    setsid "$here/cmake/wine-run.sh" explorer /desktop </dev/null >/dev/null 2>&1 &
    ;;
  stop)
    "$server" -k </dev/null >/dev/null 2>&1 || true
    ;;
  hangs)
    count=0
    [ -f "$hang_log" ] && count=$(wc -l <"$hang_log")
    echo "wine: $count test program(s) passed every test, hung at exit and were killed (counted as passed)"
    [ "$count" -gt 0 ] && sed 's/^/  /' "$hang_log"
    ;;
  *)
    echo "usage: $0 start|stop|hangs" >&2
    exit 2
    ;;
esac
exit 0
