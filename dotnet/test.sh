#!/bin/sh
# Builds the C# binding and runs its NUnit tests and the example session under Mono, end to end
# over 127.0.0.1 against the native library in LIBDIR (default build/linux).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build/dotnet}
libdir=${2:-$root/build/linux}
"$here/build.sh" "$out"
[ -f "$libdir/libkvlink.so.0" ] || { echo "test.sh: no $libdir/libkvlink.so.0" >&2; exit 1; }
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export KVLINK_LIBRARY_DIR="$libdir" KVLINK_SOURCE_DIR="$root"
# The whole run is bounded: a read left waiting in the library would keep Mono from exiting.
rm -f "$out/TestResult.xml"
status=0
timeout 300 nunit-console -nologo -noshadow -labels -xml="$out/TestResult.xml" \
  "$out/Kvlink.Tests.dll" || status=$?
# One closing line in the common form, from NUnit's own counts.
summary=$(sed -n 's/.*<test-results [^>]*total="\([0-9]*\)" errors="\([0-9]*\)" failures="\([0-9]*\)".*/\1 \2 \3/p' \
  "$out/TestResult.xml" 2>/dev/null | head -n 1)
if [ -n "$summary" ]; then
  set -- $summary
  echo "test-dotnet: $(($1 - $2 - $3)) passed, $(($2 + $3)) failed"
fi
[ "$status" -eq 0 ] || exit "$status"
[ -n "$summary" ] && [ "$1" -gt 0 ] || { echo "test-dotnet: NUnit ran no test" >&2; exit 1; }
timeout 60 mono "$out/KvlinkSession.exe"
