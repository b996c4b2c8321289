#!/usr/bin/python3
"""How soon the platform switches a planned recording back on: for each stream, recording is
switched off at the stream server (its record switch, as an edit of the storage settings does)
and the stream server's log is read until it says the stream's "record plan on." again, which
the plan's live check (every 5 s) or the stream server's report (about every 10 s) does; the
time is the log's, from "record plan off." to "record plan on.". (The group's record flag in
/api/groups is a snapshot of the last statistics cycle, too coarse for this.) Run it against a
platform whose streams are recorded by a plan that covers now; each probe leaves a gap of that
length in the stream's recording.

  bench/soak/record_probe.py --api 127.0.0.1:PORT --log VAZLOG --streams a,b,c | @FILE  [--spacing 2] [--limit 60]

Prints one line per stream and a JSON summary (seconds: min, median, p90, max, and the streams
that did not come back within the limit).
"""
import argparse
import datetime
import json
import os
import re
import statistics
import time
import urllib.request

LINE = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d+) .*\[([^\]]+)\] \[GROUP\d+\] record plan (on|off)\.")


def call(method, url, body):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.loads(r.read().decode("utf-8", "replace") or "{}")


class Log:
    """The stream server's log from where it ends now: (time, stream, "on"|"off") as written."""

    def __init__(self, path):
        self.f = open(path, "r", errors="replace")
        self.f.seek(0, os.SEEK_END)

    def events(self):
        out = []
        for line in self.f.readlines():
            m = LINE.search(line)
            if m:
                t = datetime.datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S.%f").timestamp()
                out.append((t, m.group(2), m.group(3)))
        return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--api", required=True, help="the stream server's control API, host:port")
    ap.add_argument("--log", required=True, help="the stream server's log file (vazlogs/vaz.log)")
    ap.add_argument("--streams", required=True, help="comma-separated stream names, or @FILE with one per line")
    ap.add_argument("--spacing", type=float, default=2.0, help="seconds between two probes")
    ap.add_argument("--limit", type=float, default=60.0, help="seconds to wait for the switch back")
    a = ap.parse_args()
    if a.streams.startswith("@"):
        with open(a.streams[1:]) as f:
            streams = [x.strip().split("/")[-1] for x in f if x.strip()]
    else:
        streams = [x for x in a.streams.split(",") if x]
    log = Log(a.log)
    took, lost, skipped = [], [], []
    for s in streams:
        log.events()
        call("POST", f"http://{a.api}/api/records/notify", {"record_plan_enabled": False, "stream_name": s})
        t0, off, back = time.monotonic(), None, None
        while time.monotonic() - t0 < a.limit and back is None:
            time.sleep(0.1)
            if off is None and time.monotonic() - t0 > 2:
                break  # no "record plan off.": it was not recording
            for t, name, what in log.events():
                if name != s:
                    continue
                if what == "off" and off is None:
                    off = t
                elif what == "on" and off is not None:
                    back = t - off
        if off is None:
            skipped.append(s)
            print(f"{time.strftime('%H:%M:%S')} {s}: not recording, skipped", flush=True)
            continue
        print(f"{time.strftime('%H:%M:%S')} {s}: {'back after %.2f s' % back if back is not None else 'not back'}",
              flush=True)
        (took.append(back) if back is not None else lost.append(s))
        time.sleep(a.spacing)
    out = {"probed": len(took) + len(lost), "not_back": lost, "not_recording": skipped}
    if took:
        q = sorted(took)
        out.update({"min_s": round(q[0], 2), "median_s": round(statistics.median(q), 2),
                    "p90_s": round(q[min(len(q) - 1, int(0.9 * len(q)))], 2), "max_s": round(q[-1], 2)})
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
