"""Rounds of RTMP publishers against the running ombrino, with its resident memory after each:
is the memory of ended streams given back? Starts ombrino (shipped settings, free loopback
ports) in a temporary folder, makes a camera-like FLV file with ffmpeg (libx264, key frame
every 2 s, B-frames, AAC 48 kHz), then runs rtmp_publishers once per round (each round new
stream names) and reads VmRSS and the thread count from /proc a few seconds after the round's
publishers closed. Everything it starts, it stops.

Environment: OMBRINO_BIN, RTMP_PUBLISHERS (the tool), ROUNDS=10, PUBLISHERS=200, SECONDS=10,
SETTLE=5 (seconds after a round before the reading), BITRATE=600k, STATS=1 (the allocator's
own summary after each round, from /debug/pprof/allocs: what the application holds and what
each of the allocator's free lists keeps). Allocator settings such as MALLOC_ARENA_MAX or
MALLOC_TRIM_THRESHOLD_ reach the server through the environment."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402
from test_stream_server import StreamServer  # noqa: E402


def env(name, default):
    return os.environ.get(name, default)


def proc_status(pid):
    rss, threads = 0, 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


STAT_LINES = ("Bytes in use by application", "Bytes in page heap freelist", "Bytes in central cache freelist",
              "Bytes in transfer cache freelist", "Bytes in thread cache freelists", "Bytes in malloc metadata",
              "Actual memory used", "Bytes released to OS")


def allocator_summary(port):
    """The allocator's own figures in MB, from its statistics page ("name MB, ...")."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/debug/pprof/allocs", timeout=10) as r:
            text = r.read().decode(errors="replace")
    except OSError as e:
        return f"no allocator statistics ({e})"
    out = []
    for line in text.splitlines():
        for name in STAT_LINES:
            if name in line:
                mb = line.split("(")[1].split("MiB")[0].strip() if "MiB" in line else line.split()[1]
                out.append(f"{name.replace('Bytes in ', '')} {mb}")
    return ", ".join(out) if out else text[:300]


def make_camera_file(path, bitrate):
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
           "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "10", "-c:v", "libx264", "-preset", "veryfast",
           "-b:v", bitrate, "-maxrate", bitrate, "-bufsize", bitrate, "-g", "50", "-bf", "2",
           "-c:a", "aac", "-ar", "48000", "-b:a", "64k", "-f", "flv", path]
    subprocess.run(cmd, check=True, timeout=300)


def main():
    tool = env("RTMP_PUBLISHERS", "")
    rounds = int(env("ROUNDS", "10"))
    publishers = env("PUBLISHERS", "200")
    seconds = env("SECONDS", "10")
    settle = float(env("SETTLE", "5"))
    root = tempfile.mkdtemp(prefix="memory-rounds-")
    o = e2e.Ombrino(root)
    s = StreamServer(o)
    rows = []
    ok = True
    try:
        flv = os.path.join(root, "camera.flv")
        make_camera_file(flv, env("BITRATE", "600k"))
        stats = env("STATS", "") == "1"
        s.start({"PprofConfig": {"Enable": "true"}} if stats else None)
        time.sleep(2)
        rss0, threads0 = proc_status(o.proc.pid)
        print(f"idle: {rss0 / 1024:.1f} MB, {threads0} threads", flush=True)
        for r in range(1, rounds + 1):
            cmd = [tool, "--url", f"rtmp://127.0.0.1:{s.rtmp_port}/live/", "--flv", flv, "--publishers", publishers,
                   "--seconds", seconds, "--prefix", f"r{r}_", "--threads", "2"]
            run = subprocess.run(cmd, capture_output=True, timeout=int(seconds) + 300)
            line = run.stdout.decode().strip()
            if run.returncode != 0:
                ok = False
                sys.stdout.write(run.stderr.decode()[-1500:])
            time.sleep(settle)
            rss, threads = proc_status(o.proc.pid)
            rows.append((r, line, rss, threads))
            print(f"round {r}: {line}; resident {rss / 1024:.1f} MB, {threads} threads, load {os.getloadavg()[0]:.1f}",
                  flush=True)
            if stats:
                print(f"  allocator (MB): {allocator_summary(s.http_port)}", flush=True)
        first, last = rows[0][2], rows[-1][2]
        print(f"after round {rows[-1][0]}: {last / 1024:.1f} MB, {100.0 * (last - first) / first:+.1f}% of round 1 "
              f"({first / 1024:.1f} MB)")
    finally:
        s.close()
        if o.proc is not None and o.proc.poll() is None:
            o.stop(signal.SIGTERM)
        o.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
