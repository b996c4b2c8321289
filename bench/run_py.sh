#!/usr/bin/env bash
# Runs DIR/run.py against the running ombrino: the release build (build-rel) when there is
# one, else the sanitizer test build (figures then say so); OMBRINO_BIN overrides the choice.
#   bench/run_py.sh DIR
set -euo pipefail
dir="$(cd "$1" && pwd)"
top="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${OMBRINO_BIN:-}" ]; then
  if [ -x "$top/build-rel/bin/ombrino" ]; then OMBRINO_BIN="$top/build-rel/bin/ombrino"
  else OMBRINO_BIN="$top/build-test/bin/ombrino"; echo "note: sanitizer build $OMBRINO_BIN" >&2; fi
fi
export OMBRINO_BIN PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 "$dir/run.py"
