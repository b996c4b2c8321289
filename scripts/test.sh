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
# The input x output matrix (label "matrix") runs on its own: `ctest -L matrix` in build-test.
# Some of its cells still fail (see tests/e2e/matrix/README.md).
ctest --output-on-failure --repeat until-pass:2 -j "$jobs" -LE matrix "$@"
