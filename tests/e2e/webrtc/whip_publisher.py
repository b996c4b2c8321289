"""A WHIP publisher (aiortc): H.264 (or with --h265 H.265) from a test pattern and Opus (or with
--audio PCMA or PCMU G.711) from a tone, for a while; --bare-static leaves out the rtpmap lines
of the static audio types 0 and 8, as some encoders write their offers.

Prints one JSON line {"status", "location", "answer"} once answered, then publishes until
killed or --seconds have passed. Only loopback candidates are gathered.
"""
import argparse
import asyncio
import sys

from aiortc import RTCConfiguration, RTCPeerConnection
from aiortc.contrib.media import MediaPlayer

from signalling import publish_offer

import aiortc.codecs.h264 as h264
import fractions


def encoder_with_gop(codec_name, width, height, bitrate):
    # aiortc's encoder ignores PLI; a key frame every 2 s, as a camera sends them, lets
    # players join (the stock one sends a single key frame at the start).
    import av
    codec = av.CodecContext.create(codec_name, "w")
    codec.width, codec.height, codec.bit_rate, codec.pix_fmt = width, height, bitrate, "yuv420p"
    codec.framerate = fractions.Fraction(h264.MAX_FRAME_RATE, 1)
    codec.time_base = fractions.Fraction(1, h264.MAX_FRAME_RATE)
    codec.gop_size = 2 * h264.MAX_FRAME_RATE
    codec.options = {"profile": "baseline", "level": "31", "tune": "zerolatency"}
    codec.open()
    return codec, codec_name == "h264_omx"


h264.create_encoder_context = encoder_with_gop


async def run(args):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    video = MediaPlayer("testsrc2=size=640x360:rate=25", format="lavfi")
    audio = MediaPlayer("sine=frequency=440:sample_rate=48000", format="lavfi")
    vt = pc.addTransceiver(video.video, direction="sendonly")
    # H.264 (or H.265) only, as cameras and browsers publishing to this server send.
    from aiortc.rtcrtpsender import RTCRtpSender
    if args.h265:
        import h265  # noqa: F401 (teaches aiortc H.265)
    caps = RTCRtpSender.getCapabilities("video")
    want = ("video/H265",) if args.h265 else ("video/H264", "video/rtx")
    vt.setCodecPreferences([c for c in caps.codecs if c.mimeType in want])
    if not args.no_audio:
        at = pc.addTransceiver(audio.audio, direction="sendonly")
        acaps = RTCRtpSender.getCapabilities("audio")
        at.setCodecPreferences([c for c in acaps.codecs if c.mimeType == "audio/" + args.audio])
    def bare(offer):
        return "".join(l for l in offer.splitlines(True) if not l.startswith(("a=rtpmap:0 ", "a=rtpmap:8 ")))

    await publish_offer(pc, args.url, args.seconds, bare if args.bare_static else lambda sdp: sdp)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--no-audio", action="store_true")
    p.add_argument("--h265", action="store_true", help="video in H.265")
    p.add_argument("--audio", default="opus", choices=["opus", "PCMA", "PCMU"])
    p.add_argument("--bare-static", action="store_true", help="no rtpmap lines for payload types 0 and 8")
    asyncio.run(run(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
