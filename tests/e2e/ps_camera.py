"""A GB28181-style camera for the tests: H.264 (two B-frames) and AAC from ffmpeg, written as an
MPEG program stream the way cameras write it (a pack header per frame, the stream map before
key frames, PES packets with PTS and DTS) and sent as RTP over UDP to a loopback port, paced at
real time."""
import json
import os
import socket
import struct
import subprocess
import threading
import time


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def pack_header(scr):
    b = bytearray(b"\x00\x00\x01\xba")
    b.append(0x40 | ((scr >> 27) & 0x38) | 0x04 | ((scr >> 28) & 0x03))
    b.append((scr >> 20) & 0xFF)
    b.append(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03))
    b.append((scr >> 5) & 0xFF)
    b.append(((scr << 3) & 0xF8) | 0x04)
    b.append(0x01)
    b += b"\x01\x89\xc3\xf8"  # mux rate, no stuffing
    return bytes(b)


def stream_map():
    es = bytes([0x1B, 0xE0, 0, 0, 0x0F, 0xC0, 0, 0])
    body = bytes([0xE0, 0xFF, 0, 0]) + struct.pack(">H", len(es)) + es
    head = b"\x00\x00\x01\xbc" + struct.pack(">H", len(body) + 4) + body
    return head + struct.pack(">I", crc32_mpeg(head))


def ts_bytes(prefix, t):
    return bytes([(prefix << 4) | ((t >> 29) & 0x0E) | 1, (t >> 22) & 0xFF, ((t >> 14) & 0xFE) | 1,
                  (t >> 7) & 0xFF, ((t << 1) & 0xFE) | 1])


def pes(sid, data, pts, dts):
    out = b""
    first = True
    while data or first:
        chunk, data = data[:60000], data[60000:]
        if first and dts != pts:
            hdr = bytes([0x80, 0xC0, 10]) + ts_bytes(3, pts) + ts_bytes(1, dts)
        elif first:
            hdr = bytes([0x80, 0x80, 5]) + ts_bytes(2, pts)
        else:
            hdr = bytes([0x80, 0x00, 0])
        out += b"\x00\x00\x01" + bytes([sid]) + struct.pack(">H", len(hdr) + len(chunk)) + hdr + chunk
        first = False
    return out


_made = {}


def media(folder, seconds):
    """[(dts 90k, pts 90k, sid, key, bytes)] in decode order, audio and video interleaved. Made
    once per folder and length: a test makes it before it presses play, since a receiver that
    waits longer than its time-out for the first packet closes (ffmpeg is slow on a loaded host)."""
    if (folder, seconds) not in _made:
        _made[(folder, seconds)] = _make_media(folder, seconds)
    return _made[(folder, seconds)]


def _make_media(folder, seconds):
    mp4 = os.path.join(folder, "cam.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", str(seconds), "-c:v", "libx264", "-preset",
                    "veryfast", "-bf", "2", "-g", "50", "-threads", "1", "-x264-params", "aud=1", "-c:a", "aac",
                    "-ar", "44100", mp4], check=True, timeout=120)
    return frames_of(mp4)


def frames_of(mp4):
    """The file's H.264 (with access unit delimiters) and AAC as [(dts, pts, sid, key, bytes)]."""
    v = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", mp4, "-map", "0:v", "-c", "copy", "-bsf:v",
                        "h264_mp4toannexb", "-f", "h264", "-"], check=True, capture_output=True, timeout=60).stdout
    a = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", mp4, "-map", "0:a", "-c", "copy", "-f", "adts",
                        "-"], check=True, capture_output=True, timeout=60).stdout
    probe = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                                       "packet=codec_type,pts_time,dts_time,flags", "-of", "json", mp4],
                                      check=True, capture_output=True, timeout=60).stdout)["packets"]
    vt = [p for p in probe if p["codec_type"] == "video"]
    at = [p for p in probe if p["codec_type"] == "audio"]
    frames = [f for f in v.split(b"\x00\x00\x00\x01\x09") if f]
    assert len(frames) == len(vt), (len(frames), len(vt))
    out = []
    base = 90000 * 10  # a camera's clock is anywhere; 10 s keeps the first decode times positive
    for f, p in zip(frames, vt):
        d, t = base + round(float(p["dts_time"]) * 90000), base + round(float(p["pts_time"]) * 90000)
        out.append((d, t, 0xE0, "K" in p["flags"], b"\x00\x00\x00\x01\x09" + f))
    i = 0
    for p in at:
        n = ((a[i + 3] & 0x03) << 11) | (a[i + 4] << 3) | (a[i + 5] >> 5)
        t = base + round(float(p["pts_time"]) * 90000)
        out.append((t, t, 0xC0, False, a[i:i + n]))
        i += n
    out.sort(key=lambda e: (e[0], e[2] != 0xE0))
    return out


class PsCamera:
    def __init__(self, folder, port, seconds=24):
        self.items = media(folder, seconds)
        self.port = port
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _run(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        seq = 0
        start, first = time.monotonic(), self.items[0][0]
        for dts, pts, sid, key, data in self.items:
            if self.stop.is_set():
                break
            wait = (dts - first) / 90000 - (time.monotonic() - start)
            if wait > 0:
                time.sleep(wait)
            unit = pack_header(dts) + (stream_map() if key else b"") + pes(sid, data, pts, dts)
            for off in range(0, len(unit), 1400):
                chunk = unit[off:off + 1400]
                marker = 0x80 if off + 1400 >= len(unit) else 0
                hdr = struct.pack(">BBHII", 0x80, marker | 96, seq & 0xFFFF, dts & 0xFFFFFFFF, 0x0BADCAFE)
                s.sendto(hdr + chunk, ("127.0.0.1", self.port))
                seq += 1
        s.close()

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)
