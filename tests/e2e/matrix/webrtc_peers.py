"""The matrix test's WebRTC peers (aiortc), loopback candidates only.

  webrtc_peers.py play URL [--seconds S]   WHEP: counts the frames decoded over S seconds from
                                           the first one; prints one JSON line.
  webrtc_peers.py publish URL FILE         WHIP: sends the coded frames of FILE (MPEG-TS with
                                           H.264 and Opus) as they are, paced at their times;
                                           prints one JSON line once answered.
"""
import argparse
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "webrtc"))

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.contrib.media import MediaPlayer  # noqa: E402

from signalling import post_offer, publish_offer  # noqa: E402  (also keeps ICE on loopback)


async def play(args):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    counts = {"video": 0, "audio": 0}
    first = {}
    done = asyncio.Event()

    # Frames over --seconds of media by their RTP times (a loaded machine may run the publisher
    # slower than real time), within 3 x --seconds of wall time.
    async def consume(track):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            now = time.monotonic()
            if track.kind == "video":
                if "video" not in first:
                    first["video"], first["pts"] = now, frame.pts
                media = float((frame.pts - first["pts"]) * frame.time_base) if frame.pts is not None else 0
                if media >= args.seconds or now - first["video"] >= 3 * args.seconds:
                    first["media"] = media
                    done.set()
                    return
            if "video" in first:
                counts[track.kind] += 1

    pc.on("track", lambda track: asyncio.ensure_future(consume(track)))

    @pc.on("connectionstatechange")
    async def on_state():
        if pc.connectionState in ("failed", "closed"):
            done.set()

    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    status, _, answer = post_offer(args.url, pc.localDescription.sdp)
    out = {"status": status}
    if status != 201:
        out["body"] = answer[:300]
    else:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        try:
            await asyncio.wait_for(done.wait(), 3 * args.seconds + 20)
        except asyncio.TimeoutError:
            pass
        out.update(frames=counts["video"], audio=counts["audio"], started="video" in first,
                   state=pc.connectionState, advanced=first.get("media", 0))
    print(json.dumps(out), flush=True)
    await pc.close()


async def publish(args):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    media = MediaPlayer(args.file, decode=False)
    from aiortc.rtcrtpsender import RTCRtpSender
    vt = pc.addTransceiver(media.video, direction="sendonly")
    vt.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs
                            if c.mimeType in ("video/H264", "video/rtx")])
    pc.addTransceiver(media.audio, direction="sendonly")
    await publish_offer(pc, args.url, args.seconds)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["play", "publish"])
    p.add_argument("url")
    p.add_argument("file", nargs="?")
    p.add_argument("--seconds", type=float, default=10)
    args = p.parse_args()
    asyncio.run(play(args) if args.mode == "play" else publish(args))


if __name__ == "__main__":
    sys.exit(main())
