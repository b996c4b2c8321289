#!/bin/bash
# Loads live HLS segments and playlists of hls_segment_server with wrk, once per segment
# layer, and prints one table: requests/s, transfer/s and the server's CPU per request.
#   bench/segserve/run_wrk.sh <build dir> [wrk args...]     (default wrk args: -t2 -c64 -d10s)
set -euo pipefail
bin="$1/bench/hls_segment_server"
shift
args=("$@")
[ ${#args[@]} -eq 0 ] && args=(-t2 -c64 -d10s)
tick=$(getconf CLK_TCK)

# utime + stime of the process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

printf '| layer | request | bytes | requests/s | transfer/s | server CPU per request | load average |\n'
printf '|---|---|---|---|---|---|---|\n'
for layer in disk mmap memory; do
  coproc SRV { exec "$bin" "$layer"; }
  pid=$SRV_PID
  read -r port <&"${SRV[0]}"
  read -r ts_seg <&"${SRV[0]}"
  read -r ts_m3u8 <&"${SRV[0]}"
  read -r mp4_seg <&"${SRV[0]}"
  read -r mp4_m3u8 <&"${SRV[0]}"
  for path in "$ts_seg" "$ts_m3u8" "$mp4_seg" "$mp4_m3u8"; do
    url="http://127.0.0.1:${port}${path}"
    size=$(curl -s -o /dev/null -w '%{size_download}' "$url")
    c0=$(cpu_ticks "$pid")
    out=$(wrk "${args[@]}" "$url")
    c1=$(cpu_ticks "$pid")
    load=$(cut -d' ' -f1 /proc/loadavg)
    rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
    xfer=$(awk '/^Transfer\/sec:/ { print $2 }' <<<"$out")
    errs=$(awk '/Non-2xx|Socket errors/ { $1 = $1; printf "%s ", $0 }' <<<"$out")
    total=$(awk '/requests in/ { print $1 }' <<<"$out")
    per=$(awk -v c=$((c1 - c0)) -v t="$tick" -v n="$total" 'BEGIN { if (n > 0) printf "%.1f us", c / t * 1e6 / n; else print "-" }')
    printf '| %s | %s | %s | %s | %s | %s | %s |%s\n' "$layer" "${path##*/}" "$size" "$rps" "$xfer" "$per" "$load" \
      "${errs:+ $errs}"
  done
  exec {SRV[1]}>&-
  wait "$pid" || true
done
