#!/bin/sh
# Starts s3rver (tests/s3/node_modules) or moto_server on a free loopback port, makes a
# bucket, runs the upload benchmark against it and stops the server.
#   bench/recording/s3_upload.sh [moto|s3rver] [benchmark args...]
set -e
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${BENCH_BIN:-$here/build/bench}/record_s3_upload_bench
kind=${1:-s3rver}
[ $# -gt 0 ] && shift
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
data=$(mktemp -d)
if [ "$kind" = moto ]; then
  INITIAL_NO_AUTH_ACTION_COUNT=3 moto_server -H 127.0.0.1 -p "$port" >/dev/null 2>&1 &
else
  "$here/tests/s3/node_modules/.bin/s3rver" --address 127.0.0.1 --port "$port" --directory "$data" --silent &
fi
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$data"' EXIT
for i in $(seq 100); do /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1',$port))" 2>/dev/null && break; sleep 0.1; done
set -- $(/usr/bin/python3 "$here/tests/s3/s3_helper.py" setup "$kind" "http://127.0.0.1:$port" bench) "$@"
key=$1; secret=$2; shift 2
REC_BENCH_S3_ENDPOINT="http://127.0.0.1:$port" REC_BENCH_S3_KEY=$key REC_BENCH_S3_SECRET=$secret \
  REC_BENCH_S3_BUCKET=bench "$bin" "$@"
