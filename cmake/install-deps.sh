#!/bin/sh
# Installs the Debian packages named as arguments that are not installed yet.
# --no-recommends first: without the packages they recommend (a lighter first run).
recommends=""
if [ "$1" = "--no-recommends" ]; then
  recommends="--no-install-recommends"
  shift
fi
missing=""
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $package"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" = 0 ]; then
  run=""
elif command -v sudo >/dev/null 2>&1; then
  run="sudo"
else
  echo "error: these Debian packages are missing and neither root nor sudo is available:$missing" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
$run apt-get update -q && $run apt-get install -y -q $recommends $missing && exit 0
echo "error: could not install:$missing" >&2
exit 1
