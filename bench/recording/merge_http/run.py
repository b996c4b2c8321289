"""Merged download of one hour through the running ombrino: 900 segments of 4 s at 2 Mbit/s
(one fMP4 made once with ffmpeg: testsrc2 720p25, 2 s GOP, B-frames, 44.1 kHz AAC; hard links
of it under successive names) in a pushed channel's day folder, then
POST /channels/cloud/records/download?... and GET /events?stream=... followed to its "link".
Prints the merge's time and MB/s (merged file size over the time from the POST to the last
event), when the first progress event came, and the server's VmRSS/VmHWM before, during
(largest VmRSS, sampled every 20 ms) and after. Everything it makes, it removes. REPEAT=n merges n spans (each its own file).

  bench/run_py.sh bench/recording/merge_http"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import rec_bench as rb  # noqa: E402
import conftest as e2e  # noqa: E402
from devices_support import Platform, stop_all  # noqa: E402
from test_records_playback import Events  # noqa: E402

PARTS = 900
SEGMENT_MS = 4000


def make_segment(path):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                    "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "2M", "-maxrate", "2M", "-bufsize",
                    "2M", "-g", "50", "-bf", "2", "-c:a", "aac", "-movflags",
                    "frag_keyframe+empty_moov+default_base_moof", path], check=True, timeout=120)


class Stamped(list):
    """The events list of an Events reader, noting when the first event came."""

    first = None

    def append(self, x):
        if self.first is None:
            self.first = time.perf_counter()
        super().append(x)


class Sampler:
    """Largest VmRSS of the process while running."""

    def __init__(self, pid):
        self.pid, self.peak, self.run = pid, 0.0, True
        self.t = threading.Thread(target=self.loop, daemon=True)
        self.t.start()

    def loop(self):
        while self.run:
            self.peak = max(self.peak, rb.memory(self.pid)["VmRSS"])
            time.sleep(0.02)

    def stop(self):
        self.run = False
        self.t.join()
        return self.peak


def main():
    repeat = int(os.environ.get("REPEAT", "2"))
    root = tempfile.mkdtemp(prefix="rec_merge_bench_")
    o = e2e.Ombrino(root)
    plat = Platform(o)
    try:
        plat.write()
        store = os.path.join(root, "recordings")
        plat.write_storage(Path=store, FragmentDurationS=4, Format="mp4")
        plat.restart()
        r = plat.add_device(name="bench", protocol="PUSH", network="LAN")
        assert r.code == 200, r
        did = r.json["device"]["id"]
        cid = did + "_01"
        seg = os.path.join(root, "seg.mp4")
        make_segment(seg)
        t0 = rb.day_start_ms() + 3600_000  # 01:00 today
        day = os.path.join(store, did, cid, rb.day_name(t0))
        os.makedirs(day)
        for i in range(PARTS * repeat):
            os.link(seg, os.path.join(day, f"{t0 + i * SEGMENT_MS}-{SEGMENT_MS}.mp4"))
        print(f"segment {os.path.getsize(seg)} bytes, {PARTS} parts an hour")
        for k in range(repeat):
            start = t0 + k * PARTS * SEGMENT_MS
            end = start + PARTS * SEGMENT_MS - 1
            span = f"channel_id={cid}&start={start}&end={end}&source=CLOUD"
            name = f"cloud_{cid}_{time.strftime('%Y%m%d%H%M%S', time.localtime(start // 1000))}_" \
                   f"{time.strftime('%Y%m%d%H%M%S', time.localtime(end // 1000))}.mp4"
            before = rb.memory(o.proc.pid)
            events = Events(urllib.request.Request(f"http://127.0.0.1:{plat.app_port}/events?stream={name}",
                                                   headers={"Authorization": "Bearer " + plat.token}))
            deadline = time.monotonic() + 30
            while events.status is None and time.monotonic() < deadline:
                time.sleep(0.01)
            assert events.status == 200, events.status
            events.events = Stamped()
            sampler = Sampler(o.proc.pid)
            perf = rb.Perf(o.proc.pid).__enter__() if k == repeat - 1 else None
            t = time.perf_counter()
            d = plat.call("POST", "/channels/cloud/records/download?" + span)
            assert d.code == 200, d
            events.t.join(timeout=600)
            took = time.perf_counter() - t
            peak = sampler.stop()
            if perf:
                perf.__exit__(None, None, None)
            last = events.events[-1][1]
            assert last.get("link") and not last.get("err"), events.events[-3:]
            merged = os.path.join(root, "temporary", "cloud_record_download",
                                  last["link"].split("/records/cloud/download/", 1)[1])
            size = os.path.getsize(merged)
            time.sleep(1)
            after = rb.memory(o.proc.pid)
            print(f"merge {k + 1}: {size / 1e6:.0f} MB in {took:.2f} s = {size / 1e6 / took:.0f} MB/s "
                  f"({last['total']} events, the first {events.events.first - t:.2f} s after the POST); VmRSS before {before['VmRSS']:.0f} MB, during at most {peak:.0f} MB, "
                  f"after {after['VmRSS']:.0f} MB; VmHWM before {before['VmHWM']:.0f} MB, after {after['VmHWM']:.0f} MB")
            os.remove(merged)
    finally:
        stop_all(plat, [])
        o.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
