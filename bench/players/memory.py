"""Memory of the release ombrino at rest and per player: one fresh server per kind (so no kind
reuses the heap another left), the camera-like stream of run.py (encoded once, sent with -c copy),
then players_load; prints the resident memory with no stream, with the stream and no player, the
load tool's figures, and what is left a few seconds after the players leave. Optionally the
server's heap profile (/debug/pprof/heap) and allocator report (/debug/pprof/allocs) before and
during the players, and rounds of players joining and leaving. Everything it starts, it stops.

Settings (environment): OMBRINO_BIN, PLAYERS_LOAD (required); KINDS="flv rtmp rtsp rtspudp" (any of flv wsflv
ts fmp4 rtmp rtsp rtspudp);
PLAYERS=1000; RTMP_PLAYERS=100; SECONDS=20; APP_LOG_LEVEL=info (the application's log level: the shipped
default; 'debug', the test harness's own, logs each stream report whole, every player's row included); THREADS=4; STREAM_WARM=35 (seconds the stream runs before
the figure with no players); RTSP_CAP (RtspConfig.MaxConnsPerAddr);
PROF_DIR=dir (keeps h_0_KIND.prof before the players and h_KIND.prof during them, with the
allocator reports beside; read them with google-pprof --text --base DIR/h_0_KIND.prof
$OMBRINO_BIN DIR/h_KIND.prof); ROUNDS=N (after the kinds, N
rounds of the first kind, ROUND_SECONDS=8 each) and SETTLE=60 (seconds to wait after them; with
PROF_DIR the profiles then are h_settled_KIND)."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402
from test_stream_server import StreamServer, q  # noqa: E402


def env(name, default):
    return os.environ.get(name, default)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def save_profiles(s, root, tag):
    base = f"http://127.0.0.1:{s.http_port}/debug/pprof"
    for name, path in (("heap", f"h_{tag}.prof"), ("allocs", f"h_{tag}.allocs.txt")):
        path = os.path.join(root, path)
        subprocess.run(["curl", "-sS", "-o", path, f"{base}/{name}"], timeout=60, check=False)
        if name == "heap" and os.path.exists(path):
            # The profile names the server's copy in its temporary folder, gone once it stops.
            with open(path, "rb") as f:
                text = f.read()
            with open(path, "wb") as f:
                f.write(text.replace(s.o.bin.encode(), os.path.abspath(e2e.OMBRINO_BIN).encode()))


def one_server(kind, prof):
    root = tempfile.mkdtemp(prefix="players-memory-")
    o = e2e.Ombrino(root)
    level = env("APP_LOG_LEVEL", "info")
    if level != "debug":
        write = o.write_config
        o.write_config = lambda text: write(text.replace("Level = 'debug'", f"Level = '{level}'"))
    s = StreamServer(o)
    try:
        rtsp_port = e2e.free_port()
        rtsp = {"Enable": "true", "Addr": q(f"127.0.0.1:{rtsp_port}")}
        if env("RTSP_CAP", ""):
            rtsp["MaxConnsPerAddr"] = env("RTSP_CAP", "")
        s.start({"PprofConfig": {"Enable": "true"}, "RtspConfig": rtsp})
        pid = o.proc.pid
        time.sleep(5)
        print(f"-- {kind}: no stream {rss_kb(pid)} KB", flush=True)
        src = ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000"]
        enc = ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-b:v", "600k", "-maxrate", "600k",
               "-bufsize", "600k", "-g", "50", "-bf", "2", "-c:a", "aac", "-ar", "48000", "-b:a", "64k"]
        clip = os.path.join(root, "camera.flv")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *src, "-t", "60", *enc, "-f", "flv", clip], check=True,
                       timeout=600)
        pub = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", clip, "-c", "copy",
                                "-f", "flv", s.rtmp()], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        s.procs.append(pub)
        s.wait_playable(s.flv())
        # The stream's own state grows for its first half-minute whether or not anyone plays (the
        # group's 32-second frame trace fills, the key-frame snapshot and remuxers warm up): about
        # 1 MB that a "before" taken 5 s in would charge to the players. Wait past that window,
        # then until the resident size is flat over a few seconds.
        time.sleep(float(env("STREAM_WARM", "35")))
        last = [rss_kb(pid)]
        for _ in range(30):
            time.sleep(1)
            last = (last + [rss_kb(pid)])[-4:]
            if len(last) == 4 and max(last) - min(last) <= 256:
                break
        idle = rss_kb(pid)
        print(f"   with the stream, no players: {idle} KB", flush=True)
        if prof:
            save_profiles(s, prof, f"0_{kind}")

        def run(n, secs, tag):
            cmd = [env("PLAYERS_LOAD", ""), "--kind", kind, "--players", str(n), "--threads", env("THREADS", "4"),
                   "--seconds", str(secs), "--http-port", str(s.http_port), "--rtmp-port", str(s.rtmp_port),
                   "--rtsp-port", str(rtsp_port), "--pid", str(pid), "--json"]
            p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if prof and tag:
                time.sleep(min(12, float(secs) * 0.6))
                save_profiles(s, prof, tag)
            out, err = p.communicate(timeout=float(secs) + 600)
            lines = out.decode().strip().splitlines()
            if p.returncode != 0:
                print("   load tool:", err.decode()[-1500:], flush=True)
            return json.loads(lines[-1]) if lines else {}

        n = env("RTMP_PLAYERS", "100") if kind == "rtmp" else env("PLAYERS", "1000")
        r = run(n, env("SECONDS", "20"), kind)
        keys = ("connected", "failed", "ended", "stalled", "server_cpu_pct", "server_cpu_pct_per_1000", "rss_kb_before",
                "rss_kb_during", "kb_per_player", "delay_ms_p50", "delay_ms_p99", "rtp_lost", "server_threads", "pass")
        print(f"== {kind} {n}: " + ", ".join(f"{k}={r.get(k)}" for k in keys), flush=True)
        time.sleep(3)
        print(f"   3 s after they left: {rss_kb(pid)} KB", flush=True)
        rounds = int(env("ROUNDS", "0"))
        for i in range(rounds):
            r = run(n, env("ROUND_SECONDS", "8"), "")
            time.sleep(2)
            print(f"   round {i + 1}: during {r.get('rss_kb_during')} KB, after {rss_kb(pid)} KB", flush=True)
        if rounds:
            settle = float(env("SETTLE", "60"))
            time.sleep(settle)
            left = rss_kb(pid)
            print(f"   {settle:.0f} s after the last round: {left} KB, {100.0 * (left - idle) / idle:+.1f}% of the "
                  f"figure with the stream and no players ({idle} KB)", flush=True)
            if prof:
                save_profiles(s, prof, f"settled_{kind}")
    finally:
        s.close()
        if o.proc is not None and o.proc.poll() is None:
            o.stop(signal.SIGTERM)
        o.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    prof = env("PROF_DIR", "")
    if prof:
        os.makedirs(prof, exist_ok=True)
    for kind in env("KINDS", "flv rtmp rtsp rtspudp").split():
        one_server(kind, prof)
    return 0


if __name__ == "__main__":
    sys.exit(main())
