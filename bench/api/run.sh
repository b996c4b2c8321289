#!/usr/bin/env bash
# The HTTP API against the running ombrino: the release build (build-rel) when there is one,
# else the sanitizer test build (figures then say so). Settings: see run.py; OMBRINO_BIN
# overrides the choice.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
if [ -z "${OMBRINO_BIN:-}" ]; then
  if [ -x "$top/build-rel/bin/ombrino" ]; then OMBRINO_BIN="$top/build-rel/bin/ombrino"
  else OMBRINO_BIN="$top/build-test/bin/ombrino"; echo "note: sanitizer build $OMBRINO_BIN" >&2; fi
fi
export OMBRINO_BIN PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 "$here/run.py"
