#!/usr/bin/python3
"""A WebSocket player: reads every binary message of ws://127.0.0.1:PORT/PATH until the server
closes, and checks that each message holds whole units of the given kind.

flv: the first message is the 13-byte FLV header, each later one exactly one FLV tag.
ts:  every message is a run of whole 188-byte TS packets.
mp4: every message is a run of whole ISO BMFF boxes, the first one starting with "ftyp".
Prints "ok <messages> <bytes>" and exits 0, or prints the fault and exits 1."""
import asyncio
import sys

import websockets


def check_flv(i, m):
    if i == 0:
        if len(m) != 13 or m[:3] != b"FLV":
            return "first message is not the FLV header: len=%d" % len(m)
        return None
    if len(m) < 15:
        return "message %d shorter than a tag: %d" % (i, len(m))
    size = int.from_bytes(m[1:4], "big")
    if size + 15 != len(m):
        return "message %d: tag data size %d, message %d" % (i, size, len(m))
    if int.from_bytes(m[-4:], "big") != size + 11:
        return "message %d: wrong previous tag size" % i
    if m[0] not in (8, 9, 18):
        return "message %d: tag type %d" % (i, m[0])
    return None


def check_ts(i, m):
    if len(m) == 0 or len(m) % 188:
        return "message %d: %d bytes is not whole TS packets" % (i, len(m))
    for off in range(0, len(m), 188):
        if m[off] != 0x47:
            return "message %d: no sync byte at %d" % (i, off)
    return None


def check_mp4(i, m):
    off = 0
    while off < len(m):
        if off + 8 > len(m):
            return "message %d: box header cut at %d" % (i, off)
        size = int.from_bytes(m[off:off + 4], "big")
        if size < 8 or off + size > len(m):
            return "message %d: box size %d at %d of %d" % (i, size, off, len(m))
        if i == 0 and off == 0 and m[4:8] != b"ftyp":
            return "first box is %r" % m[4:8]
        off += size
    return None


async def main(port, path, kind):
    check = {"flv": check_flv, "ts": check_ts, "mp4": check_mp4}[kind]
    n = total = 0
    async with websockets.connect("ws://127.0.0.1:%s%s" % (port, path), max_size=None, open_timeout=30) as ws:
        try:
            while True:
                m = await asyncio.wait_for(ws.recv(), 30)
                if not isinstance(m, bytes):
                    print("text message %d" % n)
                    return 1
                err = check(n, m)
                if err:
                    print(err)
                    return 1
                n += 1
                total += len(m)
        except websockets.ConnectionClosed:
            pass
    print("ok %d %d" % (n, total))
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3])))
