"""RTSP players' write path on the sanitizer build: a publisher sends H.264 pictures of several
RTP packets (marker on the last) and G.711 packets (marker never set, as cameras send it);
interleaved TCP players get every packet in the published order, a UDP player gets them in
order, players that never read are cut once their queue is full while the others go on, and
players join and leave mid-picture meanwhile. Afterwards only the fast players are left and
the server ends cleanly."""
import random
import socket
import struct
import threading
import time

from rtsp_camera import RtspConn, rtspvaz  # noqa: F401 (fixture)
from test_stream_server import wait_until

SDP = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=queue\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n"
       "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:streamid=1\r\n")
PICTURES = 3000  # 4 packets each: more than a player's queue (with a batch in flight) and socket buffers hold
BURST = 250  # pictures the publisher sends before it waits for the fast players


def rtp(pt, seq, ts, marker, payload):
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts, 0xBEEF + pt) + payload


def picture(i):
    """An IDR picture as three FU-A packets (start, middle, end with the marker), then one PCMA
    packet without the marker: (channel, packet) in the order they are published."""
    body = bytes([i & 0xFF]) * 600
    fus = [(0x85, False), (0x05, False), (0x45, True)]  # FU header: S / - / E, NAL type 5
    out = [(0, rtp(96, 3 * i + k, 3600 * i, m, bytes([0x7C, h]) + body)) for k, (h, m) in enumerate(fus)]
    out.append((2, rtp(8, i, 160 * i, False, b"\xd5" * 160)))
    return out


class Client(RtspConn):
    """A player or publisher; what follows an answer is kept for the media reader."""

    def __init__(self, port):
        super().__init__(port)
        self.s.settimeout(30)

    def play(self, uri, udp=None):
        r = self.ask("DESCRIBE", uri)
        assert r.startswith("RTSP/1.0 200"), ("DESCRIBE", r[:80])
        for k, track in enumerate(("streamid=0", "streamid=1")):
            if udp:
                p = udp[2 * k].getsockname()[1]
                t = f"RTP/AVP;unicast;client_port={p}-{udp[2 * k + 1].getsockname()[1]}"
            else:
                t = f"RTP/AVP/TCP;unicast;interleaved={2 * k}-{2 * k + 1}"
            r = self.ask("SETUP", f"{uri}/{track}", f"Transport: {t}\r\n")
            assert r.startswith("RTSP/1.0 200"), ("SETUP", track, r[:80])
        r = self.ask("PLAY", uri)
        assert r.startswith("RTSP/1.0 200"), ("PLAY", r[:80])

    def frames(self):
        """Interleaved frames as they arrive: (channel, packet); ends with the connection."""
        buf, off = self.buf, 0
        while True:
            while len(buf) - off >= 4 and buf[off] == 0x24:
                n = struct.unpack(">H", buf[off + 2:off + 4])[0]
                if len(buf) - off < 4 + n:
                    break
                yield buf[off + 1], buf[off + 4:off + 4 + n]
                off += 4 + n
            buf, off = buf[off:], 0
            try:
                chunk = self.s.recv(262144)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk


def key(ch, pkt):
    return ch, struct.unpack(">H", pkt[2:4])[0]


def test_rtsp_players_get_whole_pictures_and_slow_readers_are_cut(rtspvaz):
    rtspvaz.start_rtsp()
    port = rtspvaz.rtsp_port
    uri = f"rtsp://127.0.0.1:{port}/live/queue"
    pub = Client(port)
    assert pub.ask("ANNOUNCE", uri, "Content-Type: application/sdp\r\n", SDP).startswith("RTSP/1.0 200")
    for k in range(2):
        pub.ask("SETUP", f"{uri}/streamid={k}", f"Transport: RTP/AVP/TCP;unicast;interleaved={2 * k}-{2 * k + 1};mode=record\r\n")
    assert pub.ask("RECORD", uri).startswith("RTSP/1.0 200")
    published = [f for i in range(PICTURES) for f in picture(i)]
    order = {key(ch, p): n for n, (ch, p) in enumerate(published)}

    fast = [Client(port) for _ in range(2)]
    udp = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4)]
    for u in udp:
        u.bind(("127.0.0.1", 0))
        u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    udp_player = Client(port)
    slow = [Client(port) for _ in range(2)]
    for c in fast + slow:
        c.play(uri)
    udp_player.play(uri, udp)

    got = [[] for _ in fast]
    errors = []

    def read_fast(i):
        for ch, p in fast[i].frames():
            k = key(ch, p)
            if k in order:
                got[i].append(order[k])
            if got[i] and got[i][-1] == len(published) - 1:
                return

    udp_got = []

    def read_udp():
        udp[0].settimeout(1)
        while True:
            try:
                d = udp[0].recv(2048)
            except socket.timeout:
                if stop.is_set():
                    return
                continue
            except OSError:
                return
            udp_got.append(struct.unpack(">H", d[2:4])[0])

    stop = threading.Event()
    churned = {"played": 0}

    def churn():
        rnd = random.Random(7)
        while not stop.is_set():
            try:
                c = Client(port)
                pair = None
                if rnd.random() < 0.5:
                    pair = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4)]
                    for u in pair:
                        u.bind(("127.0.0.1", 0))
                c.play(uri, pair)
                churned["played"] += 1
                if pair is None and rnd.random() < 0.5:
                    c.s.settimeout(5)
                    c.s.recv(rnd.randrange(1, 6000))  # leaves mid-picture
                elif rnd.random() < 0.5:
                    c.ask("TEARDOWN", uri)
                c.close()
                for u in pair or []:
                    u.close()
            except (OSError, AssertionError) as e:
                errors.append(repr(e))
                if len(errors) > 20:
                    return

    readers = [threading.Thread(target=read_fast, args=(i,)) for i in range(len(fast))]
    readers += [threading.Thread(target=read_udp), threading.Thread(target=churn)]
    for t in readers:
        t.start()
    try:
        # The publisher waits for the fast players: nothing depends on their pace.
        for b in range(0, len(published), BURST * 4):
            pub.s.sendall(b"".join(b"$" + bytes([ch]) + struct.pack(">H", len(p)) + p
                                   for ch, p in published[b:b + BURST * 4]))
            wait_until(lambda: all(g and g[-1] >= b - BURST * 8 for g in got) or b < BURST * 8, 60,
                       "the fast players keep up", step=0.05)
        # The churn ends while the publisher is still fresh (a silent one is ended by the group).
        stop.set()
        readers[-1].join(timeout=60)
        for t in readers[:2]:
            t.join(timeout=120)
    finally:
        stop.set()
        for t in readers:
            t.join(timeout=60)

    assert not errors, errors[:5]
    assert churned["played"] > 0
    for g in got:
        # Every packet from the first on, in the published order.
        assert g and g == list(range(g[0], len(published))), "packets lost or out of order"
    # Over UDP each track arrives in order (loopback may drop under load, never reorder).
    assert len(udp_got) > 0 and all(0 < ((b - a) & 0xFFFF) < 0x8000 for a, b in zip(udp_got, udp_got[1:]))

    def subs():
        groups = rtspvaz.api("GET", "/api/stat/all_group").get("data") or []
        return [(s.get("session_id"), s.get("remote_addr")) for g in groups if g["stream_name"] == "queue"
                for s in g.get("subs") or []]
    left = {c.s.getsockname() for c in fast + [udp_player]}
    try:
        wait_until(lambda: len(subs()) == len(left), 60, "only the fast players are left")
    except AssertionError:
        raise AssertionError(f"players left {subs()}, the fast ones are {left}")
    # The players that never read were cut once their queue was full: they get less than was
    # sent, then the end of the stream.
    for c in slow:
        n = sum(1 for _ in c.frames())
        assert n < len(published), n
    for c in fast + slow + [udp_player, pub]:
        c.close()
    for u in udp:
        u.close()
    wait_until(lambda: not (rtspvaz.api("GET", "/api/stat/all_group").get("data") or []), 60, "no group left")
