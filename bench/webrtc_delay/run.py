"""Publish-to-play delay over WHIP and WHEP against the running ombrino, on loopback.

  /usr/bin/python3 bench/webrtc_delay/run.py build-rel/bin/ombrino [seconds=20] [players=1]

An aiortc publisher (its own process) sends H.264 (30 frames a second, a key frame every 2 s,
baseline, zerolatency) and Opus over WHIP; each picture carries the monotonic clock at its
capture in milliseconds, drawn as 32 black or white blocks (24 bits of time, 8 check bits),
which survives the encoder. aiortc players in this process play the stream over WHEP, decode
every picture, read the blocks back and take the delay as their arrival (after decoding) minus
the stamp: the same machine, the same clock. The pictures of the first 3 s of a player (the
group's cached GOP, sent at once on join) are left out. Prints p50, p99 and max over all players.
With DELAY_BENCH_PERF=<file> set, `perf record -g` samples the server over the measured time.
"""
import asyncio
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "webrtc"))

import numpy as np  # noqa: E402
from av import VideoFrame  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription, VideoStreamTrack  # noqa: E402

import whip_publisher  # noqa: E402,F401  (its encoder with a 2 s GOP)
from signalling import post_offer  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "webrtc_whep"))
from rtc_server import rtc_server, whep_join  # noqa: E402

W, H = 640, 360
COLS, ROWS = 8, 4
BW, BH = W // COLS, 180 // ROWS
SKIP_S = 3.0


def now_ms():
    return time.monotonic_ns() // 1_000_000


def check_bits(v):
    return (v ^ (v >> 8) ^ (v >> 16) ^ 0x5A) & 0xFF


def stamp_word(ms):
    v = ms & 0xFFFFFF
    return (v << 8) | check_bits(v)


def read_word(gray):
    """The stamp of a decoded picture, or None when its check bits do not match."""
    word = 0
    for i in range(32):
        r, c = divmod(i, COLS)
        y, x = r * BH, c * BW
        block = gray[y + BH // 4:y + 3 * BH // 4, x + BW // 4:x + 3 * BW // 4]
        word = (word << 1) | (1 if block.mean() > 128 else 0)
    v = word >> 8
    return v if (word & 0xFF) == check_bits(v) else None


class StampedTrack(VideoStreamTrack):
    """Moving bars below, the capture time in blocks above."""

    def __init__(self):
        super().__init__()
        self.n = 0
        xs = np.arange(W)
        self.bars = [((((xs + 6 * k) // 32) % 2) * 120 + 60).astype(np.uint8) for k in range(64)]

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        yuv = np.full((H * 3 // 2, W), 128, dtype=np.uint8)
        yuv[180:H, :] = self.bars[self.n % 64][None, :]
        word = stamp_word(now_ms())
        for i in range(32):
            r, c = divmod(i, COLS)
            yuv[r * BH:(r + 1) * BH, c * BW:(c + 1) * BW] = 235 if (word >> (31 - i)) & 1 else 16
        self.n += 1
        frame = VideoFrame.from_ndarray(yuv, format="yuv420p")
        frame.pts, frame.time_base = pts, time_base
        return frame


async def publish(url, seconds):
    from aiortc.contrib.media import MediaPlayer
    from aiortc.rtcrtpsender import RTCRtpSender
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    vt = pc.addTransceiver(StampedTrack(), direction="sendonly")
    caps = RTCRtpSender.getCapabilities("video")
    vt.setCodecPreferences([c for c in caps.codecs if c.mimeType in ("video/H264", "video/rtx")])
    audio = MediaPlayer("sine=frequency=440:sample_rate=48000", format="lavfi")
    pc.addTransceiver(audio.audio, direction="sendonly")
    await pc.setLocalDescription(await pc.createOffer())
    status, headers, answer = await asyncio.get_running_loop().run_in_executor(None, post_offer, url,
                                                                               pc.localDescription.sdp)
    print(json.dumps({"status": status}), flush=True)
    if status == 201:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        await asyncio.sleep(seconds)
    await pc.close()


async def play(url, seconds, delays, counts):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    done = asyncio.Event()

    async def consume(track):
        first = None
        while not done.is_set():
            try:
                frame = await track.recv()
            except Exception:
                return
            at = now_ms()
            if track.kind != "video":
                continue
            counts["frames"] += 1
            if first is None:
                first = at
            v = await asyncio.get_running_loop().run_in_executor(None, read_word, frame.to_ndarray(format="gray"))
            if v is None:
                counts["unreadable"] += 1
                continue
            if at - first < SKIP_S * 1000:
                continue
            delays.append(((at & 0xFFFFFF) - v) % (1 << 24))
            if at - first > (SKIP_S + seconds) * 1000:
                done.set()

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(consume(track))

    await whep_join(pc, url)
    try:
        await asyncio.wait_for(done.wait(), seconds + SKIP_S + 30)
    except asyncio.TimeoutError:
        counts["timeouts"] += 1
    await pc.close()


def pct(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))] if v else float("nan")


def main():
    if sys.argv[1] == "--publish":
        asyncio.run(publish(sys.argv[2], float(sys.argv[3])))
        return
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    players = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    with rtc_server(binary, "ombrino-bench-delay-") as (s, o):
        whip = f"http://127.0.0.1:{s.http_port}/live/delay.whip"
        pub = subprocess.Popen(["/usr/bin/python3", os.path.abspath(__file__), "--publish", whip,
                                str(seconds + SKIP_S + 60)], stdout=subprocess.PIPE)
        s.procs.append(pub)
        line = json.loads(pub.stdout.readline() or b"{}")
        assert line.get("status") == 201, line
        time.sleep(3)  # ICE, DTLS and the first key frame; the players skip their first seconds anyway
        perf = None
        if os.environ.get("DELAY_BENCH_PERF"):
            perf = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-p", str(o.proc.pid), "-o",
                                     os.environ["DELAY_BENCH_PERF"], "--", "sleep", str(seconds + SKIP_S)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        load0 = os.getloadavg()[0]
        delays, counts = [], {"frames": 0, "unreadable": 0, "timeouts": 0}

        async def all_players():
            await asyncio.gather(*(play(s.whep("delay"), seconds, delays, counts) for _ in range(players)))

        asyncio.run(all_players())
        if perf:
            perf.wait(timeout=60)
        print(f"players={players} frames={counts['frames']} measured={len(delays)} unreadable={counts['unreadable']} "
              f"timeouts={counts['timeouts']} delay_ms p50={pct(delays, 0.5)} p99={pct(delays, 0.99)} "
              f"max={max(delays) if delays else 'nan'} min={min(delays) if delays else 'nan'} "
              f"loadavg={load0:.1f}-{os.getloadavg()[0]:.1f}")

if __name__ == "__main__":
    main()
