#!/usr/bin/env bash
# Sets up, builds the sanitizer test tree and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs="${JOBS:-$(nproc)}"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRINO_SANITIZE=ON >/dev/null
cmake --build build-test -j "$jobs"
cd build-test
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# A test that fails is run once more (its first output still shows): end-to-end tests with real
# peers (ffmpeg, aiortc, Chromium) can miss a deadline when the machine is loaded. Every test
# that passed only on its retry is named at the end, so none passes unseen.
status=0
ctest --output-on-failure --repeat until-pass:2 -j "$jobs" -LE matrix "$@" 2>&1 | tee -a "$log" \
  || status=$?
# The input x output matrix (label "matrix", tests/e2e/matrix/README.md): each entry starts a
# server and some 20 players at once for about a minute, so few run side by side (about 4 min
# on 8 cores, 6 on 2). MATRIX_JOBS sets how many.
if [ "$status" -eq 0 ]; then
  matrix_jobs="${MATRIX_JOBS:-$(( jobs / 2 > 4 ? 4 : (jobs / 2 < 2 ? 2 : jobs / 2) ))}"
  ctest --output-on-failure --repeat until-pass:2 -j "$matrix_jobs" -L matrix "$@" 2>&1 \
    | tee -a "$log" || status=$?
fi
python3 - "$log" <<'PY'
import re, sys
failed, passed = set(), set()
for line in open(sys.argv[1], errors="replace"):
    m = re.search(r"Test\s+#\d+: (\S+) \.+\s*(\*\*\*\S+|Passed)", line)
    if m:
        (passed if m.group(2) == "Passed" else failed).add(m.group(1))
retried = sorted(failed & passed)
if retried:
    print(f"\n{len(retried)} test(s) passed only on their retry:")
    for name in retried:
        print(f"  {name}")
else:
    print("\nNo test needed its retry.")
PY
exit "$status"
