"""The outputs of the matrix, their players and how a cell is judged.

A cell passes when its player decodes at least 90% of the source's frames over 10 s of media
(ffmpeg reads 10 s of the stream; a browser's clock must advance 10 s, within 30 s), and,
where ffprobe reads the output, audio and video start within 100 ms of each other and the
decoding times rise in every track. A codec that an output does not carry makes the cell "not
carried": the server must refuse it with a clear answer rather than send an empty stream; a
codec that only the player cannot take is "not carried" too, and the server must still send it.
"""
import json
import os
import re
import subprocess
import tempfile
import urllib.parse
from dataclasses import dataclass

import sources

HERE = os.path.dirname(os.path.abspath(__file__))
SECONDS = 10
FPS = 25
WANT_FRAMES = int(0.9 * FPS * SECONDS)

FLV = {"h264", "h265", "aac", "pcma", "opus"}
TS = {"h264", "h265", "aac", "opus"}
FMP4 = {"h264", "h265", "aac", "pcma", "opus"}  # G.711 as FLAC
# What each output carries (the README's table); WebRTC gives H.265 to Safari only.
CARRIES = {"rtmp": FLV, "http-flv": FLV, "ws-flv": FLV, "rtsp-tcp": FLV, "rtsp-udp": FLV,
           "http-ts": TS, "hls-ts": TS, "srt": TS, "http-fmp4": FMP4, "hls-fmp4": FMP4, "dash": FMP4,
           "whep": {"h264", "pcma", "opus"}}
# What the players take, as far as they go (the browser is asked about H.265 itself).
FFMPEG_FLV = {"h264", "aac", "pcma"}  # ffmpeg 5.1 reads neither H.265 nor Opus from FLV
ALL = {"h264", "h265", "aac", "pcma", "opus"}
TAKES = {"ffmpeg": ALL, "rtmpdump": FFMPEG_FLV, "gst": ALL, "mpegts.js": {"h264", "h265", "aac"},
         "hls.js": {"h264", "h265", "aac", "pcma", "opus"}, "dash.js": ALL, "chromium": {"h264", "pcma", "opus"},
         "aiortc": {"h264", "pcma", "opus"}}
TAKES_HERE = {("rtmp", "ffmpeg"): FFMPEG_FLV, ("http-flv", "ffmpeg"): FFMPEG_FLV,
              ("hls-ts", "hls.js"): {"h264", "h265", "aac"}}
WHY_NOT = {"h265": "H.265", "opus": "Opus", "pcma": "G.711"}


@dataclass(frozen=True)
class Cell:
    output: str
    player: str

    @property
    def name(self):
        return f"{self.output}/{self.player}"


CELLS = [Cell("rtmp", "ffmpeg"), Cell("rtmp", "rtmpdump"), Cell("rtsp-tcp", "ffmpeg"), Cell("rtsp-udp", "ffmpeg"),
         Cell("rtsp-tcp", "gst"), Cell("http-flv", "ffmpeg"), Cell("http-flv", "mpegts.js"),
         Cell("ws-flv", "mpegts.js"), Cell("http-ts", "ffmpeg"), Cell("http-fmp4", "ffmpeg"),
         Cell("hls-ts", "ffmpeg"), Cell("hls-ts", "hls.js"), Cell("hls-fmp4", "ffmpeg"), Cell("hls-fmp4", "hls.js"),
         Cell("dash", "ffmpeg"), Cell("dash", "dash.js"), Cell("whep", "chromium"), Cell("whep", "aiortc"),
         Cell("srt", "ffmpeg")]
BROWSER = {"mpegts.js": "flv", "hls.js": "hls", "dash.js": "dash", "chromium": "whep"}
SEGMENTED = {"hls-ts", "hls-fmp4", "dash"}


def url(srv, output):
    h = f"127.0.0.1:{srv.http_port}"
    return {"rtmp": srv.rtmp("cam1"), "rtsp-tcp": srv.rtsp("cam1"), "rtsp-udp": srv.rtsp("cam1"),
            "http-flv": f"http://{h}/live/cam1.flv", "ws-flv": f"ws://{h}/live/cam1.flv",
            "http-ts": f"http://{h}/live/cam1.ts", "http-fmp4": f"http://{h}/live/cam1.mp4",
            "hls-ts": f"http://{h}/hls/ts/cam1/ts-playlist.m3u8",
            "hls-fmp4": f"http://{h}/hls/fmp4/cam1/fmp4-playlist.m3u8", "dash": f"http://{h}/dash/live/cam1.mpd",
            "whep": srv.whip("cam1", "whep"), "srt": srv.srt("cam1", "request")}[output]


def input_args(output):
    if output.startswith("rtsp-"):
        return ["-rtsp_transport", output[5:]]
    if output == "srt":
        return []
    return ["-rw_timeout", "10000000"]


class Verdict:
    def __init__(self, status="pass"):
        self.status, self.reasons = status, []

    def fail(self, why):
        self.status = "FAIL"
        self.reasons.append(why)

    def note(self, why):
        self.reasons.append(why)

    def row(self):
        return self.status, "; ".join(self.reasons).replace("\n", " ")


def expectations(inp, cell):
    """(video carried, video taken by the player, audio expected, notes) for this input."""
    carries, takes = CARRIES[cell.output], TAKES_HERE.get((cell.output, cell.player), TAKES[cell.player])
    notes = []
    audio = inp.audio in carries and inp.audio in takes
    if inp.audio not in carries:
        notes.append(f"{WHY_NOT.get(inp.audio, inp.audio.upper())} audio not carried by {cell.output}")
    elif inp.audio not in takes:
        notes.append(f"{cell.player} takes no {WHY_NOT.get(inp.audio, inp.audio)} audio here")
    return inp.video in carries, inp.video in takes, audio, notes


def ffmpeg_decode(src, pre, pace, video_only):
    """Decodes SECONDS of the stream: (exit code, error output, decoded video frames)."""
    args = ["ffmpeg", "-nostdin", "-v", "error", *pre, *(["-re"] if pace else []), "-i", src, "-t", str(SECONDS),
            *(["-an"] if video_only else []), "-f", "null", "-", "-progress", "pipe:1", "-nostats"]
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=SECONDS + 40)
        rc = p.returncode
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        rc = "no end within %d s" % (SECONDS + 40)
    frames = re.findall(rb"^frame=(\d+)", out, re.M)
    return rc, err.decode(errors="replace").strip(), int(frames[-1]) if frames else 0


def ffprobe_packets(src, pre):
    """(streams, {codec type: [(pts, dts)]}) of the first seconds, or an error text. Lines, so
    that what a stuck read gave until it was stopped still counts."""
    args = ["ffprobe", "-v", "error", *pre, "-read_intervals", "%+6", "-show_entries",
            "packet=codec_type,pts_time,dts_time:stream=codec_type,codec_name", "-of", "compact", src]
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    tracks, streams = {}, []
    for line in out.decode(errors="replace").splitlines():
        section, _, rest = line.partition("|")
        f = dict(kv.partition("=")[::2] for kv in rest.split("|"))
        if section == "stream":
            streams.append(f)
        elif section == "packet":
            t = lambda k: float(f[k]) if f.get(k, "N/A") != "N/A" else None  # noqa: E731
            tracks.setdefault(f.get("codec_type"), []).append((t("pts_time"), t("dts_time")))
    if not tracks:
        return f"ffprobe read no packets (exit {p.returncode}): {err.decode(errors='replace')[-300:]}"
    return streams, tracks


def paced_packets(src, seconds=6):
    """What ffprobe_packets gives, read as a live player reads: at the pace of the media.
    ffmpeg's DASH reader, when it asks for a segment before the manifest lists it, goes back one
    segment at its next manifest update (it takes the number past the list for the list's end);
    ffprobe reads unpaced and gets there within its first seconds. Paced, it never runs ahead."""
    import time
    import av
    try:
        c = av.open(src, options={"rw_timeout": "10000000"}, timeout=20)
    except Exception as e:  # noqa: BLE001 (any reader error is the cell's)
        return f"reader failed: {e}"[:300]
    tracks, streams = {}, [{"codec_type": s.type, "codec_name": s.codec_context.name} for s in c.streams]
    start = None
    try:
        for p in c.demux():
            if p.size == 0 or p.stream.type not in ("video", "audio"):
                continue
            at = lambda t: float(t * p.time_base) if t is not None else None  # noqa: E731
            pts, dts = at(p.pts), at(p.dts)
            tracks.setdefault(p.stream.type, []).append((pts, dts))
            if dts is None:
                continue
            start = start or (time.monotonic(), dts)
            if dts - start[1] > seconds:
                break
            ahead = (dts - start[1]) - (time.monotonic() - start[0])
            if ahead > 0:
                time.sleep(ahead)
    except Exception as e:  # noqa: BLE001
        if not tracks:
            return f"reader failed: {e}"[:300]
    finally:
        c.close()
    if not tracks:
        return "the paced reader read no packets"
    return streams, tracks


def start_time(pkts):
    """The earliest presentation time among a track's first packets (B-frames come after the
    frame they precede on screen)."""
    pts = [p for p, _ in pkts if p is not None][:10]
    return min(pts) if pts else None


def judge_packets(v, probe, audio_expected):
    if isinstance(probe, str):
        return v.fail(probe)
    streams, tracks = probe
    # RTP carries no decoding time: ffmpeg leaves it unknown until it has seen the reordering.
    for kind, pkts in tracks.items():
        dts = [d for _, d in pkts if d is not None]
        if not dts:
            v.fail(f"{kind} packets without DTS")
            continue
        back = next((i for i in range(1, len(dts)) if dts[i] <= dts[i - 1]), None)
        if back == 1 and kind == "audio" and dts[1] == dts[0]:
            # ffmpeg 5.1's RTP reader gives the second frame of a packet of several AAC frames
            # (as ffmpeg publishes them over RTSP, and the server relays them) the time of the
            # first while it has no frame duration yet, at the very start only.
            v.note("the player's first two audio frames share one time")
            back = next((i for i in range(2, len(dts)) if dts[i] <= dts[i - 1]), None)
        if back is not None:
            v.fail(f"{kind} DTS not rising at packet {back}: {dts[back - 1]:.3f} -> {dts[back]:.3f}")
    if "video" not in tracks:
        v.fail("no video packets")
    listed = {s.get("codec_type"): s.get("codec_name", "?") for s in streams}
    if audio_expected:
        if "audio" not in tracks:
            v.fail("no audio packets")
        elif "video" in tracks:
            a0, v0 = start_time(tracks["audio"]), start_time(tracks["video"])
            if a0 is None or v0 is None:
                v.fail("first packets without PTS")
            elif abs(a0 - v0) > 0.1:
                v.fail(f"audio starts {a0 - v0:+.3f} s from video")
    elif "audio" in listed and "audio" not in tracks:
        v.fail(f"audio track ({listed['audio']}) listed without audio packets")


def ffmpeg_cell(srv, inp, cell, source=None):
    """ffmpeg and ffprobe on the output (or on the file that a player wrote)."""
    v = Verdict()
    _, takes_video, audio, notes = expectations(inp, cell)
    for n in notes:
        v.note(n)
    src = source or url(srv, cell.output)
    pre = [] if source else input_args(cell.output)
    video_only = inp.audio in CARRIES[cell.output] and not audio
    if video_only:
        # ffmpeg probes a track whose codec it cannot name for its whole probe size.
        pre += ["-probesize", "500000"]
    if source is None and cell.output in SEGMENTED and not srv.ready(cell.output):
        v.fail("no playlist with 3 segments within 60 s")
        return v
    if not takes_video:
        # Only whether the server sends the codec: a file-fed input would be over by the time a
        # player that reads nothing gave up.
        v.status = "not carried"
        v.note(f"{cell.player} reads no {WHY_NOT[inp.video]} from {cell.output}")
        codecs = flv_video_codecs(src if source else None, srv, cell.output)
        if inp.video not in codecs:
            v.fail(f"the server sent no {WHY_NOT[inp.video]} video tags (saw {sorted(codecs)})")
        return v
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(2) as pool:
        dec = pool.submit(ffmpeg_decode, src, pre, cell.output == "dash" and source is None, video_only)
        paced = cell.output == "dash" and source is None
        probe = pool.submit(paced_packets, src) if paced else pool.submit(ffprobe_packets, src, pre)
        rc, err, frames = dec.result()
        probe = probe.result()
    if rc != 0 or err:
        v.fail(f"ffmpeg exit {rc}: {err.splitlines()[0][:200] if err else ''}")
    if frames < WANT_FRAMES:
        v.fail(f"{frames} frames decoded in {SECONDS} s (want {WANT_FRAMES})")
    judge_packets(v, probe, audio)
    return v


def flv_video_codecs(path, srv, output):
    """The video codecs of the FLV tags in a file, or in 4 s of the output read raw."""
    if path:
        with open(path, "rb") as f:
            data = f.read()
    elif output == "http-flv":
        data = subprocess.run(["curl", "-s", "--max-time", "4", url(srv, output)], capture_output=True,
                              timeout=20).stdout
    else:
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "dump.flv")
            try:
                subprocess.run(["rtmpdump", "-q", "--live", "-r", url(srv, "rtmp"), "-B", "3", "-o", out],
                               capture_output=True, timeout=20)
            except subprocess.TimeoutExpired:
                pass  # what it wrote until then
            data = open(out, "rb").read() if os.path.exists(out) else b""
    names = {7: "h264", 12: "h265"}
    codecs, pos = set(), 13
    while pos + 11 <= len(data):
        size = int.from_bytes(data[pos + 1:pos + 4], "big")
        body = data[pos + 11:pos + 11 + size]
        if data[pos] == 9 and body:
            # Enhanced form: the top bit set and a FourCC after the first byte.
            codecs.add({b"hvc1": "h265", b"avc1": "h264"}.get(body[1:5], "?") if body[0] & 0x80 else
                       names.get(body[0] & 0x0F, "?"))
        pos += 11 + size + 4
    return codecs


def rtmpdump_cell(srv, inp, cell):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "dump.flv")
        try:
            r = subprocess.run(["rtmpdump", "-q", "--live", "-r", url(srv, "rtmp"), "-B", str(SECONDS + 1), "-o", out],
                               capture_output=True, timeout=SECONDS + 40)
            why = "" if os.path.exists(out) and os.path.getsize(out) else f"rtmpdump wrote nothing ({r.returncode})"
        except subprocess.TimeoutExpired:
            why = "" if os.path.exists(out) else "rtmpdump: no end"
        if why:
            v = Verdict()
            v.fail(why)
            return v
        return ffmpeg_cell(srv, inp, cell, source=out)


def last_line(err):
    """The last line a failed player wrote (a Python traceback ends with the error)."""
    lines = [l for l in err.decode(errors="replace").splitlines() if l.strip()]
    return lines[-1][:300] if lines else "(nothing on stderr)"


def gst_cell(srv, inp, cell):
    v = Verdict()
    r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "gst_play.py"), url(srv, cell.output), "--seconds",
                        str(SECONDS)], capture_output=True, timeout=SECONDS + 60)
    lines = [l for l in r.stdout.decode().splitlines() if l.startswith("{")]
    if not lines:
        v.fail(f"gst player printed nothing: {last_line(r.stderr)}")
        return v
    res = json.loads(lines[-1])
    if res["frames"] < WANT_FRAMES:
        v.fail(f"{res['frames']} frames decoded in {SECONDS} s of media, {res.get('wall', 0)} s (want {WANT_FRAMES})")
    if res["audio"] == 0:
        v.fail("no audio decoded")
    if res["errors"]:
        v.fail("GStreamer: " + " | ".join(res["errors"])[:300])
    return v


def aiortc_cell(srv, inp, cell):
    v = Verdict()
    carried, takes_video, audio, notes = expectations(inp, cell)
    for n in notes:
        v.note(n)
    r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "webrtc_peers.py"), "play", url(srv, "whep"),
                        "--seconds", str(SECONDS)], capture_output=True, timeout=3 * SECONDS + 60)
    lines = [l for l in r.stdout.decode().splitlines() if l.startswith("{")]
    if not lines:
        v.fail(f"aiortc player printed nothing: {last_line(r.stderr)}")
        return v
    return judge_webrtc(v, json.loads(lines[-1]), carried, audio, inp)


def judge_webrtc(v, res, carried, audio, inp):
    status = res.get("status")
    if not carried:
        v.status = "not carried"
        if status is not None and 400 <= status < 500 and res.get("body", "").strip():
            v.note(f"refused: {status} {res['body'].strip()[:80]}")
        else:
            v.fail(f"no clear refusal: {status} {res.get('body', '')[:100]!r} {res.get('why', '')}")
        return v
    if status is not None and status != 201:
        v.fail(f"WHEP answered {status} {res.get('body', '')[:100]!r}")
        return v
    if res.get("why"):
        v.fail(res["why"][:300])
        return v
    # 90% of the pictures that the track carries (the source's B pictures are left out) over the
    # media the player's clock went through (RTP times), which must be the whole window.
    share = sources.whep_share(inp.video)
    advanced = res.get("advanced", SECONDS)
    want = int(0.9 * FPS * share * min(advanced, SECONDS))
    frames = res.get("frames", 0)
    if advanced < SECONDS - 0.05:
        v.fail(f"the player's clock advanced only {advanced:.1f} s of {SECONDS} s ({frames} frames)")
    elif frames < want:
        v.fail(f"{frames} frames decoded in {advanced:.1f} s of media (want {want}, 90% of the {share:.0%} "
               "of pictures that are not B)")
    else:
        v.note(f"{frames} frames in {advanced:.1f} s of media ({share:.0%} of the source's pictures are not B)")
    if audio and not res.get("audio"):
        v.fail("no audio received")
    return v


def judge_browser_frames(v, res):
    """The page counts frames over SECONDS of media time (a loaded browser plays slower than
    real time): the clock must have gone that far, and 90% of the frames of that span must have
    been decoded."""
    advanced, wall, frames = res.get("advanced", 0), res.get("wall", 0), res["frames"]
    seen = f"{frames} frames while the clock advanced {advanced:.1f} s in {wall:.1f} s"
    if advanced < SECONDS - 0.05:
        v.fail(f"the player's clock advanced only {advanced:.1f} s of {SECONDS} s in {wall:.1f} s ({frames} frames)")
    elif frames < int(0.9 * FPS * advanced):
        v.fail(f"{seen} (want {int(0.9 * FPS * advanced)})")
    else:
        v.note(seen)


def browser_cells(srv, inp, cells, pages):
    """All browser cells of the input in one Chromium; {cell: Verdict}."""
    for out in SEGMENTED:
        srv.ready(out)
    jobs = {}
    for c in cells:
        jobs[c.name] = (f"http://127.0.0.1:{pages.port}/players.html?kind={BROWSER[c.player]}&seconds={SECONDS}"
                        f"&video={inp.video}&src={urllib.parse.quote(url(srv, c.output), safe=':/')}")
    r = subprocess.run(["node", os.path.join(HERE, "browser.js"), json.dumps(jobs)], cwd=HERE, capture_output=True,
                       timeout=240)
    lines = [l for l in r.stdout.decode().splitlines() if l.startswith("{")]
    got = json.loads(lines[-1]) if lines else {}
    verdicts = {}
    for c in cells:
        v = Verdict()
        carried, takes_video, audio, notes = expectations(inp, c)
        for n in notes:
            v.note(n)
        res = got.get(c.name) or {"ok": False, "why": f"browser: {got.get('error') or r.stderr.decode()[-300:]}"}
        if c.player == "chromium":
            verdicts[c] = judge_webrtc(v, res, carried, audio, inp)
            continue
        if res.get("unsupported"):
            v.status = "not carried"
            v.note(res["unsupported"])
        elif not res.get("ok") and inp.audio in CARRIES[c.output] and not audio:
            v.status = "not carried"
            v.note(f"{c.player} refuses the audio: {res.get('why', '')[:150]}")
        elif not res.get("ok"):
            v.fail(res.get("why", "")[:300])
        else:
            judge_browser_frames(v, res)
        verdicts[c] = v
    return verdicts
