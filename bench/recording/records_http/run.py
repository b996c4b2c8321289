"""Day listing of the running ombrino's record route (GET /api/records of the stream server):
a channel with a full day of 21,600 segments (4 s each) under the storage folder ./r, listed
  - N times as it stands (cached day folder);
  - N times right after the recorder moved a new segment in: ffmpeg publishes the channel's
    stream over RTMP, the stream server records it in 1 s segments (recording switched on by
    its POST /api/records/notify), and each request goes out as soon as the day folder's mtime
    moves;
  - N times with a file copied in before each request, which the index is not told of (the
    folder walked again).
Prints median and p95 request times and the reply size; PERF_OUT=file records perf of the
server over the "new segment" requests (PERF_ARGS, default -g). Everything it starts, it stops.

  bench/run_py.sh bench/recording/records_http      (environment: N=50)"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import rec_bench as rb  # noqa: E402
import conftest as e2e  # noqa: E402
from devices_support import PUSH_ARGS  # noqa: E402
from test_stream_server import StreamServer  # noqa: E402

SEGMENTS = 21600


def next_change(path, mtime, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        m = os.stat(path).st_mtime_ns
        if m != mtime:
            return m
        time.sleep(0.002)
    raise AssertionError(f"{path} unchanged for {timeout}s")


def main():
    n = int(os.environ.get("N", "50"))
    root = tempfile.mkdtemp(prefix="rec_http_bench_")
    o = e2e.Ombrino(root)
    srv = StreamServer(o)
    pub = None
    try:
        t0 = rb.day_start_ms()
        day = os.path.join(root, "r", "d1", "c1", rb.day_name(t0))
        rb.fill_day(day, t0, SEGMENTS)
        rb.write_storage(o.configs, FragmentDurationS=1, Format="mp4")
        srv.start()
        api = f"http://127.0.0.1:{srv.http_port}/api"
        url = f"{api}/records?stream_name=d1_c1&start_ms={t0}&end_ms={t0 + 86399999}&url=http://127.0.0.1:{srv.http_port}"
        ms, body = rb.timed(url)  # first walk
        print(f"first request {ms:.1f} ms, reply {len(body)} bytes, items {body.count(b'.mp4')}")
        cached = [rb.timed(url)[0] for _ in range(n)]

        pub = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *[("25" if a == "50" else a) for a in PUSH_ARGS],
                                srv.rtmp("d1_c1")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        note = json.dumps({"stream_name": "d1_c1", "record_plan_enabled": True}).encode()
        mtime = os.stat(day).st_mtime_ns
        deadline = time.monotonic() + 30
        while os.stat(day).st_mtime_ns == mtime:
            assert time.monotonic() < deadline, "no recording within 30 s"
            req = urllib.request.Request(f"{api}/records/notify", data=note, method="POST",
                                         headers={"Content-Type": "application/json"})
            try:
                urllib.request.urlopen(req, timeout=10).read()
            except OSError:
                pass
            time.sleep(0.5)
        told = []
        with rb.Perf(o.proc.pid):
            mtime = os.stat(day).st_mtime_ns
            for _ in range(n):
                mtime = next_change(day, mtime)
                told.append(rb.timed(url)[0])
        pub.terminate()
        pub.wait(timeout=20)
        time.sleep(2)
        recorded = rb.timed(url)[1].count(b".mp4") - SEGMENTS

        copied = []
        for i in range(n):
            open(os.path.join(day, f"{t0 + 86390000 + i}-1.mp4"), "wb").close()
            copied.append(rb.timed(url)[0])
        items = rb.timed(url)[1].count(b".mp4")
        print(rb.figures("cached day folder", cached))
        print(rb.figures("right after the recorder's new segment", told))
        print(rb.figures("after a file copied in", copied))
        print(f"recorded segments listed {recorded}; items at the end {items} (expected {SEGMENTS + recorded + n})")
    finally:
        if pub and pub.poll() is None:
            pub.kill()
            pub.wait()
        srv.close()
        o.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
