#!/bin/sh
# Packs Kvlink.<version>.nupkg into OUT with Debian's nuget: the assembly built by build.sh, the
# Windows kvlink.dll from WINDOWS_BUILD and the Linux library from LINUX_BUILD, each stripped as
# the zip and the .deb ship them.
# Usage: pack.sh OUT LINUX_BUILD WINDOWS_BUILD
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
[ $# -eq 3 ] || { echo "usage: pack.sh OUT LINUX_BUILD WINDOWS_BUILD" >&2; exit 2; }
out=$1
linux=$2
windows=$3
version=$(sed -n 's/^project(kvlink VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
stage="$out/nuget-stage"
rm -rf "$stage"
mkdir -p "$stage/lib/net451" "$stage/runtimes/win-x64/native" \
  "$stage/runtimes/linux-x64/native" "$stage/build"
"$here/build.sh" --library "$stage/assembly"
cp "$stage/assembly/Kvlink.Net.dll" "$stage/lib/net451/"
cmake --install "$linux" --component runtime --prefix "$stage/linux" --strip >/dev/null
cmake --install "$windows" --component runtime --prefix "$stage/windows" --strip >/dev/null
cp -L "$stage/linux/lib/libkvlink.so.0" "$stage/runtimes/linux-x64/native/libkvlink.so"
cp "$stage/windows/bin/kvlink.dll" "$stage/runtimes/win-x64/native/kvlink.dll"
cp "$here/Kvlink.targets" "$stage/build/"
cp "$root/LICENSE" "$stage/LICENSE.txt"
cp "$here/Kvlink.nuspec" "$stage/"
# nuget keeps its caches and settings under HOME: one of the build's own.
mkdir -p "$stage/home"
rm -f "$out/Kvlink.$version.nupkg"
(cd "$stage" && HOME="$stage/home" nuget pack Kvlink.nuspec -Properties "version=$version" \
  -OutputDirectory "$out" -NoPackageAnalysis -NonInteractive -Verbosity quiet)
[ -f "$out/Kvlink.$version.nupkg" ] ||
  { echo "pack.sh: nuget wrote no Kvlink.$version.nupkg" >&2; exit 1; }
echo "nuget: $out/Kvlink.$version.nupkg"
