"""A WHEP player (aiortc): posts its offer, plays for a while, counts decoded frames.

Prints one JSON line: {"status", "location", "video", "audio", "answer"}; with --rtp also
"rtp": per kind the [timestamp, payload size] of the first RTP packets received.
Run with /usr/bin/python3; only loopback candidates are gathered.
"""
import asyncio
import json
import re
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.rtcrtpreceiver import RTCRtpReceiver

from signalling import delete_session, player_arguments, post_offer


class LossyRelay:
    """Between the player and the server: drops a share of the server's video RTP and notes
    which of the dropped packets (SSRC and sequence number stay readable in SRTP) come again.
    The drops are evenly spaced, so a run of a given length always loses as many packets."""

    def __init__(self, server, video_pt, drop):
        self.server, self.video_pt = server, video_pt
        self.every = max(1, round(1 / drop))
        self.seen = 0
        self.client = None
        self.dropped, self.repaired = set(), set()

    async def start(self):
        loop = asyncio.get_running_loop()
        relay = self

        class FromClient(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                relay.client = addr
                relay.to_server.sendto(data)

        class FromServer(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                if relay.client is None:
                    return
                if len(data) >= 12 and 128 <= data[0] <= 191 and (data[1] & 0x7F) == relay.video_pt:
                    key = (data[8:12], int.from_bytes(data[2:4], "big"))
                    if key in relay.dropped:
                        relay.repaired.add(key)
                    else:
                        relay.seen += 1
                        if relay.seen % relay.every == relay.every // 2:
                            relay.dropped.add(key)
                            return
                relay.listen.sendto(data, relay.client)

        self.listen, _ = await loop.create_datagram_endpoint(FromClient, local_addr=("127.0.0.1", 0))
        self.to_server, _ = await loop.create_datagram_endpoint(FromServer, remote_addr=self.server)
        return self.listen.get_extra_info("sockname")[1]


async def relayed(answer, drop):
    """The answer with its candidates pointing at a lossy relay in front of the server."""
    cand = re.search(r"a=candidate:\S+ 1 udp \d+ (\S+) (\d+) typ host", answer)
    pt = int(re.search(r"m=video \d+ \S+ (\d+)", answer).group(1))
    relay = LossyRelay((cand.group(1), int(cand.group(2))), pt, drop)
    port = await relay.start()
    return re.sub(r"(a=candidate:\S+ 1 udp \d+ \S+ )\d+", lambda m: m.group(1) + str(port), answer), relay


def record_rtp(into, limit=500):
    """Notes what each packet the receivers get carries, before jitter buffers and decoders."""
    handle = RTCRtpReceiver._handle_rtp_packet

    async def noted(self, packet, arrival_time_ms):
        if self._track is not None:
            seen = into.setdefault(self._track.kind, [])
            if len(seen) < limit:
                seen.append([packet.timestamp, len(packet.payload)])
        return await handle(self, packet, arrival_time_ms)

    RTCRtpReceiver._handle_rtp_packet = noted


async def run(args):
    rtp = {}
    if args.rtp:
        record_rtp(rtp)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    counts = {"video": 0, "audio": 0}
    state = {"closed": False}
    done = asyncio.Event()

    async def consume(track):
        while True:
            try:
                await track.recv()
            except Exception:
                return
            counts[track.kind] += 1
            if counts["video"] >= args.video and counts["audio"] >= args.audio:
                done.set()

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(consume(track))

    @pc.on("connectionstatechange")
    async def on_state():
        if pc.connectionState in ("failed", "closed"):
            state["closed"] = True
            done.set()

    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    status, headers, answer = post_offer(args.url, pc.localDescription.sdp)
    out = {"status": status, "location": headers.get("Location", ""), "answer": answer}
    if status != 201:
        print(json.dumps(out), flush=True)
        await pc.close()
        return
    relay = None
    if args.drop:
        answer, relay = await relayed(answer, args.drop)
    try:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    except Exception as e:  # an answer the player refuses
        out["error"] = f"{type(e).__name__}: {e}"
        print(json.dumps(out), flush=True)
        await pc.close()
        return
    try:
        await asyncio.wait_for(done.wait(), args.timeout)
    except asyncio.TimeoutError:
        pass
    out.update(counts)
    if args.rtp:
        out["rtp"] = rtp
    if relay:
        out["dropped"], out["repaired"] = len(relay.dropped), len(relay.repaired)
    out["closed_by_server"] = state["closed"]
    if args.delete and out["location"]:
        out["delete_status"] = delete_session(args.url, out["location"])
        if args.after_delete:
            # Frames still decoding when DELETE went out are counted in the first half of the
            # window; only the second half says whether media went on.
            await asyncio.sleep(args.after_delete / 2)
            before = dict(counts)
            await asyncio.sleep(args.after_delete / 2)
            out["after_delete"] = {k: counts[k] - before[k] for k in counts}
            out["closed_after_delete"] = state["closed"]
    print(json.dumps(out), flush=True)
    await pc.close()


def main():
    p = player_arguments()
    p.add_argument("--after-delete", type=float, default=0)
    p.add_argument("--drop", type=float, default=0, help="share of video RTP a relay drops")
    p.add_argument("--rtp", action="store_true", help="report the first RTP packets' timestamps and sizes")
    asyncio.run(run(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
