"""An SRT publisher's stream as live HLS and HTTP-FLV, and a G.711 camera stream as HTTP-TS and
HLS, read with ffmpeg and ffprobe.

ffmpeg sends its AAC over MPEG-TS in PES of several frames; players downstream get one AAC frame
per message. The live HLS folder of a stream is named after the whole stream name. G.711 has no
MPEG-TS form that ffmpeg, hls.js or mpegts.js decode, so TS outputs carry the video alone.
"""
import json
import os
import subprocess
import urllib.request

from rtsp_camera import rtspvaz  # noqa: F401 (fixture)
from test_srt import srtvaz  # noqa: F401 (fixture)
from test_stream_server import wait_until


def streams(url):
    """(codec_type, codec_name) of every stream ffprobe finds; codec_name "" when it names none."""
    r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries",
                        "stream=codec_type,codec_name", "-of", "json", url], capture_output=True, timeout=60)
    if r.returncode != 0:
        return None
    return sorted((s.get("codec_type", ""), s.get("codec_name", "")) for s in json.loads(r.stdout).get("streams", []))


def http_text(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.read().decode("utf-8", "replace")
    except OSError:
        return ""


def segments(playlist):
    return [line for line in playlist.splitlines() if line.endswith(".ts")]


def flv_audio_tags(url, want=60, limit=8 << 20):
    """(timestamp ms, payload) of the first `want` AAC raw-frame audio tags of an HTTP-FLV stream."""
    tags = []
    with urllib.request.urlopen(url, timeout=20) as r:
        def read(n):
            b = b""
            while len(b) < n:
                c = r.read(n - len(b))
                if not c:
                    raise EOFError(f"stream ended after {len(tags)} audio tags")
                b += c
            return b
        read(9 + 4)  # FLV header, PreviousTagSize0
        seen = 0
        while len(tags) < want and seen < limit:
            head = read(11)
            kind, size = head[0] & 0x1F, int.from_bytes(head[1:4], "big")
            ts = int.from_bytes(head[4:7], "big") | head[7] << 24
            body = read(size)
            read(4)
            seen += 15 + size
            if kind == 8 and len(body) > 2 and body[0] >> 4 == 10 and body[1] == 1:
                tags.append((ts, body[2:]))
    return tags


def hls_folders(root, name):
    """Folders under the server's working folder that hold a live playlist of the stream."""
    found = []
    for d, _, files in os.walk(root):
        if "ts-playlist.m3u8" in files and name in open(os.path.join(d, "ts-playlist.m3u8")).read():
            found.append(d)
    return found


def test_srt_publish_rolls_hls_segments_and_splits_aac_into_frames(srtvaz):
    # Segments of 2 s and a key frame every 2 s: only cuts at key frames roll them (a group of
    # pictures this short is never cut inside).
    srtvaz.start_srt({"HlsConfig": {"FragmentDurationMs": "2000"}})
    name = "cam_srt"
    srtvaz.publish_srt(name)
    url = srtvaz.hls(name)
    playlist = wait_until(lambda: len(segments(http_text(url))) >= 3 and http_text(url), 60, "HLS segments roll")
    names = segments(playlist)
    assert len(set(names)) == len(names), playlist

    # One folder of the whole name, not cam/srt; a live muxer writes no record playlist.
    folders = hls_folders(srtvaz.o.root, name)
    assert [os.path.basename(f) for f in folders] == [name], folders
    assert not os.path.exists(os.path.join(os.path.dirname(folders[0]), "cam")), folders
    assert "ts-record.m3u8" not in os.listdir(folders[0]), os.listdir(folders[0])

    # One AAC frame per FLV audio tag: 1024 samples at 44.1 kHz are 23.2 ms apart.
    tags = flv_audio_tags(srtvaz.flv(name))
    times = [t for t, _ in tags]
    steps = [b - a for a, b in zip(times, times[1:])]
    assert all(22 <= s <= 25 for s in steps), steps


def test_g711_camera_stream_plays_as_http_ts_and_hls_without_an_unknown_track(rtspvaz):
    rtspvaz.start_rtsp({"RtspConfig": {"OutWaitKeyFrameFlag": "true"}})
    name = "g711cam"
    p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                          "-f", "lavfi", "-i", "sine=sample_rate=8000", "-c:v", "libx264", "-preset", "veryfast",
                          "-g", "25", "-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1", "-f", "rtsp",
                          "-rtsp_transport", "tcp", rtspvaz.rtsp("live/" + name)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    rtspvaz.procs.append(p)
    ts_url = f"http://127.0.0.1:{rtspvaz.http_port}/live/{name}.ts"
    for url in (ts_url, rtspvaz.hls(name)):
        got = wait_until(lambda: (streams(url) or None), 60, f"{url} probed")
        assert got == [("video", "h264")], (url, got)
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-t", "3", "-f", "null", "-"],
                           capture_output=True, timeout=90)
        assert r.returncode == 0, (url, r.stderr.decode())
    assert p.poll() is None, p.stderr.read().decode()
    assert "G.711 audio is left out of the MPEG-TS output" in rtspvaz.vaz_log()
