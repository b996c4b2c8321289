"""A player of FLV over a WebRTC data channel (aiortc): posts its offer to
/webrtc/play/live/<stream>, joins the data-channel messages in order and reads them as FLV.

Prints one JSON line: {"status", "location", "header", "video", "audio", "first_video",
"max_message", "max_tag", "messages", "bytes", "waiting", "flv_ok", "label", "closed_by_server",
"rcvbuf"}; "waiting" is what was received of a tag that never completed.
Run with /usr/bin/python3; only loopback candidates are gathered.

Its socket takes a receive buffer of 4 MB, as a browser that keeps up with the network does:
Python on a loaded machine reads the datagrams late, and the kernel would drop what an
ordered channel with at most 5 retransmissions then loses for good. --stall-after N --stall S
makes it a player that stops reading for S seconds once after N video frames.
"""
import asyncio
import json
import socket
import sys
import time

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

from signalling import delete_session, player_arguments, post_offer


class FlvReader:
    """Reads the joined byte stream: the 13-byte header, then tags with their previous-tag sizes."""

    def __init__(self):
        self.buf = bytearray()
        self.header = None
        self.tags = []  # (type, timestamp, first two body bytes)
        self.ok = True
        self.max_tag = 0

    def feed(self, b):
        self.buf += b
        if self.header is None:
            if len(self.buf) < 13:
                return
            self.header = bytes(self.buf[:13])
            del self.buf[:13]
        while len(self.buf) >= 11:
            size = int.from_bytes(self.buf[1:4], "big")
            if len(self.buf) < 11 + size + 4:
                return
            t = self.buf[0]
            ts = int.from_bytes(self.buf[4:7], "big") | self.buf[7] << 24
            prev = int.from_bytes(self.buf[11 + size:15 + size], "big")
            if t not in (8, 9, 18) or prev != 11 + size:
                self.ok = False
            self.tags.append((t, ts, bytes(self.buf[11:13])))
            self.max_tag = max(self.max_tag, 15 + size)
            del self.buf[:15 + size]


def widen_receive_buffers(pc):
    """The receive buffer of every gathered socket; 0 when aiortc's inner objects moved."""
    try:
        protocols = pc.sctp.transport.transport._connection._protocols
        got = 0
        for p in protocols:
            sock = p.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            got = sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
        return got
    except AttributeError:
        return 0


async def run(args):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    flv = FlvReader()
    out = {"messages": 0, "bytes": 0, "max_message": 0, "closed_by_server": False, "label": None}
    done = asyncio.Event()

    def counts():
        return sum(1 for t in flv.tags if t[0] == 9), sum(1 for t in flv.tags if t[0] == 8)

    @pc.on("datachannel")
    def on_channel(ch):
        out["label"] = ch.label

        @ch.on("message")
        def on_message(m):
            if isinstance(m, str):
                m = m.encode()
            out["messages"] += 1
            out["max_message"] = max(out["max_message"], len(m))
            out["bytes"] += len(m)
            flv.feed(m)
            v, a = counts()
            if args.stall and not out.get("stalled") and v >= args.stall_after:
                out["stalled"] = True
                time.sleep(args.stall)  # the whole player stops, as a frozen tab does
            if v >= args.video and a >= args.audio:
                done.set()

    @pc.on("connectionstatechange")
    async def on_state():
        if pc.connectionState in ("failed", "closed"):
            out["closed_by_server"] = True
            done.set()

    # A browser offers SCTP only with a channel of its own; the server opens the FLV channel.
    pc.createDataChannel("probe")
    await pc.setLocalDescription(await pc.createOffer())
    out["rcvbuf"] = widen_receive_buffers(pc)
    status, headers, answer = post_offer(args.url, pc.localDescription.sdp)
    out.update({"status": status, "location": headers.get("Location", ""), "answer": answer})
    if status != 201:
        print(json.dumps(out), flush=True)
        await pc.close()
        return
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    try:
        await asyncio.wait_for(done.wait(), args.timeout)
    except asyncio.TimeoutError:
        pass
    v, a = counts()
    video = [t for t in flv.tags if t[0] == 9]
    out.update({"header": flv.header.hex() if flv.header else None, "video": v, "audio": a, "waiting": len(flv.buf),
                "flv_ok": flv.ok, "max_tag": flv.max_tag, "first_video": [t[2].hex() for t in video[:2]]})
    if args.delete and out["location"]:
        out["delete_status"] = delete_session(args.url, out["location"])
    print(json.dumps(out), flush=True)
    await pc.close()


def main():
    p = player_arguments()
    p.add_argument("--stall", type=float, default=0)
    p.add_argument("--stall-after", type=int, default=0)
    asyncio.run(run(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
