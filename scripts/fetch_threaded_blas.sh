#!/usr/bin/env bash
# Unpacks Debian's threaded OpenBLAS and BLIS builds into DIR/<package>/ (default
# build/threaded-blas) for the test that runs the tool on them through LD_LIBRARY_PATH. The
# packages are downloaded with apt-get and unpacked with dpkg -x: nothing is installed, and the
# machine's choice of BLAS stays as it is. Where a download fails, the package lists are updated
# once and it is tried again. A package that cannot be had is left out, and the test says so and
# skips. A package that another build folder of the checkout holds is copied from there.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-build/threaded-blas}"
mkdir -p "$dir"
cd "$dir" || exit 0
here="$(pwd)"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
updated=""
download() {
  apt-get download -qq "$1" >/dev/null 2>&1 && return 0
  [ -n "$updated" ] && return 1
  updated=yes
  $sudo apt-get update -qq >/dev/null 2>&1 && apt-get download -qq "$1" >/dev/null 2>&1
}

# A package that another build folder of the checkout holds already is copied from there.
unpacked_elsewhere() {
  local copy
  for copy in "$root"/build*/threaded-blas/"$1"; do
    if [ -d "$copy/usr" ] && [ "$copy" != "$here/$1" ]; then
      cp -a "$copy" "$1.tmp" && return 0
    fi
  done
  return 1
}

for package in libopenblas0-pthread libopenblas0-openmp libblis4-pthread libblis4-openmp; do
  [ -d "$package/usr" ] && continue
  rm -rf "$package"_*.deb "$package.tmp"
  if unpacked_elsewhere "$package" ||
      { download "$package" && dpkg -x "$package"_*.deb "$package.tmp"; }; then
    mv "$package.tmp" "$package"
  else
    rm -rf "$package.tmp"
    echo "fetch_threaded_blas: $package could not be downloaded; its test will be skipped" >&2
  fi
  rm -f "$package"_*.deb
done
exit 0
