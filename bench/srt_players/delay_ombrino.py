"""SRT publish-to-play delay against the running ombrino. One ffmpeg encodes a camera-like
1 Mbit/s 640x360 stream (libx264 veryfast, key frame every 2 s, B-frames, AAC 48 kHz, -re) whose
time stamps start at the wall clock (-output_ts_offset) and sends the same TS both to the server
over SRT (m=publish) and to a player that listens itself (the best path: encoder, one SRT leg);
N players read the stream back from the server over SRT (m=request). All use the default SRT
latency. The server restamps the stream, so each of its video packets is matched to the direct
player's packet by the time-stamp offset under which their sizes agree; the server's share of the delay is the
difference of the two arrival times. The direct player's arrival minus the wall-clock time
stamp is printed too; it also holds ffmpeg's start-up, so it is an upper bound of the best path.

  OMBRINO_BIN=build-rel/bin/ombrino /usr/bin/python3 bench/srt_players/delay_ombrino.py [players] [seconds]
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402
from test_srt import SrtServer, free_udp_port  # noqa: E402

WRAP = (1 << 33) / 90000.0  # MPEG-TS time stamps wrap after about 26.5 hours
CAMERA = ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
          "-c:v", "libx264", "-preset", "veryfast", "-b:v", "1M", "-maxrate", "1M", "-bufsize", "1M", "-g", "50",
          "-bf", "2", "-c:a", "aac", "-ar", "48000", "-f", "mpegts"]


class Player:
    """ffmpeg copying the video to framecrc lines (one per packet, flushed at once): the arrival
    wall time and the time stamp of each packet after a warm-up."""

    def __init__(self, url, warmup):
        self.got = []  # (arrival, dts in seconds, size)
        self.proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-map", "0:v", "-c", "copy",
                                      "-copyts", "-flush_packets", "1", "-f", "framecrc", "-"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.warm_until = time.monotonic() + warmup
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        tb = 1 / 90000
        for ln in self.proc.stdout:
            now = time.time() % WRAP
            if ln.startswith("#tb 0:"):
                num, den = ln.split(":", 1)[1].strip().split("/")
                tb = int(num) / int(den)
                continue
            f = ln.split(",")
            if ln.startswith("#") or len(f) < 2 or time.monotonic() < self.warm_until:
                continue
            self.got.append((now, int(f[1]) * tb, int(f[4])))

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def summary(name, delays):
    if not delays:
        return f"{name}: no packets"
    s = sorted(delays)
    return (f"{name}: {len(s)} video packets, p50 {statistics.median(s):.0f} ms, "
            f"p99 {s[min(len(s) - 1, int(len(s) * 0.99))]:.0f} ms, max {s[-1]:.0f} ms")


def matched(direct, player):
    """Arrival differences of the player's packets and the same packets at the direct player. The
    time stamps step evenly, so the offset is the one under which the packet sizes agree (the
    server may add or drop a few bytes of framing per picture)."""
    at = {round(d * 1000): (t, n) for t, d, n in direct}
    best, offset = 0, None
    for _, d0, _ in direct:
        c = round(d0 * 1000) - round(player[0][1] * 1000)
        hits = sum(1 for _, d, n in player[:100] if round(d * 1000) + c in at and abs(at[round(d * 1000) + c][1] - n) < 64)
        if hits > best:
            best, offset = hits, c
    if offset is None or best < min(50, len(player)) // 2:
        return []
    # The GOP cache a player gets at its start was sent before it joined: only pictures that
    # reached the direct player after the player's first packet count.
    start = player[0][0]
    return [(t - at[round(d * 1000) + offset][0]) * 1000 for t, d, _ in player
            if round(d * 1000) + offset in at and at[round(d * 1000) + offset][0] >= start]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    root = tempfile.mkdtemp(prefix="srt-delay-")
    o = e2e.Ombrino(root)
    s = SrtServer(o)
    players = []
    direct = None
    try:
        s.start_srt({"LogConfig": {"Level": "3"}})
        port = free_udp_port()
        direct = Player(f"srt://127.0.0.1:{port}?mode=listener", 0)
        time.sleep(0.5)
        out = f"[f=mpegts]{s.srt('cam1', 'publish')}|[f=mpegts]srt://127.0.0.1:{port}?mode=caller"
        start = time.time() % WRAP
        pub = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", *CAMERA[:4], "-re", *CAMERA[4:-2],
                                "-output_ts_offset", f"{start:.6f}", "-map", "0:v", "-map", "1:a", "-f", "tee", out],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s.procs.append(pub)
        s.wait_playable(s.flv())
        players = [Player(s.srt("cam1", "request"), 3) for _ in range(n)]
        time.sleep(seconds + 3)
        for p in players + [direct]:
            p.stop()
        leg = [((t - d) % WRAP) * 1000 for t, d, _ in direct.got[-len(direct.got) // 2:]]
        added = [x for p in players if p.got for x in matched(direct.got, p.got)]
        print(summary("best path (encoder, ffmpeg's start, one SRT leg)", leg), flush=True)
        print(summary(f"added by ombrino ({n} SRT players)", added), flush=True)
    finally:
        for p in players + ([direct] if direct else []):
            if p.proc.poll() is None:
                p.stop()
        s.close()
        if o.proc is not None and o.proc.poll() is None:
            o.stop(signal.SIGTERM)
        o.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
