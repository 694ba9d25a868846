#!/bin/sh
# A C# program built against the unpacked NuGet package alone, not the tree: its files are where
# .NET looks for them, none of those that land in a Windows program's folder differ only by case,
# and the example session (typed and plain round trips over 127.0.0.1) runs under Mono from a
# folder holding what the package's build/Kvlink.targets copies there, with nothing set.
# Usage: test-package.sh NUPKG WORK
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: test-package.sh NUPKG WORK" >&2; exit 2; }
nupkg=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$2
rm -rf "$work"
mkdir -p "$work/package" "$work/app"
(cd "$work/package" && cmake -E tar xf "$nupkg")
for file in lib/net451/Kvlink.Net.dll runtimes/win-x64/native/kvlink.dll \
            runtimes/linux-x64/native/libkvlink.so build/Kvlink.targets Kvlink.nuspec; do
  [ -f "$work/package/$file" ] || { echo "test-package: $file is not in $nupkg" >&2; exit 1; }
done
file -b "$work/package/runtimes/win-x64/native/kvlink.dll" | grep -q 'PE32+ .*x86-64' ||
  { echo "test-package: runtimes/win-x64/native/kvlink.dll is no 64-bit Windows DLL" >&2; exit 1; }
file -b "$work/package/runtimes/linux-x64/native/libkvlink.so" | grep -q 'ELF 64-bit .*x86-64' ||
  { echo "test-package: runtimes/linux-x64/native/libkvlink.so is no 64-bit ELF" >&2; exit 1; }
# Windows' file systems ignore case: the assembly and kvlink.dll must not take one name there.
clash=$(ls "$work/package/lib/net451" "$work/package/runtimes/win-x64/native" | grep -v ':$' |
  grep -v '^$' | tr 'A-Z' 'a-z' | sort | uniq -d)
[ -z "$clash" ] || { echo "test-package: on Windows these share a name: $clash" >&2; exit 1; }
cp "$work/package/lib/net451/Kvlink.Net.dll" \
  "$work/package/runtimes/linux-x64/native/libkvlink.so" "$work/app/"
mcs -nologo -langversion:7.2 -warnaserror+ -r:"$work/app/Kvlink.Net.dll" \
  -out:"$work/app/Session.exe" "$here/examples/Session.cs"
# A folder of its own as the working one, so that nothing of the tree is found by accident.
(cd "$work/app" && env -u LD_LIBRARY_PATH -u KVLINK_LIBRARY_DIR timeout 60 mono Session.exe)
echo "test-dotnet: the program built against $(basename "$nupkg") ran its round trips"
