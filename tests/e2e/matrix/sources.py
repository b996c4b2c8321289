"""The inputs of the matrix: what each publisher sends and how it reaches the server.

Every source is a test pattern at 25 frames/s with a key frame every 2 s; H.264 is High profile
with 2 B-frames, H.265 has 2 B-frames too; audio is AAC at 44.1 kHz, G.711 A-law at 8 kHz in
20 ms frames or (WebRTC) Opus.
"""
import functools
import os
import struct
import subprocess
import tempfile
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "webrtc_peers.py")

SIZE = "320x240"
FPS = 25
VIDEO_ENC = {
    "h264": ["-c:v", "libx264", "-profile:v", "high", "-bf", "2", "-g", "50", "-r", "25", "-preset", "veryfast",
             "-pix_fmt", "yuv420p"],
    "h265": ["-c:v", "libx265", "-preset", "ultrafast", "-r", "25", "-pix_fmt", "yuv420p", "-x265-params",
             "bframes=2:keyint=50:min-keyint=50:open-gop=0:log-level=error"],
}
AUDIO_ENC = {
    "aac": (44100, ["-c:a", "aac", "-ar", "44100", "-b:a", "64k"]),
    "pcma": (8000, ["-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1", "-af", "asetnsamples=n=160"]),
    "opus": (48000, ["-c:a", "libopus", "-ar", "48000", "-b:a", "48k"]),
}
# How long the file-fed sources (WHIP, PS) last: longer than any test runs after the publish.
FILE_SECONDS = 60


@dataclass(frozen=True)
class Input:
    name: str
    how: str  # rtmp, rtsp, srt, whip, ps
    video: str = "h264"
    audio: str = "aac"
    transport: str = ""  # tcp or udp for RTSP and PS


INPUTS = [
    Input("rtmp", "rtmp"),
    Input("rtsp_tcp", "rtsp", transport="tcp"),
    Input("rtsp_udp", "rtsp", transport="udp"),
    Input("srt", "srt"),
    Input("whip", "whip", audio="opus"),
    Input("ps_udp", "ps", transport="udp"),
    Input("ps_tcp", "ps", transport="tcp"),
    Input("rtsp_h265", "rtsp", video="h265", transport="tcp"),
    Input("rtsp_pcma", "rtsp", audio="pcma", transport="tcp"),
    Input("ps_h265", "ps", video="h265", transport="udp"),
    Input("ps_pcma", "ps", audio="pcma", transport="udp"),
]


@functools.lru_cache(maxsize=None)
def whep_share(video):
    """The share of the source's pictures that a WebRTC track carries: none of its B pictures
    (a browser's WebRTC decoder does not reorder, so the server leaves them out), counted in 10 s
    of the sources' own encoding."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "v.mkv")
        run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate={FPS}", "-t",
             "10", *VIDEO_ENC[video], out])
        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "frame=pict_type", "-of", "csv=p=0", out],
                           capture_output=True, timeout=60, check=True)
    types = r.stdout.decode().split()
    return sum(t != "B" for t in types) / len(types)


def lavfi_inputs(sample_rate, live=True):
    re = ["-re"] if live else []
    return [*re, "-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate={FPS}", *re, "-f", "lavfi", "-i",
            f"sine=frequency=440:sample_rate={sample_rate}"]


def cached(name, make):
    """A generated source file, made once and kept in the working folder for the next runs
    (tests side by side may make it at once: the last rename wins, both files are whole)."""
    folder = os.path.join(os.getcwd(), "matrix-media")
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        os.makedirs(folder, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=folder) as scratch:
            os.replace(make(scratch), path)
    return path


def run(args, timeout=300):
    r = subprocess.run(args, capture_output=True, timeout=timeout)
    assert r.returncode == 0, (args, r.stderr.decode(errors="replace")[-2000:])


def whip_file(folder):
    """H.264 and Opus in MPEG-TS (Annex B, as RTP carries H.264) for the WHIP publisher."""
    path = os.path.join(folder, "whip.ts")
    rate, aenc = AUDIO_ENC["opus"]
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", *lavfi_inputs(rate, live=False), "-t", str(FILE_SECONDS),
         *VIDEO_ENC["h264"], *aenc, "-f", "mpegts", path])
    return path


def adts_frames(data):
    pos = 0
    while pos + 7 <= len(data):
        n = ((data[pos + 3] & 0x03) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        if n < 7 or pos + n > len(data):
            return
        yield data[pos:pos + n]
        pos += n


def ps_file(folder, inp, ps_tool):
    """A camera's program stream: one pack per frame with PTS and DTS, written by the
    repository's PS writer from ffmpeg's elementary streams."""
    import av
    vts, afile = os.path.join(folder, "v.ts"), os.path.join(folder, "a.es")
    rate, aenc = AUDIO_ENC[inp.audio]
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate={FPS}", "-t",
         str(FILE_SECONDS), *VIDEO_ENC[inp.video], "-f", "mpegts", vts])
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}",
         "-t", str(FILE_SECONDS), *aenc, "-f", "adts" if inp.audio == "aac" else "alaw", afile])
    frames = []
    with av.open(vts) as c:
        for p in c.demux(video=0):
            if p.size and p.pts is not None:
                frames.append((p.dts if p.dts is not None else p.pts, 0xE0, int(p.is_keyframe), p.pts, bytes(p)))
    base = min(f[3] for f in frames)
    with open(afile, "rb") as f:
        audio = f.read()
    if inp.audio == "aac":
        units, step = list(adts_frames(audio)), 1024 * 90000 / rate
    else:
        units, step = [audio[i:i + 160] for i in range(0, len(audio) - 159, 160)], 1800
    for i, u in enumerate(units):
        t = base + round(i * step)
        frames.append((t, 0xC0, 0, t, u))
    frames.sort(key=lambda f: (f[0], f[1] != 0xC0))
    blob = b"".join(struct.pack("<BBQQI", sid, key, pts, dts, len(data)) + data for dts, sid, key, pts, data in frames)
    out = os.path.join(folder, "cam.ps")
    with open(out, "wb") as f:
        r = subprocess.run([ps_tool, "--video-type", "0x24" if inp.video == "h265" else "0x1B", "--audio-type",
                            "0x0F" if inp.audio == "aac" else "0x90"], input=blob, stdout=f, stderr=subprocess.PIPE,
                           timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    return out


def prepare(inp):
    """The file that a file-fed input sends (None for the live ones)."""
    if inp.how == "ps":
        return cached(f"cam-{inp.video}-{inp.audio}-{FILE_SECONDS}s.ps",
                      lambda d: ps_file(d, inp, os.environ["MATRIX_PS_FILE"]))
    if inp.how == "whip":
        return cached(f"whip-{FILE_SECONDS}s.ts", whip_file)
    return None


def start(inp, srv, path):
    """Starts the publisher of the input against the running server; the processes."""
    if inp.how == "ps":
        r = srv.api("POST", "/api/ctrl/start_rtp_pub",
                    {"stream_name": "cam1", "port": 0, "network": inp.transport.upper()})
        assert r["code"] == 0 and r["data"]["port"] > 0, r
        args = [os.environ["PS_RTP_SENDER"], "--file", path, "--port", str(r["data"]["port"]), "--realtime"]
        return [popen(args + (["--tcp"] if inp.transport == "tcp" else []))]
    if inp.how == "whip":
        return [popen(["/usr/bin/python3", PEERS, "publish", srv.whip("cam1", "whip"), path, "--seconds",
                       str(FILE_SECONDS)])]
    rate, aenc = AUDIO_ENC[inp.audio]
    args = ["ffmpeg", "-nostdin", "-v", "error", *lavfi_inputs(rate), *VIDEO_ENC[inp.video], *aenc]
    if inp.how == "rtmp":
        args += ["-f", "flv", srv.rtmp("cam1")]
    elif inp.how == "rtsp":
        args += ["-f", "rtsp", "-rtsp_transport", inp.transport, srv.rtsp("cam1")]
    elif inp.how == "srt":
        args += ["-f", "mpegts", srv.srt("cam1", "publish")]
    return [popen(args)]


def popen(args):
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
