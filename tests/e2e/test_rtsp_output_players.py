"""RTSP players of an RTMP-published stream: ffmpeg and GStreamer play over TCP and UDP and end
without an error (GStreamer's PAUSE and TEARDOWN answered); a player that joins mid-GOP starts
at a key frame with SPS and PPS in front; the SDP names the stream's profile and a base URL; a
publisher that changes its resolution gives the new parameter sets in-band and in later SDPs; a
PAUSE stops the player's media until its PLAY, which starts again at a key frame."""
import base64
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import time

from rtsp_camera import decode, rtspvaz  # noqa: F401 (fixture)
from test_stream_server import wait_until


class Player:
    """A raw RTSP player over interleaved TCP: the answers it got and the RTP it reads."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""
        self.cseq = 0
        self.session = ""

    def _fill(self):
        chunk = self.s.recv(65536)
        if not chunk:
            raise EOFError("server closed")
        self.buf += chunk

    def ask(self, method, uri, headers=""):
        """(head, body) of the answer; interleaved frames before it are skipped."""
        self.cseq += 1
        req = f"{method} {uri} RTSP/1.0\r\nCSeq: {self.cseq}\r\n{headers}"
        if self.session:
            req += f"Session: {self.session}\r\n"
        self.s.sendall((req + "\r\n").encode())
        while True:
            while self.buf.startswith(b"$"):
                if len(self.buf) < 4:
                    self._fill()
                    continue
                n = struct.unpack(">H", self.buf[2:4])[0]
                while len(self.buf) < 4 + n:
                    self._fill()
                self.buf = self.buf[4 + n:]
            if b"\r\n\r\n" in self.buf and not self.buf.startswith(b"$"):
                break
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        head = head.decode()
        m = re.search(r"\r\nContent-Length: (\d+)", head)
        n = int(m.group(1)) if m else 0
        while len(self.buf) < n:
            self._fill()
        body, self.buf = self.buf[:n].decode(), self.buf[n:]
        m = re.search(r"\r\nSession: ([^;\r]+)", head)
        if m:
            self.session = m.group(1)
        return head, body

    def frame(self):
        """(channel, RTP packet) of the next interleaved frame."""
        while len(self.buf) < 4:
            self._fill()
        assert self.buf[:1] == b"$", self.buf[:32]
        ch, n = self.buf[1], struct.unpack(">H", self.buf[2:4])[0]
        while len(self.buf) < 4 + n:
            self._fill()
        pkt, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
        return ch, pkt

    def play_video(self, url):
        """DESCRIBE, SETUP of the video track on channels 0-1, PLAY: the DESCRIBE answer."""
        head, sdp = self.ask("DESCRIBE", url)
        assert head.startswith("RTSP/1.0 200"), head
        base = re.search(r"\r\nContent-Base: (\S+)", head).group(1)
        video = sdp[sdp.index("m=video"):]
        control = re.search(r"a=control:(\S+)", video).group(1)
        setup, _ = self.ask("SETUP", base + control, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        assert setup.startswith("RTSP/1.0 200"), setup
        play, _ = self.ask("PLAY", base)
        assert play.startswith("RTSP/1.0 200"), play
        return head, sdp

    def bytes_within(self, seconds):
        """Bytes that arrive in the next seconds (after what was already read)."""
        n, self.buf = len(self.buf), b""
        deadline = time.monotonic() + seconds
        try:
            while (left := deadline - time.monotonic()) > 0:
                self.s.settimeout(left)
                chunk = self.s.recv(65536)
                if not chunk:
                    break
                n += len(chunk)
        except socket.timeout:
            pass
        finally:
            self.s.settimeout(20)
        return n

    def close(self):
        self.s.close()


def payload(pkt):
    """The RTP payload (no CSRC or extension in what the server makes)."""
    return pkt[12:]


def nal_units(pkt):
    """(type, NAL unit or None) of what an H.264 RTP payload carries or begins."""
    p = payload(pkt)
    t = p[0] & 0x1F
    if t == 24:  # STAP-A
        out, i = [], 1
        while i + 2 <= len(p):
            n = struct.unpack(">H", p[i:i + 2])[0]
            out.append((p[i + 2] & 0x1F, p[i + 2:i + 2 + n]))
            i += 2 + n
        return out
    if t == 28:  # FU-A: the start names the unit's type
        return [(p[1] & 0x1F, None)] if p[1] & 0x80 else []
    return [(t, p)]


def sprop(sdp):
    sets = re.search(r"sprop-parameter-sets=([^;\s]+)", sdp).group(1).split(",")
    return [base64.b64decode(s) for s in sets]


def flv_tags(path):
    b = open(path, "rb").read()
    i = struct.unpack(">I", b[5:9])[0] + 4
    while i + 11 <= len(b):
        n = int.from_bytes(b[i + 1:i + 4], "big")
        ts = int.from_bytes(b[i + 4:i + 7], "big") | (b[i + 7] << 24)
        yield b[i], ts, b[i + 11:i + 11 + n]
        i += 11 + n + 4


def concat_flv(out, parts):
    """FLV files one after the other: a publisher that switches its encoder mid-stream (its
    second AVC sequence header arrives with the new size)."""
    o = bytearray(b"FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00")
    off = 0
    for p in parts:
        last = 0
        for t, ts, d in flv_tags(p):
            if t == 18 and off:
                continue
            last = max(last, ts)
            ts += off
            o += bytes([t]) + len(d).to_bytes(3, "big") + (ts & 0xFFFFFF).to_bytes(3, "big") + bytes([ts >> 24])
            o += b"\0\0\0" + d + (11 + len(d)).to_bytes(4, "big")
        off += last + 40
    with open(out, "wb") as f:
        f.write(o)


def avc_sps(flv):
    """The SPS of the file's AVC sequence header."""
    for t, _, d in flv_tags(flv):
        if t == 9 and d[1] == 0:
            n = struct.unpack(">H", d[11:13])[0]
            return d[13:13 + n]
    raise AssertionError("no AVC sequence header in " + flv)


def test_ffmpeg_and_gstreamer_play_and_end_cleanly(rtspvaz):
    rtspvaz.start_rtsp()
    p = rtspvaz.publish("cam1")
    url = rtspvaz.rtsp("live/cam1")
    rtspvaz.wait_playable(rtspvaz.flv("cam1"))
    cases = [
        ("ffmpeg", "tcp"), ("ffmpeg", "udp"),
        ("gstreamer", "tcp"), ("gstreamer", "udp"),
    ]
    for player, transport in cases:
        if player == "ffmpeg":
            rc, err = decode(url, extra=("-rtsp_transport", transport))
            assert rc == 0 and err == "", (player, transport, err)
            continue
        for _ in range(5):
            rc, text = gst_play_and_stop(url, transport)
            # gstreamer's own race on a loaded host: its PAUSE, numbered before its TEARDOWN, is
            # sent after it, once the server has closed the connection as TEARDOWN asks. Only
            # that is tried again.
            if not (rc != 0 and "Could not send message. (Received end-of-file)" in text):
                break
        assert rc == 0 and "ERROR" not in text, (transport, rc, text)
    assert p.poll() is None, p.stderr.read().decode()


def gst_play_and_stop(url, transport):
    """Playing first, then the end of stream from Ctrl-C: PAUSE and TEARDOWN go out."""
    with tempfile.TemporaryFile() as out:
        g = subprocess.Popen(["gst-launch-1.0", "-e", "rtspsrc", f"location={url}", f"protocols={transport}",
                              "!", "fakesink"], stdout=out, stderr=subprocess.STDOUT)
        wait_until(lambda: g.poll() is not None or b"New clock" in read_all(out), 30, "gstreamer playing")
        time.sleep(2)
        g.send_signal(signal.SIGINT)
        try:
            rc = g.wait(timeout=60)
        except subprocess.TimeoutExpired:
            g.kill()
            rc = g.wait()
        return rc, read_all(out).decode(errors="replace")


def read_all(f):
    f.seek(0)
    return f.read()


def test_new_player_starts_at_a_key_frame_and_follows_a_new_resolution(rtspvaz):
    rtspvaz.start_rtsp()
    with tempfile.TemporaryDirectory() as d:
        segs = []
        for size, seconds in (("320x240", 7), ("640x480", 8)):
            seg = os.path.join(d, f"{size}.flv")
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            f"testsrc2=size={size}:rate=25", "-f", "lavfi", "-i", "sine", "-t", str(seconds),
                            "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-bf", "0", "-pix_fmt", "yuv420p",
                            "-c:a", "aac", "-f", "flv", seg], check=True, timeout=120)
            segs.append(seg)
        both = os.path.join(d, "both.flv")
        concat_flv(both, segs)
        small, large = avc_sps(segs[0]), avc_sps(segs[1])
        pub = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", both, "-c", "copy", "-f", "flv",
                                rtspvaz.rtmp("switch")], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        rtspvaz.procs.append(pub)
        url = rtspvaz.rtsp("live/switch")
        rtspvaz.wait_playable(rtspvaz.flv("switch"))
        first = Player(rtspvaz.rtsp_port)
        try:
            head, sdp = first.play_video(url)
            assert re.search(r"\r\nContent-Base: " + re.escape(url) + "/\r\n", head), head
            sps, pps = sprop(sdp)
            assert sps == small
            # profile_idc, constraint flags and level_idc of the SPS itself
            assert re.search(r"profile-level-id=" + sps[1:4].hex() + r"\b", sdp, re.I), sdp
            # Joined a while after the key frame: the cached GOP's key frame comes first, parameter
            # sets in front of the picture.
            units = []
            in_band = []
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and large not in in_band:
                ch, pkt = first.frame()
                if ch != 0:
                    continue
                for t, nal in nal_units(pkt):
                    units.append(t)
                    if t == 7:
                        in_band.append(bytes(nal))
            # (SEI and delimiters may sit between them)
            assert [t for t in units if t not in (6, 9)][:3] == [7, 8, 5], units[:10]
            assert in_band[0] == small
            # The publisher's new size reaches the player in-band.
            assert large in in_band, [s.hex() for s in in_band]
            # And a player that describes the stream now is told the new parameter sets.
            later = Player(rtspvaz.rtsp_port)
            try:
                _, sdp2 = later.play_video(url)
                assert sprop(sdp2)[0] == large, sdp2
                assert re.search(r"profile-level-id=" + large[1:4].hex() + r"\b", sdp2, re.I), sdp2
                _, pkt = next_video(later)
                assert [t for t, _ in nal_units(pkt)][:1] == [7]
                assert first.session and later.session and first.session != later.session
            finally:
                later.close()
        finally:
            first.close()


def next_video(player):
    while True:
        ch, pkt = player.frame()
        if ch == 0:
            return ch, pkt


def test_pause_stops_the_media_until_play_starts_again_at_a_key_frame(rtspvaz):
    rtspvaz.start_rtsp()
    rtspvaz.publish("paused")  # key frames every 2 s
    rtspvaz.wait_playable(rtspvaz.flv("paused"))
    url = rtspvaz.rtsp("live/paused")
    p = Player(rtspvaz.rtsp_port)
    try:
        p.play_video(url)
        for _ in range(100):
            p.frame()
        for round in range(2):
            head, _ = p.ask("PAUSE", url)  # the media queued before it is skipped
            assert head.startswith("RTSP/1.0 200"), head
            assert p.bytes_within(1.5) == 0, round
            head, _ = p.ask("PLAY", url)
            assert head.startswith("RTSP/1.0 200"), head
            ch, pkt = p.frame()
            assert ch == 0 and {t for t, _ in nal_units(pkt)} & {5, 7}, (round, nal_units(pkt))
            got = sum(len(p.frame()[1]) for _ in range(100))
            assert got > 10000, got
    finally:
        p.close()
