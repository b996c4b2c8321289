#!/usr/bin/env bash
# Builds the release tree, starts ombrino on free loopback ports with a temporary
# configuration folder, publishes a camera-like 0.6 Mbit/s stream with ffmpeg over RTMP
# (libx264, key frame every 2 s, B-frames, AAC 48 kHz, -re) and runs the load tool against
# it for each player kind; prints the figures. Settings (environment):
#   KINDS="flv wsflv ts rtmp rtsp rtspudp"  PLAYERS=1000  RTMP_PLAYERS=100  SECONDS=30  THREADS=4
#   BITRATE=600k  MERGE_WRITE_SIZE=0  INPUT=rtsp (publish over RTSP)  PREENCODE=1 (encode 60 s once, publish it with -c copy in a loop)
#   SOURCES=N (players connect from 127.0.0.1 to 127.0.0.N: the server caps connections per peer)
#   PERF=1 (perf record -g of the server during the first kind)
#   PERF_OUT=file (where the perf report goes)  PPROF=1 (the server's own CPU and heap profiles
#   from /debug/pprof during the first kind, read with google-pprof)  PROFILE_DIR=dir (keeps
#   those profiles there)  BUILD=build-rel  NO_BUILD=1
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build="${BUILD:-$top/build-rel}"
if [ -z "${NO_BUILD:-}" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"${JOBS:-3}" --target ombrino players_load
fi
# Every player holds a descriptor in the server and one in the tool.
ulimit -n "$(ulimit -Hn)"
export OMBRINO_BIN="$build/bin/ombrino" PLAYERS_LOAD="$build/bench/players_load" PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 "$here/run.py"
