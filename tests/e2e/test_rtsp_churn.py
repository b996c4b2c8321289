"""RTSP session churn on the sanitizer build: publishers announce, record a little and go (some
to a name already taken, some cut off before RECORD), players come and go (some pausing and
playing again while media flows), relay pulls of a GStreamer RTSP camera start and stop, while a
kicker ends whatever publisher or player it finds.
Afterwards no group is left, a fresh publish plays and the server ends cleanly."""
import random
import socket
import struct
import threading
import time

from rtsp_camera import RtspConn, rtspvaz  # noqa: F401 (fixture)
from test_stream_server import probe_codecs, wait_until

SDP = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=churn\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n")


def rtp_frames(n, seq0):
    """Interleaved H.264 RTP on channel 0: an IDR-looking single NAL unit per packet."""
    out = b""
    for i in range(n):
        pkt = struct.pack(">BBHII", 0x80, 0x80 | 96, (seq0 + i) & 0xFFFF, 3600 * i, 0x5EED) + b"\x65" + b"\x00" * 200
        out += b"$\x00" + struct.pack(">H", len(pkt)) + pkt
    return out


def publisher(port, t, rounds, stats):
    rnd = random.Random(t)
    for i in range(rounds):
        name = f"live/churn{rnd.randrange(4)}"  # names shared between threads: some are refused
        uri = f"rtsp://127.0.0.1:{port}/{name}"
        try:
            c = RtspConn(port)
            if not c.ask("ANNOUNCE", uri, "Content-Type: application/sdp\r\n", SDP).startswith("RTSP/1.0 200"):
                c.close()
                continue
            c.ask("SETUP", uri + "/streamid=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n")
            if rnd.random() < 0.2:
                c.close()  # gone before RECORD
                continue
            if c.ask("RECORD", uri).startswith("RTSP/1.0 200"):
                stats["published"] += 1
            c.s.sendall(rtp_frames(rnd.randrange(1, 30), rnd.randrange(65536)))
            time.sleep(rnd.random() * 0.3)
            if rnd.random() < 0.5:
                c.ask("TEARDOWN", uri)
            c.close()
        except OSError:
            stats["cut"] += 1  # kicked meanwhile


def player(port, t, rounds, stats):
    rnd = random.Random(100 + t)
    for i in range(rounds):
        uri = f"rtsp://127.0.0.1:{port}/live/churn{rnd.randrange(4)}"
        udp = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
        try:
            for u in udp:
                u.bind(("127.0.0.1", 0))
            c = RtspConn(port)
            if c.ask("DESCRIBE", uri).startswith("RTSP/1.0 200"):
                rtp_port, rtcp_port = (u.getsockname()[1] for u in udp)
                transport = ("RTP/AVP/TCP;unicast;interleaved=0-1" if rnd.random() < 0.5 else
                             f"RTP/AVP;unicast;client_port={rtp_port}-{rtcp_port}")
                if c.ask("SETUP", uri + "/streamid=0", f"Transport: {transport}\r\n").startswith("RTSP/1.0 200"):
                    if c.ask("PLAY", uri).startswith("RTSP/1.0 200"):
                        stats["played"] += 1
                        c.s.settimeout(0.5)
                        try:
                            c.s.recv(4096)
                        except OSError:
                            pass
                        if rnd.random() < 0.5:
                            # Paused and played again while media flows (answers not waited for).
                            for k, m in enumerate(("PAUSE", "PLAY", "PAUSE", "PLAY")[:rnd.randrange(1, 5)]):
                                req = f"{m} {uri} RTSP/1.0\r\nCSeq: {10 + k}\r\nSession: {c.session}\r\n\r\n"
                                try:
                                    c.s.sendall(req.encode())
                                    c.s.recv(4096)
                                except OSError:
                                    pass
            c.close()
        except OSError:
            stats["cut"] += 1
        finally:
            for u in udp:
                u.close()


def test_rtsp_publishers_players_and_pulls_churn_with_kicks(rtspvaz):
    rtspvaz.start_rtsp()
    cam = rtspvaz.camera("/cam=h264")
    port = rtspvaz.rtsp_port
    stats = {"published": 0, "played": 0, "cut": 0, "kicked": 0, "pulls": 0}
    stop = threading.Event()

    def kicker():
        while not stop.is_set():
            try:
                groups = rtspvaz.api("GET", "/api/stat/all_group").get("data") or []
                for g in groups:
                    ids = [(g.get("pub") or {}).get("session_id")] + [s.get("session_id") for s in g.get("subs") or []]
                    for sid in [x for x in ids if x][:2]:
                        r = rtspvaz.api("POST", "/api/ctrl/kick_session",
                                        {"stream_name": g["stream_name"], "session_id": sid})
                        stats["kicked"] += r.get("code") == 0
            except (AssertionError, ValueError):
                pass
            time.sleep(0.05)

    def puller():
        for i in range(6):
            name = f"churnpull{i}"
            stats["pulls"] += 1
            rtspvaz.start_pull(cam.url("/cam"), name, rtsp_mode=i % 2, pull_retry_num=0)
            time.sleep(random.random())
            rtspvaz.api("POST", f"/api/ctrl/stop_relay_pull?stream_name={name}")

    threads = [threading.Thread(target=publisher, args=(port, t, 8, stats)) for t in range(5)]
    threads += [threading.Thread(target=player, args=(port, t, 6, stats)) for t in range(4)]
    threads += [threading.Thread(target=puller)]
    k = threading.Thread(target=kicker)
    k.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    stop.set()
    k.join(timeout=30)
    assert not any(t.is_alive() for t in threads + [k])
    assert stats["published"] > 0 and stats["played"] > 0 and stats["pulls"] == 6, stats

    # Every session ended: the groups go away.
    for i in range(6):
        rtspvaz.api("POST", f"/api/ctrl/stop_relay_pull?stream_name=churnpull{i}")
    wait_until(lambda: not (rtspvaz.api("GET", "/api/stat/all_group").get("data") or []), 60, "no group left")
    # The server still serves: a camera pull plays.
    rtspvaz.start_pull(cam.url("/cam"), "after")
    rtspvaz.wait_pulling("after")
    wait_until(lambda: probe_codecs(rtspvaz.flv("after")) == ["h264"], 40, "a pull after the churn plays")
