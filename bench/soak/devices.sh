#!/usr/bin/env bash
# 10,000 GB28181 devices against the release ombrino on SQLite, then on PostgreSQL, with the
# sampler running. Settings: see run.py (DEVICES, HOLD, ENGINES, OUT, ...).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
export OMBRINO_BIN="${OMBRINO_BIN:-$top/build/bin/ombrino}" PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 "$top/bench/soak/run.py"
