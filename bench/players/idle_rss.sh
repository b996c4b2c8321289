#!/usr/bin/env bash
# The resident memory of an idle ombrino with its shipped configuration: the executable and its
# configs/ folder copied to a temporary folder, started inside a network namespace of its own
# (so the shipped ports meet nothing else; needs root), measured after IDLE_WAIT seconds, then
# stopped. Prints VmRSS, the thread count, anonymous and file-backed shares and the largest
# mappings.  Usage: bench/players/idle_rss.sh BUILD/bin   (IDLE_WAIT=25)
set -euo pipefail
bindir=$1
ns="ombrino-idle-$$"
dir=$(mktemp -d /tmp/ombrino-idle-XXXXXX)
cp "$bindir/ombrino" "$dir/" && cp -r "$bindir/configs" "$dir/"
ip netns add "$ns"
trap 'kill "$pid" 2>/dev/null || true; sleep 1; kill -9 "$pid" 2>/dev/null || true; ip netns del "$ns"; rm -rf "$dir"' EXIT
ip netns exec "$ns" ip link set lo up
(cd "$dir" && exec ip netns exec "$ns" env OMBRINO_DISCOVERY=false ./ombrino >"$dir/out.log" 2>&1) &
sleep "${IDLE_WAIT:-25}"
pid=""
for p in $(pgrep -x ombrino); do
  if [ "$(readlink "/proc/$p/cwd")" = "$dir" ]; then pid=$p; fi
done
[ -n "$pid" ] || { echo "ombrino did not stay up:"; tail -20 "$dir/out.log"; exit 1; }
echo "$(grep VmRSS "/proc/$pid/status"), threads $(ls "/proc/$pid/task" | wc -l)"
grep -E "^(Anonymous|Pss_File)" "/proc/$pid/smaps_rollup"
awk '/^[0-9a-f]+-[0-9a-f]+ /{m=$2" "($6==""?"[anon]":$6)} /^Rss:/{if($2>500) print $2" kB", m}' "/proc/$pid/smaps" | sort -rn | head -8
