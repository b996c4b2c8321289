"""Timestamps of camera-style inputs in every output that carries decode times.

ffmpeg publishes over RTSP (TCP) H.264 with two B-frames and AAC at 44.1 kHz, and H.264 with
G.711 A-law; a GB28181-style camera sends H.264 with B-frames and AAC as a program stream over
RTP. ffprobe reads what the server writes as HTTP-FLV, HTTP-TS and HTTP-fMP4 and checks
the packets: decode times rise, B-frames keep their composition time (presentation after
decode), and the audio and video tracks, which arrive on unrelated RTP clocks, share one time
base that starts near 0.
"""
import glob
import json
import os
import subprocess

from ps_camera import PsCamera
from rtsp_camera import rtspvaz  # noqa: F401 (fixture)
from test_stream_server import probe_codecs, q, wait_until

SOURCES = ["-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25"]
BFRAMES = [*SOURCES, "-f", "lavfi", "-i", "sine=sample_rate=44100",
           "-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "50", "-c:a", "aac", "-ar", "44100"]
PCMA = [*SOURCES, "-f", "lavfi", "-i", "sine=sample_rate=8000",
        "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", "50", "-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1"]
# 720p with four slices per picture, as many cameras send it: ffmpeg packs the slices of one
# picture into single-unit, FU-A and STAP-A packets of one RTP timestamp.
SLICED = ["-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=44100",
          "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-x264-params", "slices=4", "-g", "50",
          "-c:a", "aac", "-ar", "44100"]
OUTPUTS = {"HttptsConfig": {"Enable": "true", "UrlPattern": q("/live/:streamName")},
           "HttpFmp4Config": {"Enable": "true", "UrlPattern": q("/live/:streamName")}}


def packets(url, seconds):
    """(codec_type, dts ms, pts ms) of what ffprobe reads in the given seconds of the stream."""
    r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "20000000", "-read_intervals", f"%+{seconds}",
                        "-show_entries", "packet=codec_type,dts_time,pts_time", "-of", "json", url],
                       capture_output=True, timeout=120)
    out = []
    for p in json.loads(r.stdout or b"{}").get("packets", []):
        if p.get("dts_time", "N/A") == "N/A" or p.get("pts_time", "N/A") == "N/A":
            continue
        out.append((p["codec_type"], round(float(p["dts_time"]) * 1000), round(float(p["pts_time"]) * 1000)))
    return out


def publish(rtspvaz, name, enc):
    p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *enc, "-f", "rtsp", "-rtsp_transport", "tcp",
                          rtspvaz.rtsp("live/" + name)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    rtspvaz.procs.append(p)
    return p


def check_tracks(pkts, what, bframes):
    video = [(d, p) for k, d, p in pkts if k == "video"]
    audio = [d for k, d, _ in pkts if k == "audio"]
    # (ffmpeg sends G.711 in 128 ms packets)
    assert len(video) > 50 and len(audio) > 20, (what, len(video), len(audio))
    dts = [d for d, _ in video]
    assert all(b > a for a, b in zip(dts, dts[1:])), (what, "video decode times go back", dts[:60])
    assert all(b > a for a, b in zip(audio, audio[1:])), (what, "audio times go back", audio[:60], video[:8])
    assert all(p >= d for d, p in video), (what, "presented before decoded", video[:60])
    if bframes:
        # B-frames: the pictures around them are presented after they are decoded.
        assert sum(p > d for d, p in video) > len(video) // 3, (what, video[:60])
        assert sorted(p for _, p in video) != [p for _, p in video], (what, "no reordering left", video[:60])
    # One time base for both tracks (a live player starts at a key frame, and the encoder's
    # look-ahead brings the pictures later than the sound of the same time).
    assert abs(video[0][0] - audio[0]) < 1500, (what, video[0], audio[0])
    return video, audio


def recording(rtspvaz):
    folder = os.path.join(rtspvaz.o.root, "rec")
    files = wait_until(lambda: glob.glob(os.path.join(folder, "*.flv")), 20, "an FLV recording")
    return files[0]


def test_rtsp_input_with_b_frames_has_decode_times_and_one_time_base(rtspvaz):
    rtspvaz.start_rtsp({**OUTPUTS, "RecordConfig": {"EnableFlv": "true",
                                                    "FlvOutPath": q(os.path.join(rtspvaz.o.root, "rec"))}})
    publish(rtspvaz, "bf", BFRAMES)
    http = f"http://127.0.0.1:{rtspvaz.http_port}/live/bf"
    wait_until(lambda: probe_codecs(http + ".flv") == ["aac", "h264"], 40, "bf as HTTP-FLV")
    for ext in (".flv", ".ts", ".mp4"):
        check_tracks(packets(http + ext, 5), ext, True)
    # The recording holds the input from its first packet: both tracks start together near 0.
    video, audio = check_tracks(packets(recording(rtspvaz), 4), "recording", True)
    assert video[0][0] < 300 and audio[0] < 300, (video[0], audio[0])
    first_video_pts = min(p for _, p in video[:10])
    assert abs(first_video_pts - audio[0]) < 100, (video[:10], audio[0])


def test_rtsp_input_with_several_slices_per_picture_gives_one_packet_per_picture(rtspvaz):
    rtspvaz.start_rtsp(OUTPUTS)
    publish(rtspvaz, "sliced", SLICED)
    http = f"http://127.0.0.1:{rtspvaz.http_port}/live/sliced"
    wait_until(lambda: probe_codecs(http + ".flv") == ["aac", "h264"], 40, "sliced as HTTP-FLV")
    for ext in (".flv", ".ts", ".mp4"):
        video, _ = check_tracks(packets(http + ext, 5), "sliced " + ext, False)
        # 25 pictures a second, 40 ms apart: a slice taken for a picture would add packets
        # with times of their own.
        dts = [d for d, _ in video]
        assert all(35 <= b - a <= 45 for a, b in zip(dts, dts[1:])), ("sliced " + ext, dts[:60])


def test_pcma_over_rtsp_keeps_rising_times_in_flv(rtspvaz):
    rtspvaz.start_rtsp({"RecordConfig": {"EnableFlv": "true", "FlvOutPath": q(os.path.join(rtspvaz.o.root, "rec"))}})
    p = publish(rtspvaz, "alaw", PCMA)
    http = f"http://127.0.0.1:{rtspvaz.http_port}/live/alaw.flv"
    wait_until(lambda: probe_codecs(http) == ["h264", "pcm_alaw"], 40, "alaw as HTTP-FLV")
    video, audio = check_tracks(packets(http, 12), "pcma flv", False)
    assert audio[-1] - audio[0] > 10000, (audio[0], audio[-1])
    video, audio = check_tracks(packets(recording(rtspvaz), 4), "pcma recording", False)
    assert audio[0] < 300 and abs(video[0][0] - audio[0]) < 100, (video[0], audio[0])
    assert p.poll() is None, p.stderr.read().decode()


def test_gb28181_program_stream_input_has_decode_times_and_one_time_base(rtspvaz, tmp_path):
    rtspvaz.start_rtsp({**OUTPUTS, "RecordConfig": {"EnableFlv": "true",
                                                    "FlvOutPath": q(os.path.join(rtspvaz.o.root, "rec"))}})
    r = rtspvaz.api("POST", "/api/ctrl/start_rtp_pub", {"stream_name": "ps1", "port": 0, "network": "udp",
                                                         "timeout_ms": 30000})
    assert r["code"] == 0 and r["data"]["port"] > 0, r
    cam = PsCamera(str(tmp_path), r["data"]["port"]).start()
    try:
        http = f"http://127.0.0.1:{rtspvaz.http_port}/live/ps1"
        wait_until(lambda: probe_codecs(http + ".flv") == ["aac", "h264"], 40, "ps1 as HTTP-FLV")
        for ext in (".flv", ".ts", ".mp4"):
            check_tracks(packets(http + ext, 3), "ps " + ext, True)
        video, audio = check_tracks(packets(recording(rtspvaz), 3), "ps recording", True)
        assert video[0][0] < 300 and audio[0] < 300, (video[0], audio[0])
        assert abs(min(p for _, p in video[:10]) - audio[0]) < 100, (video[:10], audio[0])
    finally:
        cam.close()
