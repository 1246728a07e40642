#!/usr/bin/env bash
# Builds the tool and colourises the example pair; the results go to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
mkdir -p out
cd out
../build/marrowlight ../examples/cat_x4_low.bmp ../examples/cat_x4_high.bmp "$@"
echo "Wrote out/mask.bmp, out/gray.bmp and out/Result.bmp"
