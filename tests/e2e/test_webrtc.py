"""WebRTC play (WHEP) against the running server, with aiortc as the player.

ffmpeg publishes what cameras send over RTMP: H.264 with B-frames and a key frame every 2 s,
G.711 A-law audio in 20 ms frames (a codec WebRTC plays; AAC has no WebRTC track). The players are separate
processes that post their offer, count decoded frames and leave (or DELETE their session).
"""
import json
import os
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

from conftest import need_playwright
from test_stream_server import StreamServer, q, serving, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
PLAYER = os.path.join(HERE, "webrtc", "whep_player.py")
CAMERA_ARGS = ["-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i",
               "sine=sample_rate=8000", "-c:v", "libx264", "-g", "50", "-bf", "2", "-b:v", "600k",
               "-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1", "-af", "asetnsamples=n=160", "-f", "flv"]


class RtcServer(StreamServer):
    def start_rtc(self, extra=None):
        changes = {"RtcConfig": {"Enable": "true", "ICEHostNATToIPs": q(["127.0.0.1"])}}
        for s, kv in (extra or {}).items():
            changes.setdefault(s, {}).update(kv)
        self.start(changes)

    def whep(self, name="cam1", query=""):
        return f"http://127.0.0.1:{self.http_port}/live/{name}.whep" + (f"?{query}" if query else "")

    def publish_camera(self, name="cam1", query=""):
        p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *CAMERA_ARGS, self.rtmp(name, query)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def wait_published(self, cam, timeout=90):
        """Until the camera's stream plays as HTTP-FLV; a camera that ended says why."""
        def ready():
            assert cam.poll() is None, cam.stderr.read().decode("utf-8", "replace")
            return subprocess.run(["ffprobe", "-v", "error", self.flv()], capture_output=True,
                                  timeout=30).returncode == 0
        wait_until(ready, timeout, "stream published")

    def player(self, url, *args):
        p = subprocess.Popen(["/usr/bin/python3", PLAYER, url, *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.procs.append(p)
        return p


def result(p, timeout=90):
    out, err = p.communicate(timeout=timeout)
    lines = [l for l in out.decode().splitlines() if l.startswith("{")]
    assert lines, err.decode()[-3000:]
    return json.loads(lines[-1])


@pytest.fixture
def rtcvaz(ombrino):
    yield from serving(RtcServer(ombrino))


def test_whep_player_decodes_video_and_audio_of_an_rtmp_camera(rtcvaz):
    rtcvaz.start_rtc()
    rtcvaz.wait_published(rtcvaz.publish_camera())
    r = result(rtcvaz.player(rtcvaz.whep(), "--video", "50", "--audio", "50", "--delete", "--after-delete", "4"))
    assert r["status"] == 201, r
    loc = r["location"]
    assert loc.startswith("whep/") and "0x" not in loc and len(loc) == len("whep/") + 32, loc
    answer = r["answer"]
    assert "a=ice-lite" in answer and "a=setup:passive" in answer
    assert "a=candidate:1 1 udp" in answer and " 127.0.0.1 " in answer
    assert "H264/90000" in answer and "PCMA/8000" in answer, answer
    assert r["video"] >= 50 and r["audio"] >= 50, r
    assert r["delete_status"] == 200
    # DELETE ended the session: the server closed DTLS and media stopped.
    assert r["closed_after_delete"] or r["after_delete"]["video"] <= 5, r
    wait_until(lambda: "rtc sub close, state:6" in rtcvaz.vaz_log() + rtcvaz.o.stdout(), 30, "session ended")


def test_whep_refusals(rtcvaz):
    rtcvaz.start_rtc()
    # No stream: no SDP context, 500.
    r = result(rtcvaz.player(rtcvaz.whep("nothing"), "--timeout", "1"))
    assert r["status"] == 500, r
    def post(path, body):
        req = urllib.request.Request(f"http://127.0.0.1:{rtcvaz.http_port}{path}", data=body, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                return resp.status
        except urllib.error.HTTPError as e:
            return e.code

    assert post("/live/abc", b"v=0\r\n") == 400
    assert post("/live/abc.whep", b"") == 204
    assert post("/live/abc.whep", b"not an offer") == 400  # with the reason



def test_signalling_logs_keep_the_stream_secret_out(rtcvaz):
    rtcvaz.start_rtc()
    secret = "0123456789abcdef0123456789abcdef"
    r = result(rtcvaz.player(rtcvaz.whep("nothing", query="vaz_secret=" + secret), "--timeout", "1"))
    assert r["status"] == 500, r
    req = urllib.request.Request(f"http://127.0.0.1:{rtcvaz.http_port}/live/abc?vaz_secret={secret}", data=b"v=0\r\n",
                                 method="POST")
    try:
        urllib.request.urlopen(req, timeout=10)
        status = 200
    except urllib.error.HTTPError as e:
        status = e.code
    assert status == 400
    wait_until(lambda: "inavlid url:" in rtcvaz.vaz_log() + rtcvaz.o.stdout(), 30, "refusal logged")
    log = rtcvaz.vaz_log() + rtcvaz.o.stdout()
    assert "new rtc sub session" in log and "vaz_secret=***" in log, log[-3000:]
    assert secret not in log, [l for l in log.splitlines() if secret in l]


PUBLISHER = os.path.join(HERE, "webrtc", "whip_publisher.py")


def codecs(url):
    """Codec names of the streams, "" for one that ffprobe cannot name; [] while unreadable."""
    try:
        # A stream whose codec ffprobe cannot name would otherwise be read for 5 MB.
        r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "10000000", "-probesize", "500000", "-show_entries",
                            "stream=codec_name", "-of", "json", url], capture_output=True, timeout=30)
    except subprocess.TimeoutExpired:  # nothing to read yet
        return []
    if r.returncode != 0:
        return []
    return sorted(st.get("codec_name", "") for st in json.loads(r.stdout).get("streams", []))


def test_whip_publisher_plays_as_http_flv_and_rtmp(rtcvaz):
    rtcvaz.start_rtc()
    url = f"http://127.0.0.1:{rtcvaz.http_port}/live/cam2.whip"
    pub = subprocess.Popen(["/usr/bin/python3", PUBLISHER, url, "--seconds", "60"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    rtcvaz.procs.append(pub)
    first = json.loads(pub.stdout.readline().decode() or "{}")
    assert first.get("status") == 201, (first, pub.stderr.read(3000) if pub.poll() is not None else "")
    assert first["location"].startswith("whip/") and "0x" not in first["location"]
    assert "H264/90000" in first["answer"] and "opus/48000" in first["answer"].lower()
    wait_until(lambda: "h264" in codecs(rtcvaz.flv("cam2")), 40, "WHIP stream over HTTP-FLV")
    # Opus in FLV (sound format 13) is a stream that this ffprobe names no codec for.
    assert codecs(rtcvaz.rtmp("cam2")) == ["", "h264"]
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-probesize", "500000", "-i", rtcvaz.flv("cam2"), "-map", "0:v", "-t", "3",
                        "-f", "null", "-"],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr.decode()[-2000:]


def test_whep_churn_of_players_that_leave_and_delete_at_once(rtcvaz):
    """Many players join at once; half leave by closing their connection (DTLS close), half
    end their session with DELETE; two rounds. Every session ends and the server plays on."""
    rtcvaz.start_rtc()
    rtcvaz.wait_published(rtcvaz.publish_camera())
    total = 0
    for _ in range(2):
        players = [rtcvaz.player(rtcvaz.whep(), "--video", "10", *(["--delete"] if i % 2 else []))
                   for i in range(8)]
        total += len(players)
        for p in players:
            r = result(p)
            assert r["status"] == 201 and r["video"] >= 10, r
    log = lambda: rtcvaz.vaz_log() + rtcvaz.o.stdout()
    wait_until(lambda: log().count("rtc sub close, state:6") >= total, 40, "every session ended")
    r = result(rtcvaz.player(rtcvaz.whep(), "--video", "20"))
    assert r["status"] == 201 and r["video"] >= 20, r


def test_whep_nack_repairs_loss_on_the_way(rtcvaz):
    """A relay between player and server drops 2% of the video RTP; the player's NACKs get
    those packets sent again from the server's history."""
    rtcvaz.start_rtc()
    rtcvaz.wait_published(rtcvaz.publish_camera())
    # 300 frames are 300 packets at least: six of them dropped.
    r = result(rtcvaz.player(rtcvaz.whep(), "--video", "300", "--drop", "0.02"))
    assert r["status"] == 201 and r["video"] >= 300, r
    assert r["dropped"] >= 5, r
    # A loss the player noticed too late (or in the last instant) may stay unrepaired.
    assert r["repaired"] >= 0.8 * r["dropped"], r


def chromium_pages(*pages):
    """The test's page server with these pages of tests/e2e/stream; skips without Chromium."""
    from test_stream_server import PageServer
    if not os.path.exists("/usr/bin/chromium"):
        pytest.skip("/usr/bin/chromium is not installed")
    need_playwright()

    class Pages(PageServer):
        FILES = dict(PageServer.FILES, **{f"/{p}": (p, "text/html") for p in pages})

    return Pages


def chromium_plays_whep(rtcvaz):
    """Chromium's own WebRTC stack plays the stream of a camera without B-frames (as most IP
    cameras send); the page's result once it decoded 50 video frames."""
    Pages = chromium_pages("whep_player.html")
    args = list(CAMERA_ARGS)
    args[args.index("-bf") + 1] = "0"
    cam = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *args, rtcvaz.rtmp("cam1")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    rtcvaz.procs.append(cam)
    rtcvaz.wait_published(cam)
    from test_stream_server import play_page
    r = play_page(Pages, f"whep_player.html?src={rtcvaz.whep()}&frames=50", 60000)
    assert r["ok"], r
    assert r["frames"] >= 50 and (r["width"], r["height"]) == (640, 360), r
    assert r["audio"] > 0, r
    return r


def test_whep_plays_in_headless_chromium(rtcvaz):
    rtcvaz.start_rtc()
    r = chromium_plays_whep(rtcvaz)
    assert r["protocol"] == "udp", r


def test_whep_plays_in_headless_chromium_over_ice_tcp(rtcvaz):
    """With the ICE TCP port set the answers offer only a passive TCP candidate (the UDP port
    set too), so Chromium reaches the server over TCP alone, as a browser that cannot use UDP."""
    from conftest import free_port
    tcp_port = free_port()
    rtcvaz.start_rtc({"RtcConfig": {"ICETCPMuxPort": str(tcp_port), "ICEUDPMuxPort": str(free_port())}})
    wait_until(lambda: f"webrtc ice tcp listen. port={tcp_port}" in rtcvaz.vaz_log() + rtcvaz.o.stdout(), 30,
               "the ICE TCP listener")
    r = chromium_plays_whep(rtcvaz)
    assert r["protocol"] == "tcp", r
    # The page closed its connection: the server ends the session.
    wait_until(lambda: "rtc sub close, state:6" in rtcvaz.vaz_log() + rtcvaz.o.stdout(), 30, "session ended")


def test_whip_publish_from_headless_chromium_over_ice_tcp(rtcvaz):
    """Chromium publishes a drawn picture (H.264) and a tone (Opus) over WHIP with only the TCP
    candidate offered; the stream plays as HTTP-FLV while it publishes."""
    import threading
    from conftest import free_port
    from test_stream_server import play_page
    Pages = chromium_pages("whip_publisher.html")
    rtcvaz.start_rtc({"RtcConfig": {"ICETCPMuxPort": str(free_port())}})
    dst = f"http://127.0.0.1:{rtcvaz.http_port}/live/cam3.whip"
    out = {}
    page = threading.Thread(target=lambda: out.update(
        play_page(Pages, f"whip_publisher.html?dst={dst}&seconds=20", 60000)))
    page.start()
    try:
        wait_until(lambda: "h264" in codecs(rtcvaz.flv("cam3")), 50, "WHIP stream over HTTP-FLV")
    finally:
        page.join(timeout=150)
    assert out.get("ok"), out
    assert out["protocol"] == "tcp" and out["frames"] > 0, out
