"""Helpers of the recording load tools (bench/recording/*/run.py): a running ombrino in a
folder of its own, request timing and figures, the storage file, perf on the process and its
memory lines."""
import json
import os
import signal
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))


def day_start_ms(t=None):
    t = time.localtime(t)
    return int(time.mktime((t.tm_year, t.tm_mon, t.tm_mday, 0, 0, 0, 0, 0, -1))) * 1000


def day_name(ms):
    return time.strftime("%Y%m%d", time.localtime(ms / 1000))


def fill_day(folder, t0, count, seconds=4):
    """count empty segment files of `seconds` each from t0, the folder's mtime a minute old."""
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        open(os.path.join(folder, f"{t0 + i * seconds * 1000}-{seconds * 1000}.mp4"), "wb").close()
    old = time.time() - 60
    os.utime(folder, (old, old))


def write_storage(configs, **fields):
    """configs/release.vaz.toml; DiskUsageRatio 100 so the disk-usage guard of a full build disk
    leaves what the tool makes alone."""
    fields = dict({"DiskUsageRatio": 100}, **fields)
    os.makedirs(configs, exist_ok=True)
    with open(os.path.join(configs, "release.vaz.toml"), "w", encoding="utf-8") as f:
        f.write("[Storage]\n" + "".join(f"{k} = {json.dumps(v)}\n" for k, v in fields.items()))


def timed(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    t = time.perf_counter()
    with urllib.request.urlopen(req, timeout=60) as r:
        body = r.read()
    return (time.perf_counter() - t) * 1000, body


def figures(name, xs):
    xs = sorted(xs)
    return f"{name}: median {statistics.median(xs):.1f} ms, p95 {xs[max(0, int(len(xs) * 0.95) - 1)]:.1f} ms, n={len(xs)}"


class Perf:
    """perf record -g on a process while the block runs, when PERF_OUT names the output file."""

    def __init__(self, pid):
        self.pid, self.out, self.p = pid, os.environ.get("PERF_OUT"), None

    def __enter__(self):
        if self.out:
            self.p = subprocess.Popen(["perf", "record", "-F", "2999", *os.environ.get("PERF_ARGS", "-g").split(), "-p", str(self.pid), "-o", self.out],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        return self

    def __exit__(self, *exc):
        if self.p:
            self.p.send_signal(signal.SIGINT)
            self.p.wait(timeout=60)


def memory(pid):
    """VmRSS and VmHWM of the process in MB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"):
                out[k] = int(v.split()[0]) / 1024
    return out
