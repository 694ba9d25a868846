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
timeout 300 nunit-console -nologo -noshadow -labels -xml="$out/TestResult.xml" \
  "$out/Kvlink.Tests.dll"
timeout 60 mono "$out/KvlinkSession.exe"
