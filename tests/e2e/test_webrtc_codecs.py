"""WebRTC play and publish of what cameras send, with aiortc as the peer.

- WHEP of an RTMP camera with B-frames and G.711 A-law in 185-sample frames: the player takes
  the answer and decodes; audio comes as 20 ms packets; non-reference B-frames stay out; the
  answer's H.264 level is the stream's.
- WHEP of a camera without audio: the audio section the player offered is answered so that
  the player takes the answer.
- WHEP of an H.265 camera (RTSP) by a player that cannot take H.265: a 406 with the reason.
- WHIP of H.265 (aiortc taught H.265): the stream plays over RTSP.
- WHIP of H.264 with G.711 (A-law and mu-law) whose offer leaves out the rtpmap lines of the
  static types: both tracks are taken and the stream plays with its audio over RTSP.
"""
import json
import os
import re
import subprocess

import pytest

from rtsp_camera import RtspServer
from test_stream_server import probe_codecs, q, wait_until
from test_webrtc import CAMERA_ARGS, RtcServer, result

HERE = os.path.dirname(os.path.abspath(__file__))


def camera_args(audio=True, samples=185):
    """The cameras of test_webrtc with all B-frames non-reference (2 between P-frames) and
    audio frames of the given size (or none)."""
    args = list(CAMERA_ARGS)
    at = args.index("-bf") + 2
    args[at:at] = ["-x264-params", "b-adapt=0:b-pyramid=none"]
    args[args.index("asetnsamples=n=160")] = f"asetnsamples=n={samples}"
    if not audio:
        i = args.index("sine=sample_rate=8000")
        del args[i - 3:i + 1]
        i = args.index("-c:a")
        del args[i:args.index("-f", i)]
        args[-2:-2] = ["-an"]
    return args


def stream_level(url):
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=profile,level",
                        "-of", "json", url], capture_output=True, timeout=30)
    s = json.loads(r.stdout)["streams"][0]
    return s["profile"], int(s["level"])


@pytest.fixture
def rtcvaz(ombrino):
    s = RtcServer(ombrino)
    try:
        yield s
    finally:
        s.close()


def publish(rtcvaz, args, name="cam1"):
    cam = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *args, rtcvaz.rtmp(name)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    rtcvaz.procs.append(cam)
    rtcvaz.wait_published(cam)
    return cam


def test_whep_of_a_camera_with_b_frames_and_185_sample_g711(rtcvaz):
    rtcvaz.start_rtc()
    publish(rtcvaz, camera_args())
    profile, level = stream_level(rtcvaz.flv())
    assert profile == "High", profile
    r = result(rtcvaz.player(rtcvaz.whep(), "--video", "50", "--audio", "100", "--rtp"))
    assert r["status"] == 201 and "error" not in r, r
    assert r["video"] >= 50 and r["audio"] >= 100, r
    # aiortc offers constrained baseline only: its profile, at the stream's level.
    fmtp = re.search(r"a=fmtp:\d+ .*profile-level-id=([0-9a-f]{6})", r["answer"]).group(1)
    assert fmtp[4:] == f"{level:02x}", (fmtp, level)

    audio = r["rtp"]["audio"]
    assert len(audio) >= 100, audio
    assert {size for _, size in audio} == {160}, audio[:20]
    steps = {(b[0] - a[0]) % 2**32 for a, b in zip(audio, audio[1:])}
    assert steps == {160}, sorted(steps)[:20]

    # One picture in three is sent: I and P, each 3 frame times (3600 ticks each) after the
    # one before, in order; a key frame's GOP may end on a P without B-frames before it.
    times = []
    for ts, _ in r["rtp"]["video"]:
        if not times or times[-1] != ts:
            times.append(ts)
    steps = [(b - a) % 2**32 for a, b in zip(times, times[1:])]
    assert len(steps) >= 30, times
    assert all(0 < st < 2**31 for st in steps), steps
    # x264 picks fewer B-frames where the picture changes (P after P, one frame time apart), so
    # only most steps skip a frame
    assert sum(st >= 7200 for st in steps) >= 0.6 * len(steps), steps


def test_whep_answer_for_a_camera_without_audio_is_taken(rtcvaz):
    """The player offers audio as well; the section without media must still be one it takes."""
    rtcvaz.start_rtc()
    publish(rtcvaz, camera_args(audio=False))
    # Without audio the stream's description is made only after 256 messages (about 10 s);
    # until then a player is answered 500.
    got = {}
    wait_until(lambda: got.update(result(rtcvaz.player(rtcvaz.whep(), "--video", "30"))) or got["status"] != 500,
               60, "the stream's description")
    r = got
    assert r["status"] == 201 and "error" not in r, r
    assert r["video"] >= 30, r
    audio = r["answer"][r["answer"].index("m=audio"):]
    assert audio.startswith("m=audio 9 ") and "a=inactive" in audio and "a=ice-ufrag:" in audio, audio


class RtspRtcServer(RtspServer):
    def start_both(self):
        self.start_rtsp({"RtcConfig": {"Enable": "true", "ICEHostNATToIPs": q(["127.0.0.1"])}})

    def whep(self, name):
        return f"http://127.0.0.1:{self.http_port}/live/{name}.whep"


@pytest.fixture
def rtsprtc(ombrino):
    s = RtspRtcServer(ombrino)
    try:
        yield s
    finally:
        s.close()


PLAYER = os.path.join(HERE, "webrtc", "whep_player.py")
PUBLISHER = os.path.join(HERE, "webrtc", "whip_publisher.py")


def test_whep_of_h265_to_a_player_without_h265_is_refused_with_the_reason(rtsprtc):
    rtsprtc.start_both()
    cam = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                            "testsrc2=size=320x240:rate=25", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                            "keyint=50:log-level=error", "-f", "rtsp", "-rtsp_transport", "tcp",
                            rtsprtc.rtsp("live/hevc1")], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    rtsprtc.procs.append(cam)
    wait_until(lambda: probe_codecs(rtsprtc.rtsp("live/hevc1")) == ["hevc"], 60, "H.265 camera over RTSP")
    p = subprocess.Popen(["/usr/bin/python3", PLAYER, rtsprtc.whep("hevc1"), "--timeout", "1"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    rtsprtc.procs.append(p)
    r = result(p)
    assert r["status"] == 406, r
    assert "H.265" in r["answer"] and "Safari" in r["answer"], r


def test_whip_of_h265_plays_over_rtsp(rtsprtc):
    rtsprtc.start_both()
    url = f"http://127.0.0.1:{rtsprtc.http_port}/live/hevc2.whip"
    pub = subprocess.Popen(["/usr/bin/python3", PUBLISHER, url, "--h265", "--no-audio", "--seconds", "60"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    rtsprtc.procs.append(pub)
    first = json.loads(pub.stdout.readline().decode() or "{}")
    assert first.get("status") == 201, (first, pub.stderr.read(3000) if pub.poll() is not None else "")
    assert "H265/90000" in first["answer"] and "a=recvonly" in first["answer"], first["answer"]
    rtsp = rtsprtc.rtsp("live/hevc2")
    wait_until(lambda: probe_codecs(rtsp) == ["hevc"], 60, "WHIP H.265 over RTSP")
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", rtsp, "-frames:v", "50",
                        "-f", "null", "-"], capture_output=True, timeout=90)
    assert r.returncode == 0, r.stderr.decode()[-2000:]


@pytest.mark.parametrize("audio,codec", [("PCMA", "pcm_alaw"), ("PCMU", "pcm_mulaw")])
def test_whip_of_g711_with_bare_static_payload_types_keeps_its_audio(rtsprtc, audio, codec):
    rtsprtc.start_both()
    name = f"g711{audio.lower()}"
    url = f"http://127.0.0.1:{rtsprtc.http_port}/live/{name}.whip"
    pub = subprocess.Popen(["/usr/bin/python3", PUBLISHER, url, "--audio", audio, "--bare-static", "--seconds", "60"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    rtsprtc.procs.append(pub)
    first = json.loads(pub.stdout.readline().decode() or "{}")
    assert first.get("status") == 201, (first, pub.stderr.read(3000) if pub.poll() is not None else "")
    pt = "8" if audio == "PCMA" else "0"
    section = first["answer"][first["answer"].index("m=audio"):]
    assert section.startswith(f"m=audio 9 UDP/TLS/RTP/SAVPF {pt}\r\n") and "a=recvonly" in section, section
    rtsp = rtsprtc.rtsp(f"live/{name}")
    wait_until(lambda: probe_codecs(rtsp) == sorted(["h264", codec]), 60, f"WHIP H.264 and {audio} over RTSP")
