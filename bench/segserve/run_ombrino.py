"""Live HLS segments and playlists of the running ombrino under wrk, per segment layer: starts
ombrino (shipped settings, free loopback ports) once per layer, publishes a camera-like stream
with ffmpeg over RTMP (libx264, key frame every 2 s, B-frames, AAC 48 kHz, -re), waits for the
playlist to list two segments, then runs wrk against the newest listed segment and the
playlist. Prints one table row per run: bytes, requests/s, transfer/s, server CPU (from /proc)
as cores used, transfer per core, the busiest threads' shares, and the load average.
Everything it starts, it stops.

Environment: OMBRINO_BIN, LAYERS="disk memory", WRK="-t4 -c64 -d10s", BITRATE=600k (segments of
about 300 KB: key frame every 2 s, 3 s fragments), PERF_OUT=prefix (perf report of the server
per run, written to prefix.LAYER.REQUEST)."""
import os
import re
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
from test_stream_server import StreamServer, wait_until  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
LAYERS = {
    "disk": {},
    "mmap": {"DiskUseMmapFlag": "true"},
    "memory": {"UseMemoryAsDiskFlag": "true", "UseM3u8MemoryFlag": "true"},
}


def env(name, default):
    return os.environ.get(name, default)


def thread_ticks(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                rest = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            out[tid] = (name, int(rest[11]) + int(rest[12]))
        except OSError:
            pass
    return out


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read()


def newest_segment(url):
    try:
        playlist = get(url)
    except OSError:
        return None
    uris = [l for l in playlist.decode().splitlines() if l and not l.startswith("#")]
    return uris[-1] if len(uris) >= 2 else None


def wrk(url, args):
    out = subprocess.run(["wrk", *args, url], capture_output=True, timeout=600).stdout.decode()
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    total = re.search(r"(\d+) requests in", out)
    errs = " ".join(l.strip() for l in out.splitlines() if "Non-2xx" in l or "Socket errors" in l)
    return float(rps.group(1)) if rps else 0.0, int(total.group(1)) if total else 0, errs


def measure(pid, url, size, args, perf_out=None):
    perf = None
    if perf_out:
        perf = subprocess.Popen(["perf", "record", "-g", "-o", perf_out + ".data", "-p", str(pid), "--", "sleep", "8"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t0, w0 = thread_ticks(pid), time.monotonic()
    rps, total, errs = wrk(url, args)
    t1, w1 = thread_ticks(pid), time.monotonic()
    if perf:
        perf.wait()
        rep = subprocess.run(["perf", "report", "--stdio", "--no-children", "-i", perf_out + ".data", "--percent-limit",
                              "1", "--sort", "symbol", "-g", "none"], capture_output=True, timeout=600)
        with open(perf_out, "wb") as f:
            f.write(rep.stdout)
        os.remove(perf_out + ".data")
    busy = sorted(((t1[t][1] - t0.get(t, ("", 0))[1]) / TICK / (w1 - w0), t1[t][0]) for t in t1)
    busy = [b for b in busy if b[0] >= 0.02][::-1]
    cores = sum(b[0] for b in busy)
    gbps = rps * size / 1e9
    per_core = gbps / cores if cores > 0 else 0
    top = ", ".join(f"{name} {share:.2f}" for share, name in busy[:6])
    return rps, gbps, cores, per_core, top, errs


def main():
    args = env("WRK", "-t4 -c64 -d10s").split()
    layers = env("LAYERS", "disk memory").split()
    print("| layer | request | bytes | requests/s | transfer/s | server cores used | transfer per core | "
          "busiest threads (cores) | load average |")
    print("|---|---|---|---|---|---|---|---|---|")
    for layer in layers:
        root = tempfile.mkdtemp(prefix="segserve-")
        o = e2e.Ombrino(root)
        s = StreamServer(o)
        try:
            s.start({"HlsConfig": LAYERS[layer]})
            bitrate = env("BITRATE", "600k")
            camera = ["-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i",
                      "sine=sample_rate=48000", "-c:v", "libx264", "-preset", "veryfast", "-b:v", bitrate,
                      "-maxrate", bitrate, "-bufsize", bitrate, "-g", "50", "-bf", "2", "-c:a", "aac",
                      "-ar", "48000", "-b:a", "64k", "-f", "flv"]
            pub = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *camera, s.rtmp("cam1")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            s.procs.append(pub)
            base = f"http://127.0.0.1:{s.http_port}/hls/cam1"
            pl_url = f"{base}.m3u8"
            seg = wait_until(lambda: newest_segment(pl_url), 90, "two segments listed", step=1)
            seg_url = f"http://127.0.0.1:{s.http_port}/hls/" + seg if not seg.startswith("/") else \
                f"http://127.0.0.1:{s.http_port}{seg}"
            try:
                seg_bytes = len(get(seg_url))
            except Exception:  # a relative name under the stream's folder
                seg_url = f"{base}/{seg}"
                seg_bytes = len(get(seg_url))
            pl_bytes = len(get(pl_url))
            for what, url, size in (("segment", seg_url, seg_bytes), ("playlist", pl_url, pl_bytes)):
                perf_out = f"{env('PERF_OUT', '')}.{layer}.{what}" if env("PERF_OUT", "") else None
                rps, gbps, cores, per_core, top, errs = measure(o.proc.pid, url, size, args, perf_out)
                print(f"| {layer} | {what} | {size:,} | {rps:,.0f} | {gbps:.2f} GB/s | {cores:.2f} | "
                      f"{per_core:.2f} GB/s | {top} | {os.getloadavg()[0]:.1f} |{(' ' + errs) if errs else ''}",
                      flush=True)
        finally:
            s.close()
            if o.proc is not None and o.proc.poll() is None:
                o.stop(signal.SIGTERM)
            o.close()
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
