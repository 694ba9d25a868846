#!/bin/sh
# Builds Kvlink.Net.dll (with Kvlink.Net.dll.config), the example program and the tests with
# Mono's mcs into OUT (default build/dotnet). C# 7.2, warnings as errors. With --library:
# Kvlink.Net.dll and its config only, which a host needs and which needs no NUnit. The assembly is
# not Kvlink.dll: on Windows that is the native kvlink.dll's name in the same folder.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
library_only=false
if [ "${1:-}" = "--library" ]; then
  library_only=true
  shift
fi
out=${1:-$root/build/dotnet}
mkdir -p "$out"
# The assembly's version is the project's, from its one place.
version=$(sed -n 's/^project(kvlink VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "build.sh: no version in CMakeLists.txt" >&2; exit 1; }
cat >"$out/Version.cs" <<END
[assembly: System.Reflection.AssemblyVersion("$version")]
[assembly: System.Reflection.AssemblyFileVersion("$version")]
[assembly: System.Reflection.AssemblyInformationalVersion("$version")]
END
mcs="mcs -langversion:7.2 -warnaserror+ -warn:4 -debug -nologo"
$mcs -target:library -unsafe -platform:anycpu -out:"$out/Kvlink.Net.dll" -r:System.dll \
  "$here"/src/*.cs "$out/Version.cs"
cp "$here/Kvlink.Net.dll.config" "$out/Kvlink.Net.dll.config"
[ "$library_only" = false ] || exit 0
$mcs -target:exe -out:"$out/KvlinkSession.exe" -r:"$out/Kvlink.Net.dll" "$here/examples/Session.cs"
$mcs -target:exe -out:"$out/KvlinkProbe.exe" -r:"$out/Kvlink.Net.dll" "$here/tests/Probe.cs"
$mcs -target:library -out:"$out/Kvlink.Tests.dll" -r:"$out/Kvlink.Net.dll" -r:System.dll \
  -pkg:nunit $(ls "$here"/tests/*.cs | grep -v '/Probe\.cs$')
