#!/usr/bin/env bash
# The cascade to superior platforms against the running ombrino (catalog push of 10,000 shared
# channels, 100 superiors kept alive, relay of one stream to a superior): the release build
# (build/bin/ombrino) unless OMBRINO_BIN names another. Settings: see run.py.
top="$(cd "$(dirname "$0")/../.." && pwd)"
export OMBRINO_BIN="${OMBRINO_BIN:-$top/build/bin/ombrino}"
exec bash "$top/bench/run_py.sh" "$(dirname "$0")"
