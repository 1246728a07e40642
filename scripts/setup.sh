#!/usr/bin/env bash
# Installs what the build needs on Debian 12, when it is missing: as root, or through sudo.
# Without either it names the missing packages and stops with status 1.
set -euo pipefail

# clang, its runtime libraries and llvm (the symbolizer) build and run the fuzz targets;
# libtsan2 is g++'s ThreadSanitizer runtime; setarch (util-linux) runs the sanitized programs
# where needed; a test runs the tool on the reference BLAS and LAPACK too.
packages=(g++ cmake make libgtest-dev libsuitesparse-dev libopenblas0-serial libblas3 liblapack3
          clang libclang-rt-14-dev llvm libtsan2 util-linux)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup.sh: missing packages: ${missing[*]}; install them as root with:" \
      "apt-get install ${missing[*]}" >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
