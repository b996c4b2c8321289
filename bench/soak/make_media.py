"""Writes the fleet's media file (bench/sip/device_fleet.cc --media): the PS camera's H.264 (2 s GOP,
two B-frames, access unit delimiters) and 44.1 kHz AAC as frames in decode order, big-endian:
"OMPSES1\\n", u32 count, u32 duration (90 kHz, the loop's length), then per frame u32 dts, u32 pts,
u8 stream id, u8 key, u32 length and the bytes.

  python3 bench/soak/make_media.py OUT.bin [--seconds 60]
"""
import argparse
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from ps_camera import media  # noqa: E402

VIDEO_FRAME = 3600  # 25 fps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seconds", type=int, default=60)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        items = media(folder, a.seconds)
    first = items[0][0]
    last_video = max(d for d, _, sid, _, _ in items if sid == 0xE0)
    duration = last_video - first + VIDEO_FRAME
    # AAC runs past the video by its priming: frames beyond one loop from the first would overlap
    # the next loop's first ones
    first_audio = min((d for d, _, sid, _, _ in items if sid != 0xE0), default=first)
    items = [e for e in items if e[2] == 0xE0 or e[0] < first_audio + duration]
    with open(a.out, "wb") as f:
        f.write(b"OMPSES1\n" + struct.pack(">II", len(items), duration))
        for dts, pts, sid, key, data in items:
            f.write(struct.pack(">IIBBI", dts - first, pts - first, sid, 1 if key else 0, len(data)) + data)
    print(f"{a.out}: {len(items)} frames, {duration / 90000:.2f} s")


if __name__ == "__main__":
    main()
