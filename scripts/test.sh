#!/usr/bin/env bash
# Sets up, builds the sanitizer test tree and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs="${JOBS:-$(nproc)}"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRINO_SANITIZE=ON >/dev/null
cmake --build build-test -j "$jobs"
cd build-test
# A test that fails is run once more (its first output still shows): end-to-end tests with real
# peers (ffmpeg, aiortc, Chromium) can miss a deadline when the machine is loaded.
ctest --output-on-failure --repeat until-pass:2 -j "$jobs" -LE matrix "$@"
# The input x output matrix (label "matrix", tests/e2e/matrix/README.md): each entry starts a
# server and some 20 players at once for about a minute, so few run side by side (about 4 min
# on 8 cores, 6 on 2). MATRIX_JOBS sets how many.
matrix_jobs="${MATRIX_JOBS:-$(( jobs / 2 > 4 ? 4 : (jobs / 2 < 2 ? 2 : jobs / 2) ))}"
ctest --output-on-failure --repeat until-pass:2 -j "$matrix_jobs" -L matrix "$@"
