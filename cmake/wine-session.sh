#!/bin/sh
# start: makes the build tree's Wine prefix if needed and keeps its wineserver running, with
# every background Wine process detached from our output (ctest waits on inherited pipes).
# stop: ends that wineserver.
# hangs: prints how many programs cmake/wine-run.sh excused for hanging at exit, and which.
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${KVLINK_WINEPREFIX:-$here/build/windows/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
server=/usr/lib/wine/wineserver
[ -x "$server" ] || server=$(command -v wineserver)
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
    log="${KVLINK_WINE_EXIT_HANG_LOG:-$here/build/windows/wine-exit-hangs.log}"
    count=0
    [ -f "$log" ] && count=$(wc -l <"$log")
    echo "wine: $count test program(s) passed every test, hung at exit and were killed (counted as passed)"
    [ "$count" -gt 0 ] && sed 's/^/  /' "$log"
    ;;
  *)
    echo "usage: $0 start|stop|hangs" >&2
    exit 2
    ;;
esac
exit 0
