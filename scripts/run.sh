#!/usr/bin/env bash
# Sets up, builds the release tree and starts the server on its embedded defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target ombrino
exec build/bin/ombrino "$@"
