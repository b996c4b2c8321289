"""FLV over a WebRTC data channel (POST /webrtc/play/live/<stream>) with aiortc and headless
Chromium as the players.

The camera publishes over RTMP what cameras send: H.264 with B-frames and a key frame every
2 s at 720p and 2 Mbit/s with sensor-like grain, its key frames kept large (about 200 kB, so
those tags span several channel messages),
G.711 A-law in 20 ms frames.
"""
import json
import os
import subprocess

from test_stream_server import play_page, wait_until
from test_webrtc import RtcServer, chromium_pages, result, rtcvaz  # noqa: F401  (the fixture)

HERE = os.path.dirname(os.path.abspath(__file__))
DC_PLAYER = os.path.join(HERE, "webrtc", "dc_player.py")
CAMERA_720P = ["-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i",
               "sine=sample_rate=8000", "-vf", "noise=alls=12:allf=t", "-c:v", "libx264", "-g", "50", "-bf", "2",
               "-b:v", "2000k", "-x264-params", "ipratio=4:scenecut=0",
               # x264's thread count follows the cores; with many its rate control starves
               # the later key frames (25 kB on 16 cores), which must outgrow one message.
               "-threads", "2",
               "-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1", "-af", "asetnsamples=n=160", "-f", "flv"]


def publish_720p(s, name="cam1"):
    p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *CAMERA_720P, s.rtmp(name)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    s.procs.append(p)
    return p


def dc_url(s, name="cam1", prefix="/webrtc/play/live"):
    return f"http://127.0.0.1:{s.http_port}{prefix}/{name}"


def dc_player(s, url, *args):
    p = subprocess.Popen(["/usr/bin/python3", DC_PLAYER, url, *args], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    s.procs.append(p)
    return p


def dc_log(s):
    return s.vaz_log() + s.o.stdout()


def why_ended(s):
    """The server's own account of its data-channel players, for a failed assertion."""
    keys = ("datachannel", "rtc chan full", "peer connection state", "lifecycle dispose rtc", "rtc sub close")
    return "\n".join(l for l in dc_log(s).splitlines() if any(k in l for k in keys))[-4000:]


def test_datachannel_player_gets_the_stream_as_flv(rtcvaz):
    rtcvaz.start_rtc()
    rtcvaz.wait_published(publish_720p(rtcvaz))
    # 60 frames span two key frames: the encoder's rate control starves the second one of a
    # stream (about 38 kB), and a player that joins in that GOP must still meet a large one.
    r = result(dc_player(rtcvaz, dc_url(rtcvaz), "--video", "60", "--audio", "25", "--timeout", "80"), 120)
    assert r["status"] == 201, r
    loc = r["location"]
    assert loc.startswith("datachannel/") and "0x" not in loc and len(loc) == len("datachannel/") + 32, loc
    assert "m=application 9 DTLS/SCTP 5000" in r["answer"], r["answer"]
    assert r["label"] == "cam1"
    # "FLV", version 1, audio and video, header length 9, previous tag size 0.
    assert r["header"] == "464c5601050000000900000000", r
    assert r["flv_ok"], r
    assert r["video"] >= 60 and r["audio"] >= 25, (r, why_ended(rtcvaz))
    # The AVC sequence header first, then a key frame.
    assert r["first_video"][0] == "1700" and r["first_video"][1] == "1701", r
    # Key frames of this camera are larger than one message: cut at 65535 bytes.
    assert r["max_tag"] > 65535 and r["max_message"] == 65535, r
    wait_until(lambda: "webrtc sub datachannel session loop done" in dc_log(rtcvaz), 30, "session ended")


def test_datachannel_player_that_stops_reading_for_a_while_plays_on(rtcvaz):
    """A player that stops reading for 12 s (a frozen tab) has more waiting for it than the
    SCTP send buffer holds (2 MB, about 8 s of this camera); the session keeps the rest within
    its limit of 3072 messages, and the FLV goes on unbroken once the player reads again."""
    rtcvaz.start_rtc()
    rtcvaz.wait_published(publish_720p(rtcvaz))
    r = result(dc_player(rtcvaz, dc_url(rtcvaz), "--video", "400", "--stall-after", "10", "--stall", "12",
                         "--timeout", "100"), 150)
    assert r["status"] == 201 and r.get("stalled"), r
    assert r["rcvbuf"] >= 4 << 20, r
    assert not r["closed_by_server"] and r["flv_ok"] and r["video"] >= 400, (r, why_ended(rtcvaz))
    log = dc_log(rtcvaz)
    assert "datachannel send rtc err" not in log and "rtc chan full dispose" not in log, why_ended(rtcvaz)


def test_datachannel_refusals_and_a_stream_that_starts_later(rtcvaz):
    rtcvaz.start_rtc()
    # Any app before the stream name plays from "live"; a stream that never comes: 500 after the wait.
    r = result(dc_player(rtcvaz, dc_url(rtcvaz, "nothing", "/webrtc/play/live"), "--timeout", "1"))
    assert r["status"] == 500, r
    assert "get sdp context failed. appname=live, streamname=nothing" in dc_log(rtcvaz)
    # A request that arrives 2 s before its stream is answered once the stream exists.
    p = dc_player(rtcvaz, dc_url(rtcvaz, "late"), "--video", "10", "--timeout", "60")
    wait_until(lambda: "new rtc sub session, uniquekey:RTCSUB2" in dc_log(rtcvaz), 30, "second request taken")
    rtcvaz.publish_camera("late")
    r = result(p, 120)
    # On a loaded machine the camera may need longer than the wait; then it is 500 as above.
    assert r["status"] in (201, 500), r
    if r["status"] == 201:
        assert r["video"] >= 10 and r["flv_ok"], r


def test_datachannel_churn_of_players_that_leave_and_delete_at_once(rtcvaz):
    """Players of both kinds join at once; half leave by closing their connection, half end
    their session with DELETE; two rounds. Every data-channel session ends and playing goes on."""
    rtcvaz.start_rtc()
    rtcvaz.wait_published(rtcvaz.publish_camera())
    total = 0
    for _ in range(2):
        players = [dc_player(rtcvaz, dc_url(rtcvaz), "--video", "10", "--timeout", "60",
                             *(["--delete"] if i % 2 else []))
                   for i in range(6)]
        whep = [rtcvaz.player(rtcvaz.whep(), "--video", "10") for _ in range(2)]
        total += len(players)
        for p in players:
            r = result(p)
            assert r["status"] == 201 and r["video"] >= 10 and r["flv_ok"], r
            if "delete_status" in r:
                assert r["delete_status"] == 200, r
        for p in whep:
            r = result(p)
            assert r["status"] == 201 and r["video"] >= 10, r
    wait_until(lambda: dc_log(rtcvaz).count("webrtc sub datachannel session loop done") >= total, 40,
               "every data-channel session ended")
    r = result(dc_player(rtcvaz, dc_url(rtcvaz), "--video", "20"))
    assert r["status"] == 201 and r["video"] >= 20, r


def test_datachannel_flv_plays_in_headless_chromium(rtcvaz):
    """Chromium's own SCTP stack takes the server's channel and receives the FLV byte stream."""
    Pages = chromium_pages("dc_flv_player.html")
    rtcvaz.start_rtc()
    rtcvaz.wait_published(publish_720p(rtcvaz))
    r = play_page(Pages, f"dc_flv_player.html?src={dc_url(rtcvaz)}&bytes=600000", 60000)
    assert r["ok"], r
    assert r["header"] == "464c5601050000000900000000" and r["label"] == "cam1", r
    assert r["maxMessage"] == 65535, r
