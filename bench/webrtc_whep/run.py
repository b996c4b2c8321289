"""WHEP players of one 0.6 Mbit/s stream against the running ombrino: server CPU per 100
players (SRTP included) and memory per peer connection.

  /usr/bin/python3 bench/webrtc_whep/run.py build-rel/bin/ombrino 50 20   # binary, players, seconds

WHEP_BENCH_INPUT=rtsp publishes the camera over RTSP instead of RTMP. With WHEP_BENCH_PERF=<file> set, `perf record -g` samples the server over the measured seconds
(read it with `perf report -i <file>`).

The players are aiortc peer connections in this one process; they receive, decrypt and
depacketise but do not decode (the client would cost far more than the server). The server's
CPU is read from /proc over the measured seconds, its RSS before and after the players joined.
"""
import asyncio
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "webrtc"))

import aiortc.rtcrtpreceiver as receiver  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection  # noqa: E402

from rtc_server import whep_join  # noqa: E402


def drain(loop, input_q, output_q):
    # Frames are taken off the queue without decoding.
    while input_q.get() is not None:
        pass


receiver.decoder_worker = drain


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def heap_kb(port):
    """What the application holds on tcmalloc's heap (the pprof section's allocator figures)."""
    import urllib.request
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/debug/pprof/allocs", timeout=10) as r:
            for line in r.read().decode().splitlines():
                if "Bytes in use by application" in line:
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0


def proc_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def player(url, pcs):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pcs.append(pc)
    await whep_join(pc, url)


async def measure(pid, port, url, n, seconds):
    pcs = []
    rss0 = proc_rss_kb(pid)

    async def join(k):
        for i in range(0, k, 10):
            await asyncio.gather(*(player(url, pcs) for _ in range(min(10, k - i))))
        await asyncio.sleep(5)  # every connection through ICE and DTLS, media flowing

    # The second half's RSS slope leaves out what the first joins wake once (threads, arenas).
    await join(n // 2)
    rss_half, heap_half = proc_rss_kb(pid), heap_kb(port)
    await join(n - n // 2)
    heap_full = heap_kb(port)
    connected = sum(1 for pc in pcs if pc.connectionState == "connected")
    cpu0, t0 = proc_cpu(pid), time.monotonic()
    perf = None
    if os.environ.get("WHEP_BENCH_PERF"):
        perf = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-p", str(pid), "-o",
                                 os.environ["WHEP_BENCH_PERF"], "--", "sleep", str(seconds)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    await asyncio.sleep(seconds)
    cpu1, t1 = proc_cpu(pid), time.monotonic()
    rss1 = proc_rss_kb(pid)
    if perf:
        perf.wait(timeout=60)
    for pc in pcs:
        await pc.close()
    half = max(n - n // 2, 1)
    return (connected, (cpu1 - cpu0) / (t1 - t0), (rss1 - rss0) / max(n, 1), (rss1 - rss_half) / half,
            (heap_full - heap_half) / half)


def main():
    binary, n, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    # The e2e helpers find the server through the environment.
    os.environ["OMBRINO_BIN"] = os.path.abspath(binary)
    from rtc_server import rtc_server
    from test_stream_server import q, wait_until
    import conftest as e2e
    # WHEP_BENCH_INPUT=rtsp publishes the camera over RTSP (TCP), the way cameras reach the server.
    rtsp_in = os.environ.get("WHEP_BENCH_INPUT", "rtmp") == "rtsp"
    changes = {"PprofConfig": {"Enable": "true"}}
    rtsp_port = e2e.free_port()
    if rtsp_in:
        changes["RtspConfig"] = {"Enable": "true", "Addr": q(f"127.0.0.1:{rtsp_port}")}
    with rtc_server(binary, "ombrino-bench-rtc-", changes) as (s, o):
        if rtsp_in:
            from test_webrtc import CAMERA_ARGS
            cam = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *CAMERA_ARGS[:-2], "-f", "rtsp", "-rtsp_transport",
                                    "tcp", f"rtsp://127.0.0.1:{rtsp_port}/live/cam1"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            s.procs.append(cam)
        else:
            s.publish_camera()
        wait_until(lambda: subprocess.run(["ffprobe", "-v", "error", s.flv()], capture_output=True,
                                          timeout=30).returncode == 0, 30, "stream published")
        idle0, t0 = proc_cpu(o.proc.pid), time.monotonic()
        time.sleep(seconds)
        idle = (proc_cpu(o.proc.pid) - idle0) / (time.monotonic() - t0)
        connected, busy, rss, slope, heap = asyncio.run(measure(o.proc.pid, s.http_port, s.whep(), n, seconds))
        per100 = (busy - idle) * 100 / max(connected, 1)
        print(f"players={n} connected={connected} server_cpu_idle={idle:.3f} server_cpu={busy:.3f} "
              f"per_100_players={per100:.3f} rss_per_peer_kb={rss:.0f} rss_per_peer_second_half_kb={slope:.0f} "
              f"heap_per_peer_second_half_kb={heap:.0f} loadavg={os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
