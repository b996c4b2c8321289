#!/usr/bin/env bash
# Sets up, builds the sanitizer test tree and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs="${JOBS:-$(nproc)}"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRINO_SANITIZE=ON >/dev/null
cmake --build build-test -j "$jobs"
cd build-test
ctest --output-on-failure -j "$jobs" "$@"
