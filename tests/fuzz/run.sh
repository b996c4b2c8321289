#!/usr/bin/env bash
# Builds every libFuzzer target under tests/fuzz (clang-14, -fsanitize=fuzzer,address) and runs
# each for SECONDS (default 60). A target lists the sources it needs on a "// fuzz-sources:"
# line, any system libraries on a "// fuzz-libs:" line and, where its inputs may be longer than
# libFuzzer's default, their longest size on a "// fuzz-max-len:" line. New crash inputs land
# in tests/fuzz/corpus/<target>/, which CTest replays.
#   tests/fuzz/run.sh 600              all targets, 10 minutes each
#   FUZZ_ONLY=ps_demuxer_fuzz tests/fuzz/run.sh 60
set -uo pipefail
secs="${1:-60}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${FUZZ_OUT:-$root/build-fuzz}"
jobs="${FUZZ_JOBS:-1}"
mkdir -p "$out"
status=0
for src in "$root"/tests/fuzz/*_fuzz.cc; do
  name="$(basename "$src" .cc)"
  if [ -n "${FUZZ_ONLY:-}" ] && [ "$name" != "$FUZZ_ONLY" ]; then continue; fi
  sources=()
  for s in $(sed -n 's|^// fuzz-sources:||p' "$src"); do sources+=("$root/$s"); done
  # system libraries the sources need, e.g. "// fuzz-libs: -lcrypto"
  libs=($(sed -n 's|^// fuzz-libs:||p' "$src"))
  maxlen=($(sed -n 's|^// fuzz-max-len:[ ]*\([0-9]*\).*|-max_len=\1|p' "$src"))
  echo "== $name: building"
  # clang_compat.h stands in for the parts of libstdc++ 12 that clang 14 cannot compile.
  if ! clang++-14 -std=c++2b -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address \
      -DFMT_HEADER_ONLY -include "$root/tests/fuzz/clang_compat.h" \
      -I"$root" "$src" "${sources[@]}" "${libs[@]}" -o "$out/$name"; then
    echo "== $name: build failed"; status=1; continue
  fi
  work="$out/corpus/$name"
  kept="$root/tests/fuzz/corpus/$name"
  mkdir -p "$work" "$kept"
  echo "== $name: fuzzing for ${secs}s"
  par=()
  if [ "$jobs" -gt 1 ]; then par=(-jobs="$jobs" -workers="$jobs"); fi
  if ! "$out/$name" -max_total_time="$secs" "${par[@]}" "${maxlen[@]}" -print_final_stats=1 -rss_limit_mb=2048 \
      -artifact_prefix="$kept/" "$work" "$kept"; then
    echo "== $name: found a failure (input kept under $kept)"; status=1
  fi
done
exit $status
