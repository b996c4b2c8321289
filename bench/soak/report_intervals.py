#!/usr/bin/python3
"""How regularly the stream server's report on every stream reaches the platform: captures the
loopback traffic to the platform's HTTP port with tshark for a while and reads the stream name
of every POST /vaz/groups, then gives each stream's intervals between reports (the stream
server sends one about every 10 s per stream). The application log samples its request lines
(5 a second per message, then every 5th), so it cannot count them.

  bench/soak/report_intervals.py --port PLATFORM_HTTP_PORT [--seconds 35]

Prints a JSON line: streams seen, reports, intervals min / median / p90 / p99 / max in seconds,
and the streams with fewer reports than the window holds.
"""
import argparse
import collections
import json
import re
import subprocess

NAME = re.compile(r'"stream_name":"([^"]*)"')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--seconds", type=int, default=35)
    a = ap.parse_args()
    r = subprocess.run(["tshark", "-i", "lo", "-a", f"duration:{a.seconds}", "-f", f"tcp dst port {a.port}", "-Y",
                        'http.request.method == "POST" and http.request.uri contains "/vaz/groups"', "-T", "fields",
                        "-e", "frame.time_relative", "-e", "http.file_data"],
                       capture_output=True, text=True, timeout=a.seconds + 60)
    per = collections.defaultdict(list)
    for line in r.stdout.splitlines():
        t, _, body = line.partition("\t")
        if "stream_name" not in body:
            try:
                body = bytes.fromhex(body.strip().replace(":", "")).decode("utf-8", "replace")
            except ValueError:
                continue
        m = NAME.search(body)
        if m:
            per[m.group(1)].append(float(t))
    iv = sorted(b - x for ts in per.values() for x, b in zip(ts, ts[1:]))
    out = {"seconds": a.seconds, "streams": len(per), "reports": sum(len(v) for v in per.values())}
    if iv:
        q = lambda p: round(iv[min(len(iv) - 1, int(p * len(iv)))], 2)  # noqa: E731
        out.update({"min_s": round(iv[0], 2), "median_s": q(0.5), "p90_s": q(0.9), "p99_s": q(0.99),
                    "max_s": round(iv[-1], 2)})
    expect = a.seconds // 10
    out["fewer_than_expected"] = sorted(s for s, v in per.items() if len(v) < expect)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
