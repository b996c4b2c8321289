"""H.265 for aiortc, which has none of its own: importing this adds the codec to aiortc's
list and an encoder for it (libx265, RFC 7798 single NAL unit and fragmentation unit
packets, a key frame with its parameter sets every 2 s or when asked)."""
import fractions

import av
import aiortc.codecs as codecs
import aiortc.rtcrtpsender as rtcrtpsender
from aiortc.codecs.base import Encoder
from aiortc.mediastreams import VIDEO_TIME_BASE, convert_timebase
from aiortc.rtcrtpparameters import RTCRtcpFeedback, RTCRtpCodecParameters

MAX_PAYLOAD = 1200


def nal_units(annexb):
    """The NAL units of an Annex-B buffer."""
    out, i, n = [], 0, len(annexb)
    starts = []
    while True:
        i = annexb.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else n
        while e > s and annexb[e - 1] == 0:  # the leading zero of a 4-byte start code
            e -= 1
        if e > s:
            out.append(annexb[s:e])
    return out


def packetize(nal):
    if len(nal) <= MAX_PAYLOAD:
        return [nal]
    typ = (nal[0] >> 1) & 0x3F
    header = bytes([(nal[0] & 0x81) | (49 << 1), nal[1]])  # fragmentation unit
    data, out = nal[2:], []
    step = MAX_PAYLOAD - 3
    for off in range(0, len(data), step):
        fu = typ | (0x80 if off == 0 else 0) | (0x40 if off + step >= len(data) else 0)
        out.append(header + bytes([fu]) + data[off:off + step])
    return out


class H265Encoder(Encoder):
    def __init__(self):
        self.codec = None

    def encode(self, frame, force_keyframe=False):
        if self.codec is None:
            self.codec = av.CodecContext.create("libx265", "w")
            self.codec.width, self.codec.height, self.codec.pix_fmt = frame.width, frame.height, "yuv420p"
            self.codec.framerate = fractions.Fraction(25, 1)
            self.codec.time_base = frame.time_base
            # Key frames every 2 s with their parameter sets, as a camera sends them.
            self.codec.options = {"preset": "ultrafast", "tune": "zerolatency",
                                  "x265-params": "keyint=50:repeat-headers=1:frame-threads=1:log-level=error"}
            self.codec.open()
        frame.pict_type = av.video.frame.PictureType.I if force_keyframe else av.video.frame.PictureType.NONE
        payloads = []
        for packet in self.codec.encode(frame):
            for nal in nal_units(bytes(packet)):
                payloads += packetize(nal)
        return payloads, convert_timebase(frame.pts, frame.time_base, VIDEO_TIME_BASE)

    def pack(self, packet):  # only for already encoded media, which this publisher never sends
        raise NotImplementedError


H265 = RTCRtpCodecParameters(mimeType="video/H265", clockRate=90000, payloadType=123,
                             rtcpFeedback=[RTCRtcpFeedback(type="nack"), RTCRtcpFeedback(type="nack", parameter="pli")])
codecs.CODECS["video"].append(H265)
stock_encoder = rtcrtpsender.get_encoder
rtcrtpsender.get_encoder = lambda c: H265Encoder() if c.mimeType.lower() == "video/h265" else stock_encoder(c)
