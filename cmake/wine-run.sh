#!/bin/sh
# Runs a Windows program under Wine with a prefix that lives in the build tree.
# KVLINK_WINEPREFIX overrides the prefix; otherwise it is build/windows/wineprefix.
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${KVLINK_WINEPREFIX:-$here/build/windows/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
exec "$wine" "$@"
