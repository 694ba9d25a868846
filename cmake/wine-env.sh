# Sourced by cmake/wine-run.sh and cmake/wine-session.sh, so that both see the same Wine: the
# build tree's prefix (KVLINK_WINEPREFIX overrides it), no debug output, no Mono or Gecko
# prompts, the launcher and server programs, and where hangs at exit are logged.
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${KVLINK_WINEPREFIX:-$here/build/windows/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
server=/usr/lib/wine/wineserver
[ -x "$server" ] || server=$(command -v wineserver)
hang_log="${KVLINK_WINE_EXIT_HANG_LOG:-$here/build/windows/wine-exit-hangs.log}"
