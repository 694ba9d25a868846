#!/bin/sh
# Builds Kvlink.dll (with Kvlink.dll.config), the example program and the tests with Mono's mcs
# into OUT (default build/dotnet). C# 7.2, warnings as errors. With --library: Kvlink.dll and its
# config only, which a host needs and which needs no NUnit.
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
$mcs -target:library -unsafe -platform:anycpu -out:"$out/Kvlink.dll" -r:System.dll \
  "$here"/src/*.cs "$out/Version.cs"
cp "$here/Kvlink.dll.config" "$out/Kvlink.dll.config"
[ "$library_only" = false ] || exit 0
$mcs -target:exe -out:"$out/KvlinkSession.exe" -r:"$out/Kvlink.dll" "$here/examples/Session.cs"
$mcs -target:exe -out:"$out/KvlinkProbe.exe" -r:"$out/Kvlink.dll" "$here/tests/Probe.cs"
$mcs -target:library -out:"$out/Kvlink.Tests.dll" -r:"$out/Kvlink.dll" -r:System.dll \
  -pkg:nunit $(ls "$here"/tests/*.cs | grep -v '/Probe\.cs$')
