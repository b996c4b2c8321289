"""Event-stream subscribers and broadcast fan-out against the running ombrino.

Starts ombrino in a temporary folder (log level info) and measures:
  sse        SUBS subscribers of GET /events at once, all of the "stats" stream, then each of a
             stream of its own: ombrino's resident memory with them minus before them, per
             subscriber, once the stream has carried a few records (every subscriber's data is
             read as it comes); ombrino's thread count before and with them.
  broadcast  one browser socket of a broadcast room with DEVICES devices (node's ws, one
             process, loopback) sending FRAMES frames of SIZE bytes FPS a second: the delay
             from the browser's send to each device's receipt, over every frame of every device
             (p50, p99, largest), ROUNDS times. Each measure on a fresh ombrino.
Settings (environment): OMBRINO_BIN  PERF=file (perf record of ombrino during each broadcast round)
  ONLY="sse broadcast"  SUBS=1000  DEVICES=50  FPS=50
  FRAMES=1000  SIZE=172  ROUNDS=5
"""
import json
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "..", "tests", "e2e")
sys.path.insert(0, E2E)

import conftest as e2e  # noqa: E402
from devices_support import Platform, wait_until  # noqa: E402


def env(name, default):
    return os.environ.get(name, default)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Subscribers:
    """n raw subscribers; their data is read and dropped as it comes."""

    def __init__(self, plat, streams):
        token = urllib.parse.quote("Bearer " + plat.token)
        self.sel = selectors.DefaultSelector()
        self.socks, self.ok, self.bytes = [], 0, 0
        for name in streams:
            s = socket.create_connection(("127.0.0.1", plat.app_port))
            s.sendall(f"GET /events?stream={name}&token={token} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ, [b"", False])
            self.socks.append(s)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for key, _ in self.sel.select(timeout=0.1):
                try:
                    got = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                self.bytes += len(got)
                state = key.data
                if not state[1]:
                    state[0] += got
                    if b"\r\n" in state[0]:
                        assert state[0].startswith(b"HTTP/1.1 200"), state[0][:80]
                        state[1] = True
                        self.ok += 1

    def close(self):
        for s in self.socks:
            self.sel.unregister(s)
            s.close()


SSE_CASES = (("one stream (\"stats\")", lambda n: ["stats"] * n),
             ("a stream each", lambda n: [f"bench-{i}" for i in range(n)]))


def bench_sse(plat, n, cases):
    pid = plat.o.proc.pid
    rows = []
    for what, make in cases:
        streams = make(n)
        warm = Subscribers(plat, streams[:20])
        warm.pump(2)
        warm.close()
        time.sleep(2)
        base, threads = rss_kib(pid), plat.threads()
        subs = Subscribers(plat, streams)
        deadline = time.monotonic() + 60
        while subs.ok < n and time.monotonic() < deadline:
            subs.pump(0.5)
        assert subs.ok == n, (subs.ok, n)
        subs.pump(5)  # a few records through every subscriber of "stats"
        with_them, threads_with = rss_kib(pid), plat.threads()
        subs.close()
        per = (with_them - base) * 1024 / n
        rows.append((what, per, base, with_them, threads, threads_with))
        print(f"sse {what}: {n} subscribers, RSS {base} KiB -> {with_them} KiB, {per:.0f} B each, "
              f"threads {threads} -> {threads_with}", flush=True)
        time.sleep(3)
    return rows


def bench_broadcast(plat, devices, fps, frames, size, rounds):
    ids = [f"pl-{i}" for i in range(devices)]
    url = (f"ws://127.0.0.1:{plat.app_port}/devices/broadcast2?device_ids={','.join(ids)}"
           f"&token={urllib.parse.quote('Bearer ' + plat.token)}")
    out = []
    for _ in range(rounds):
        threads = plat.threads()
        plan = {"kind": "room", "url": url, "frames": frames, "fps": fps, "size": size, "join": True,
                "wait_ms": int(frames / fps * 1000) + 60000}
        perf = None
        if env("PERF", ""):
            # Where ombrino's processor time goes during the round (PERF names the data file).
            perf = subprocess.Popen(["perf", "record", "-F", "499", "-g", "-o", env("PERF", ""), "-p",
                                     str(plat.o.proc.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p = subprocess.run(["node", os.path.join(E2E, "sockets", "ws_drive.js"), json.dumps(plan)],
                           capture_output=True, text=True, timeout=600)
        if perf:
            perf.send_signal(2)
            perf.wait()
        r = json.loads(p.stdout.strip().splitlines()[-1])
        got = r["all"]
        complete = all(d["count"] == frames and d["in_order"] for d in r["devices"].values())
        out.append(got)
        print(f"broadcast {devices} devices x {fps}/s x {frames}: {got['frames']} frames, p50 {got['p50_ms']:.2f} ms, "
              f"p99 {got['p99_ms']:.2f} ms, max {got['max_ms']:.2f} ms, all in order {complete}, "
              f"threads {threads} -> {plat.threads()}", flush=True)
    return out


def with_ombrino(run):
    """run(plat) against a fresh ombrino: memory figures start from the same state."""
    root = tempfile.mkdtemp(prefix="sockets-bench-")
    try:
        o = e2e.Ombrino(root)
        plat = Platform(o)
        plat.write()
        o.write_config(plat.config_text({}).replace("Level = 'debug'", "Level = 'info'"))
        plat.restart()
        try:
            return run(plat)
        finally:
            plat.close()
            o.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    only = env("ONLY", "sse broadcast").split()
    print(f"ombrino: {e2e.OMBRINO_BIN}", flush=True)
    if "sse" in only:
        for case in SSE_CASES:
            with_ombrino(lambda plat: bench_sse(plat, int(env("SUBS", "1000")), [case]))
    if "broadcast" in only:
        rounds = with_ombrino(lambda plat: bench_broadcast(
            plat, int(env("DEVICES", "50")), int(env("FPS", "50")), int(env("FRAMES", "1000")), int(env("SIZE", "172")),
            int(env("ROUNDS", "5"))))
        print("broadcast median p99 %.2f ms" % statistics.median(r["p99_ms"] for r in rounds))


if __name__ == "__main__":
    main()
