"""The stream listing GET /services/:id/streams against the running ombrino at N live pulled streams.

Starts ombrino in a temporary folder (log level info, captcha off) with its stream server on free
loopback ports, publishes ONE small RTMP stream into it with ffmpeg (live/src, 160x120 at 25
frames/s, 64 kbit/s), adds PULL devices whose url is that stream on the server's own RTSP output
(SOURCE=rtsp, the default: the pull bridge's online check is an RTSP OPTIONS/DESCRIBE probe, so a
device with an rtmp:// url never comes online and its play is refused; SOURCE=rtmp shows that) and
plays each device's channel (a relay pull per device). The per-address RTSP connection cap
(RtspConfig.MaxConnsPerAddr) is raised to RTSP_CAP, every relay coming from 127.0.0.1. At each N of STEPS (cumulative) it waits
until the listing reports total >= N, then times REQS requests of GET /services/<id>/streams?
page=1&size=S for each S of SIZES, one after the other on one kept-alive connection (after WARM
warm-up requests): median, p99 and max. The thread count of the ombrino process (/proc/PID/status)
is read at N=0 (before and after the publisher is up) and at each N.
The whole run ends by itself after TIMEOUT seconds at most (SIGALRM); every process it started is
stopped on the way out.
Settings (environment): OMBRINO_BIN  STEPS="100 1000"  SIZES="10 100"  REQS=200  WARM=10
  WORKERS=8 (parallel callers for adding devices and playing)  ACTIVE_SECOND=3600
  LIST_WAIT=300 (seconds to wait for the listing to reach N)  TIMEOUT=1200  SOURCE=rtsp
  RTSP_CAP=10000
It also prints ombrino's CPU over 5 s with no request and per request during the timing.
"""
import concurrent.futures
import http.client
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402
from devices_support import Platform, relay_running, wait_until  # noqa: E402

VAZ_ID = "local"  # the ServerID of the [[VAZ]] entry of the generated config


def env(name, default):
    return os.environ.get(name, default)


class Timeout(Exception):
    pass


def on_alarm(signum, frame):
    raise Timeout("the run took longer than TIMEOUT")


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1


class Lister:
    """GET /services/<id>/streams on one kept-alive connection."""

    def __init__(self, plat):
        self.plat = plat
        self.c = http.client.HTTPConnection("127.0.0.1", plat.app_port, timeout=60)

    def get(self, page, size):
        try:
            return self._get(page, size)
        except (http.client.HTTPException, OSError):
            # The server closed the idle kept-alive connection: a new one.
            self.c.close()
            self.c = http.client.HTTPConnection("127.0.0.1", self.plat.app_port, timeout=60)
            return self._get(page, size)

    def _get(self, page, size):
        self.c.request("GET", f"/services/{VAZ_ID}/streams?page={page}&size={size}",
                       headers={"Authorization": "Bearer " + self.plat.token})
        r = self.c.getresponse()
        body = r.read()
        return r.status, body

    def total(self):
        status, body = self.get(1, 1)
        if status != 200:
            return -1
        return json.loads(body).get("total", 0)

    def close(self):
        self.c.close()


def time_requests(lister, size, reqs, warm):
    for _ in range(warm):
        lister.get(1, size)
    took, nbytes, items = [], 0, 0
    for _ in range(reqs):
        t0 = time.perf_counter()
        status, body = lister.get(1, size)
        took.append(time.perf_counter() - t0)
        assert status == 200, (status, body[:500])
        nbytes = len(body)
    items = len(json.loads(body).get("items") or [])
    took.sort()
    p99 = took[min(len(took) - 1, int(len(took) * 0.99))]
    return statistics.median(took) * 1000, p99 * 1000, took[-1] * 1000, nbytes, items


def main():
    steps = [int(s) for s in env("STEPS", "100 1000").split()]
    sizes = [int(s) for s in env("SIZES", "10 100").split()]
    reqs, warm = int(env("REQS", "200")), int(env("WARM", "10"))
    workers, active = int(env("WORKERS", "8")), int(env("ACTIVE_SECOND", "3600"))
    list_wait = float(env("LIST_WAIT", "300"))
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(int(env("TIMEOUT", "1200")))
    t_start = time.monotonic()

    root = tempfile.mkdtemp(prefix="streams-bench-")
    o = e2e.Ombrino(root)
    plat = Platform(o)
    src = None
    lister = None
    try:
        plat.write({"RtspConfig": {"MaxConnsPerAddr": env("RTSP_CAP", "10000")}})
        o.write_config(plat.config_text({}).replace("Level = 'debug'", "Level = 'info'"))
        plat.restart()
        pid = o.proc.pid
        time.sleep(2)
        print(f"ombrino {e2e.OMBRINO_BIN} pid {pid}; threads at N=0 (no stream): {threads(pid)}", flush=True)

        src_url = f"rtmp://127.0.0.1:{plat.rtmp_port}/live/src"
        src = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                                "testsrc2=size=160x120:rate=25", "-c:v", "libx264", "-preset", "veryfast",
                                "-threads", "1", "-g", "50", "-b:v", "64k", "-f", "flv", src_url],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: relay_running(plat, "src") is True, 60, "the source stream published", step=0.5)
        time.sleep(2)
        if env("SOURCE", "rtsp") == "rtsp":
            pull_url = f"rtsp://127.0.0.1:{plat.rtsp_port}/live/src"
        else:
            pull_url = src_url
        print(f"PULL devices' url: {pull_url}", flush=True)
        lister = Lister(plat)
        print(f"threads at N=0 (publisher up, listing total {lister.total()}): {threads(pid)}", flush=True)

        channels = []

        def add(i):
            return plat.add_pull(pull_url, name=f"relay{i}") + "_01"

        def play(ch):
            deadline = time.monotonic() + 120
            while True:
                r = plat.play(ch, active_second=active)
                if r.code == 200:
                    return
                if time.monotonic() > deadline:
                    raise AssertionError(f"play of {ch}: {r}")
                time.sleep(0.5)

        rows = []
        for n in steps:
            t0 = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                new = list(pool.map(add, range(len(channels), n)))
            t_add = time.monotonic() - t0
            t0 = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                list(pool.map(play, new))
            t_play = time.monotonic() - t0
            channels += new
            t0 = time.monotonic()
            deadline = t0 + list_wait
            total = lister.total()
            while total < n and time.monotonic() < deadline:
                time.sleep(1)
                total = lister.total()
            t_list = time.monotonic() - t0
            print(f"N={n}: added {len(new)} PULL devices in {t_add:.1f} s, played them in {t_play:.1f} s, "
                  f"listing total {total} after {t_list:.1f} s more; threads {threads(pid)}, "
                  f"RSS {rss_mb(pid):.0f} MB", flush=True)
            if total < n:
                print(f"  the listing did not reach {n} within {list_wait:.0f} s (total {total})", flush=True)
            time.sleep(2)
            c0, w0 = cpu_ms(pid), time.monotonic()
            time.sleep(5)
            idle = (cpu_ms(pid) - c0) / ((time.monotonic() - w0) * 10)
            print(f"  ombrino CPU with no request: {idle:.0f}% of one core (5 s)", flush=True)
            for size in sizes:
                c0 = cpu_ms(pid)
                med, p99, mx, nbytes, items = time_requests(lister, size, reqs, warm)
                print(f"  ombrino CPU during the {reqs + warm} requests of size {size}: "
                      f"{(cpu_ms(pid) - c0) / (reqs + warm):.1f} ms a request (idle share included)", flush=True)
                rows.append((n, total, size, med, p99, mx, nbytes, items, threads(pid)))
                print(f"  GET /services/{VAZ_ID}/streams?page=1&size={size} (total {total}, {items} items, "
                      f"{nbytes} bytes), {reqs} requests one after the other: median {med:.2f} ms, "
                      f"p99 {p99:.2f} ms, max {mx:.2f} ms; threads {threads(pid)}", flush=True)
            print(f"  listing total after timing: {lister.total()}; ombrino still running: "
                  f"{o.proc.poll() is None}", flush=True)

        print("\n| N live pulled streams | listing total | size | median | p99 | max | threads |")
        print("|---|---|---|---|---|---|---|")
        for n, total, size, med, p99, mx, nbytes, items, th in rows:
            print(f"| {n} | {total} | {size} | {med:.2f} ms | {p99:.2f} ms | {mx:.2f} ms | {th} |")
        print(f"whole run {time.monotonic() - t_start:.0f} s", flush=True)
    finally:
        signal.alarm(0)
        if lister:
            lister.close()
        if src and src.poll() is None:
            src.terminate()
            try:
                src.wait(10)
            except subprocess.TimeoutExpired:
                src.kill()
                src.wait()
        plat.close()
        if o.proc is not None and o.proc.poll() is None:
            try:
                rc = o.stop(timeout=30)
                print(f"ombrino stopped, exit code {rc}", flush=True)
            except subprocess.TimeoutExpired:
                print("ombrino did not stop within 30 s of SIGTERM; killed", flush=True)
        o.close()


if __name__ == "__main__":
    main()
