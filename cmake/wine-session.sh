#!/bin/sh
# start: makes the build tree's Wine prefix if needed and keeps its wineserver running, with
# every background Wine process detached from our output (ctest waits on inherited pipes).
# stop: ends that wineserver, and any process of the prefix that outlived it.
# alive: succeeds while that wineserver runs (a crashed one leaves its processes waiting forever).
# hangs: prints how many programs cmake/wine-run.sh excused for hanging at exit, and which.
. "$(dirname "$0")/wine-env.sh"

# The wineserver of the prefix, found by the folder it works in (named after the prefix's device
# and inode), so that another tree's session is never taken for this one.
session_server() {
  [ -d "$WINEPREFIX" ] || return 1
  name=$(printf 'server-%s-%x' "$(stat -c %D "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
  for pid in $(pgrep -x wineserver64; pgrep -x wineserver); do
    case "$(readlink "/proc/$pid/cwd" 2>/dev/null)" in
      */"$name") echo "$pid"; return 0 ;;
    esac
  done
  return 1
}

wine_program=$(readlink -f "$wine")

# Wine's own processes started with this prefix, which a server that crashed can no longer end.
prefix_processes() {
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}; pid=${pid%/exe}
    case "$(readlink "$exe" 2>/dev/null)" in
      "$wine_program" | "$wine_program"-preloader) ;;
      *) continue ;;
    esac
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
      echo "$pid"
  done
}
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
    leftovers=$(prefix_processes)
    [ -n "$leftovers" ] && kill -KILL $leftovers 2>/dev/null
    ;;
  alive)
    session_server >/dev/null || exit 1
    ;;
  hangs)
    count=0
    [ -f "$hang_log" ] && count=$(wc -l <"$hang_log")
    echo "wine: $count test program(s) passed every test, hung at exit and were killed (counted as passed)"
    [ "$count" -gt 0 ] && sed 's/^/  /' "$hang_log"
    ;;
  *)
    echo "usage: $0 start|stop|alive|hangs" >&2
    exit 2
    ;;
esac
exit 0
