#!/bin/bash
# Loads the JSON route of http_route_bench with wrk on the loopback.
#   bench/http/run.sh <build dir> [handler_threads] [wrk args...]
set -euo pipefail
bin="$1/bench/http_route_bench"
threads="${2:-8}"
shift $(( $# >= 2 ? 2 : 1 ))
coproc SRV { exec "$bin" "$threads"; }
read -r port <&"${SRV[0]}"
args=("$@")
[ ${#args[@]} -eq 0 ] && args=(-t2 -c64 -d10s)
wrk "${args[@]}" "http://127.0.0.1:${port}/api/channels?page=1&size=20&name=cam" || true
exec {SRV[1]}>&-
wait "$SRV_PID"
