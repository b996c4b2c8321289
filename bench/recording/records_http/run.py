"""Day listing of the running ombrino's record route (GET /api/records of the stream server):
a channel with a full day of 21,600 segments (4 s each) under the shipped storage folder ./r,
listed N times as it stands (cached day folder) and N times with a new segment added before
each request (the folder walked again). Prints median and p95 request times, and the reply
size. Everything it starts, it stops.

  bench/run_py.sh bench/recording/records_http      (environment: N=50)"""
import os
import shutil
import statistics
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402
from test_stream_server import StreamServer  # noqa: E402

SEGMENTS = 21600


def day_start_ms():
    t = time.localtime()
    return int(time.mktime((t.tm_year, t.tm_mon, t.tm_mday, 0, 0, 0, 0, 0, -1))) * 1000


def timed(url):
    t = time.perf_counter()
    with urllib.request.urlopen(url, timeout=30) as r:
        body = r.read()
    return (time.perf_counter() - t) * 1000, body


def main():
    n = int(os.environ.get("N", "50"))
    root = tempfile.mkdtemp(prefix="rec_http_bench_")
    o = e2e.Ombrino(root)
    srv = StreamServer(o)
    try:
        t0 = day_start_ms()
        day = os.path.join(root, "r", "d1", "c1", time.strftime("%Y%m%d", time.localtime(t0 / 1000)))
        os.makedirs(day)
        for i in range(SEGMENTS):
            open(os.path.join(day, f"{t0 + i * 4000}-4000.mp4"), "wb").close()
        old = time.time() - 60
        os.utime(day, (old, old))
        srv.start()
        url = (f"http://127.0.0.1:{srv.http_port}/api/records?stream_name=d1_c1&start_ms={t0}"
               f"&end_ms={t0 + 86399999}&url=http://127.0.0.1:{srv.http_port}")
        ms, body = timed(url)  # first walk
        print(f"first request {ms:.1f} ms, reply {len(body)} bytes, items {body.count(b'.mp4')}")
        cached = [timed(url)[0] for _ in range(n)]
        fresh = []
        for i in range(n):
            open(os.path.join(day, f"{t0 + 86000000 + i}-1.mp4"), "wb").close()
            fresh.append(timed(url)[0])
        for name, xs in (("cached day folder", cached), ("after a new segment", fresh)):
            xs.sort()
            print(f"{name}: median {statistics.median(xs):.1f} ms, p95 {xs[int(len(xs) * 0.95) - 1]:.1f} ms, n={n}")
    finally:
        srv.close()
        o.close() if hasattr(o, "close") else None
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
