"""Device core and bridges against the running ombrino (its device routes).

Starts ombrino in a temporary folder with its stream server on free loopback ports (log level
info) and a GStreamer RTSP camera, then measures:
  play     Play of an idle PULL channel to the first byte of HTTP-FLV and to its first key frame
           (PLAYS channels, each a device of its own on the camera, whose key frames come every
           2 s: from the Play request sent).
  report   one stream-report pass: REPORTS reports posted to /vaz/groups on one kept-alive
           connection, for streams of PUSH devices that are already known (the bookkeeping
           pass, not the first sighting); CPU of ombrino from /proc/PID/stat before/after.
  status   the pull bridge's status pass at DEVICES PULL devices, half of them on a port that
           takes connections and never answers: after a restart, the time until every
           reachable device is online again in the store.
Settings (environment): OMBRINO_BIN  PLAYS=10  REPORTS=1000  DEVICES=1000  ONLY="play report status"
  PERF=1 (perf record of ombrino during the measured report pass; report to PERF_OUT,
  default perf-devices.txt)
"""
import concurrent.futures
import http.client
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402
from devices_support import BlackHole, Platform, q, rtsp_camera, stream_report, wait_until  # noqa: E402


def env(name, default):
    return os.environ.get(name, default)


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def first_flv_byte(url, deadline):
    """(first body byte, first key frame) of url as monotonic times; retries while the stream
    is not there yet."""
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                if not r.read(1):
                    continue
                first = time.monotonic()
                r.read(12)  # the rest of the FLV header and the first previous-tag size
                while True:
                    head = r.read(11)
                    if len(head) < 11:
                        break
                    size = int.from_bytes(head[1:4], "big")
                    data = r.read(size + 4)
                    # a video tag with a key frame's coded picture (not the sequence header)
                    if head[0] == 9 and len(data) > 2 and data[0] >> 4 == 1 and data[1] == 1:
                        return first, time.monotonic()
        except OSError:
            time.sleep(0.01)
    raise AssertionError(f"no video from {url}")


def bench_play(plat, cam, n):
    ids = [plat.add_pull(f"rtsp://127.0.0.1:{cam}/open", name=f"play{i}") for i in range(n)]
    for did in ids:
        plat.wait_remark(did, "鉴权通过")
    byte, video = [], []
    for did in ids:
        t0 = time.monotonic()
        r = plat.play(did + "_01", active_second=60)
        assert r.code == 200, r
        first, tag = first_flv_byte(r.json["address"]["http_flv"], t0 + 30)
        byte.append(first - t0)
        video.append(tag - t0)
    for what, took in (("first HTTP-FLV byte", byte), ("first key frame", video)):
        print(f"play to {what}, {n} idle PULL channels: median {statistics.median(took) * 1000:.0f} ms, "
              f"max {max(took) * 1000:.0f} ms")


def post_all(port, bodies, path="/vaz/groups", method="POST"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for b in bodies:
        c.request(method, path, b, {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        assert r.status == 200, r.status
    c.close()


def bench_report(plat, n):
    def add(i):
        r = plat.add_device(name=f"push{i}", protocol="PUSH", network="LAN")
        assert r.code == 200, r
        return r.json["device"]["id"]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        ids = list(pool.map(add, range(n)))
    server = f"127.0.0.1:{plat.http_port}"
    # A pushed channel's stream: the device id and the channel key (the channel id) joined.
    bodies = [stream_report(f"{did}_{did}_01", server) for did in ids]
    post_all(plat.app_port, bodies)  # first sighting: streams made, statuses stored
    wait_until(lambda: plat.rows("SELECT count(*) FROM devices WHERE status = 1")[0][0] >= n, 120, "all online")
    time.sleep(2)
    pid = plat.o.proc.pid
    perf = None
    if env("PERF", ""):
        perf = subprocess.Popen(["perf", "record", "-g", "-p", str(pid), "-o", "perf-devices.data"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
    before, t0 = cpu_ms(pid), time.monotonic()
    post_all(plat.app_port, bodies)
    wall = time.monotonic() - t0
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait()
        out = subprocess.run(["perf", "report", "-i", "perf-devices.data", "--stdio", "--no-children",
                              "--percent-limit", "1"], capture_output=True, text=True).stdout
        with open(env("PERF_OUT", "perf-devices.txt"), "w") as f:
            f.write(out)
    time.sleep(0.5)
    used = cpu_ms(pid) - before
    print(f"stream-report pass, {n} known PUSH streams on one connection: ombrino CPU {used:.0f} ms "
          f"(wall {wall * 1000:.0f} ms, {used * 1000 / n:.0f} us per report)")
    # The same number of requests to a public route that does next to nothing: the HTTP share.
    before = cpu_ms(pid)
    post_all(plat.app_port, ["{}"] * n, "/logout")
    time.sleep(0.5)
    print(f"  for comparison, {n} POST /logout on one connection: ombrino CPU {cpu_ms(pid) - before:.0f} ms")


def bench_status(plat, cam, n):
    hole = BlackHole()
    good = n // 2

    def add(i):
        url = f"rtsp://127.0.0.1:{cam}/open" if i < good else f"rtsp://127.0.0.1:{hole.port}/open"
        return plat.add_pull(url, name=f"s{i}")
    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        ids = list(pool.map(add, range(n)))
    print(f"added {n} PULL devices ({n - good} black holes) from 16 callers in {time.monotonic() - t0:.1f} s")
    reachable = ids[:good]

    def online():
        return plat.rows("SELECT count(*) FROM devices WHERE status = 1 AND protocol = 'PULL' AND name LIKE 's%'")[0][0]
    wait_until(lambda: online() >= good, 300, "reachable devices online")
    threads = plat.threads()
    assert plat.o.stop() == 0
    plat.o.close()
    t0 = time.monotonic()
    plat.restart(timeout=3600)
    print(f"  after the restart the HTTP port answered in {time.monotonic() - t0:.1f} s")
    wait_until(lambda: plat.rows("SELECT count(*) FROM device_logs WHERE remark = '服务重启'")[0][0] >= n, 300,
               "the start-up reports")
    wait_until(lambda: online() >= len(reachable), 600, "reachable devices online after the restart", step=0.2)
    print(f"status pass after a restart, {n} PULL devices ({n - good} black holes): all {good} reachable online "
          f"{time.monotonic() - t0:.1f} s after the start; threads {threads} before the restart, "
          f"{plat.threads()} after")
    hole.close()


def main():
    only = env("ONLY", "play report status").split()
    root = tempfile.mkdtemp(prefix="devices-bench-")
    o = e2e.Ombrino(root)
    plat = Platform(o)
    cam = None
    try:
        plat.write(conf={})
        o.write_config(plat.config_text({"Sip": {"MaxKeepaliveDuration": q("1m0s")}}).replace(
            "Level = 'debug'", "Level = 'info'"))
        plat.restart()
        probe = plat.call("GET", "/devices?size=1")
        if probe.code != 200:
            raise SystemExit(f"{e2e.OMBRINO_BIN}: GET /devices answered {probe}")
        cam, port = rtsp_camera(["/open=h264+aac"])
        if "play" in only:
            bench_play(plat, port, int(env("PLAYS", "10")))
        if "report" in only:
            bench_report(plat, int(env("REPORTS", "1000")))
        if "status" in only:
            bench_status(plat, port, int(env("DEVICES", "1000")))
    finally:
        if cam:
            cam.stop()
        plat.close()
        o.close()


if __name__ == "__main__":
    main()
