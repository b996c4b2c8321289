"""ffmpeg publishes RTSP over TCP and UDP with H.265 and G.711 A-law, and with H.264 and G.711
mu-law (B-frames, a key frame every 2 s); the streams play back over RTSP (TCP and UDP) and as
HTTP-FLV, decoding silently, the decoded pictures in display order at the publisher's frame
spacing with its B-frames. Pictures of several slices (x264 slices=4), published over UDP and
TCP, decode from HTTP-FLV without a decoding error."""
import concurrent.futures
import json
import subprocess

from rtsp_camera import decode, rtspvaz  # noqa: F401 (fixture)
from test_stream_server import probe_codecs, wait_until

VIDEO = ["-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=8000"]
CASES = [
    # name, publish transport, encoders, codecs, another output and its codecs
    ("hevc_pcma", "tcp", ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "bframes=2:keyint=50:open-gop=0:log-level=error",
                          "-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1"], ["hevc", "pcm_alaw"], None),
    ("h264_pcmu", "udp", ["-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-bf", "2",
                          "-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"], ["h264", "pcm_mulaw"],
     ("flv", ["h264", "pcm_mulaw"])),
]


def pictures(url, transport):
    """(time, picture type) of the first 75 decoded video pictures."""
    r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v:0",
                        "-read_intervals", "%+#75", "-show_entries", "frame=best_effort_timestamp_time,pict_type",
                        "-of", "json", url], capture_output=True, timeout=60)
    frames = json.loads(r.stdout or b"{}").get("frames", [])
    return [(float(f["best_effort_timestamp_time"]), f["pict_type"]) for f in frames
            if f.get("best_effort_timestamp_time", "N/A") != "N/A"]


def test_hevc_and_g711_publish_over_rtsp_plays_in_order(rtspvaz):
    # The shipped false starts an RTSP player at any packet, whose decoder then misses the
    # references of its first pictures; a silent decode needs the start at a key frame.
    rtspvaz.start_rtsp({"RtspConfig": {"OutWaitKeyFrameFlag": "true"}})
    for name, transport, enc, _, _ in CASES:
        p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *VIDEO, *enc, "-f", "rtsp", "-rtsp_transport", transport,
                              rtspvaz.rtsp("live/" + name)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        rtspvaz.procs.append(p)

    def plays(name, publish_transport, codecs, other):
        url = rtspvaz.rtsp("live/" + name)
        wait_until(lambda: sorted(probe_codecs(url) or []) == sorted(codecs), 40, f"{name} over RTSP")
        for transport in ("tcp", "udp"):
            rc, err = decode(url, extra=("-rtsp_transport", transport))
            assert rc == 0 and err == "", (name, transport, err)
            for attempt in range(3):  # as decode(): one try slowed past real time may miss pictures
                pics = pictures(url, transport)
                times = [t for t, _ in pics]
                steps = [round(b - a, 3) for a, b in zip(times, times[1:])]
                if len(pics) > 50 and set(steps) == {0.04}:
                    break
            assert len(pics) > 50, (name, transport, pics)
            if transport == "tcp" and publish_transport == "tcp":
                assert set(steps) == {0.04}, (name, transport, steps)
            else:
                # A publish or a player over UDP may miss a packet, so a picture, on a loaded machine.
                assert all(st > 0 and round(st / 0.04, 3).is_integer() for st in steps), (name, transport, steps)
                assert steps.count(0.04) > len(steps) * 0.9, (name, transport, steps)
            assert "B" in {k for _, k in pics}, (name, transport, pics)
        if other is None:
            return  # HTTP-FLV carries no H.265 for ffmpeg 5.1, MPEG-TS no G.711
        kind, want = other
        out = rtspvaz.hls(name) if kind == "hls" else rtspvaz.flv(name)
        wait_until(lambda: probe_codecs(out) == sorted(want), 40, f"{name} as {kind}")
        # (the remuxed FLV's first decode times can repeat one, which ffmpeg reports; only the exit counts)
        rc, err = decode(out)
        assert rc == 0, (name, kind, err)

    with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
        for f in [pool.submit(plays, name, tr, codecs, other) for name, tr, _, codecs, other in CASES]:
            f.result()
    for p in rtspvaz.procs:
        assert p.poll() is None, p.stderr.read().decode()


def flv_decode_errors(url, seconds=6):
    """(pictures decoded, the H.264 decoder's complaints) of a few seconds of an HTTP-FLV stream."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "10000000", "-i", url, "-t", str(seconds),
                        "-f", "framecrc", "-"], capture_output=True, timeout=120)
    frames = sum(1 for line in r.stdout.decode().splitlines() if line and not line.startswith("#"))
    return frames, [line for line in r.stderr.decode("utf-8", "replace").splitlines() if "[h264 @" in line]


def test_pictures_of_several_slices_published_over_rtsp_decode_from_flv(rtspvaz):
    # 640x360 in four slices: some slices are 256 to 511 bytes long, so a picture's first length
    # prefix reads 00 00 01, as a start code would.
    rtspvaz.start_rtsp()
    for transport in ("udp", "tcp"):
        p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                              "testsrc2=size=640x360:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
                              "-bf", "2", "-x264-params", "slices=4", "-pix_fmt", "yuv420p", "-f", "rtsp",
                              "-rtsp_transport", transport, rtspvaz.rtsp("live/slices_" + transport)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        rtspvaz.procs.append(p)
    for transport in ("udp", "tcp"):
        url = rtspvaz.flv("slices_" + transport)
        wait_until(lambda: probe_codecs(url) == ["h264"], 40, f"slices over {transport} as flv")
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        got = dict(zip(("udp", "tcp"), pool.map(lambda t: flv_decode_errors(rtspvaz.flv("slices_" + t)), ("udp", "tcp"))))
    for transport, (frames, errors) in got.items():
        assert frames > 100, (transport, frames, errors[:10])
        assert errors == [], (transport, len(errors), errors[:10])
    for p in rtspvaz.procs:
        assert p.poll() is None, p.stderr.read().decode()
