"""HLS relay pull through the control API from a live HLS folder that ffmpeg writes (what a
camera sends: H.264 with B-frames and a key frame every 2 s, AAC at 48 kHz; old segments
deleted) and Python's http.server serves. The pulled stream plays as HTTP-FLV, follows the
segment rolls and a restart of ffmpeg, and a stopped pull stops its HLS client."""
import os
import subprocess

import pytest

from conftest import free_port
from test_srt_pull import api, pull_session, start_pull
from test_stream_server import StreamServer, stop_cleanly, wait_until
from test_srt import decode

HLS_ARGS = ["-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
            "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-bf", "2", "-c:a", "aac",
            "-f", "hls", "-hls_time", "2", "-hls_list_size", "5", "-hls_flags", "delete_segments"]


class Origin:
    """ffmpeg writing a live playlist into a folder that http.server serves on a free port."""

    def __init__(self, root, procs, args=HLS_ARGS, suffix=".ts"):
        self.args, self.suffix = args, suffix
        self.folder = os.path.join(root, "origin")
        os.makedirs(self.folder, exist_ok=True)
        self.procs = procs
        self.port = free_port()
        self.log = open(os.path.join(root, "http.log"), "w")
        self.http = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                      "--directory", self.folder, str(self.port)],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        procs.append(self.http)
        self.ffmpeg = None

    def start(self):
        self.ffmpeg = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *self.args,
                                        os.path.join(self.folder, "live.m3u8")],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.ffmpeg)

    def segments(self):
        try:
            with open(os.path.join(self.folder, "live.m3u8"), encoding="utf-8") as f:
                return [ln.strip() for ln in f if ln.strip().endswith(self.suffix)]
        except OSError:
            return []

    def segment_requests(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return [ln for ln in f if '"GET /' in ln and self.suffix + ' ' in ln]

    def kill(self):
        self.ffmpeg.kill()
        self.ffmpeg.wait()

    def url(self):
        return f"http://127.0.0.1:{self.port}/live.m3u8"


def pull_log(vaz):
    """The server's log lines about the pull (shown when a check fails)."""
    return "\n".join(ln for ln in vaz.vaz_log().splitlines() if "HLSPULL" in ln or "relay pull" in ln)[-5000:]


@pytest.fixture
def hlsvaz(ombrino):
    s = StreamServer(ombrino)
    origin = Origin(ombrino.root, s.procs)
    try:
        yield s, origin
    finally:
        s.close()
        origin.log.close()
    stop_cleanly(ombrino)


def pulled(vaz, origin):
    """The server and the origin started, the origin's playlist pulled as "pulled" and playable;
    the pull's session."""
    vaz.start()
    origin.start()
    wait_until(lambda: len(origin.segments()) >= 2, 40, "the origin's first segments")
    start_pull(vaz, origin.url(), "pulled")
    vaz.wait_playable(vaz.flv("pulled"), timeout=40)
    # The group's statistics may show the pull a moment after its first packets play.
    wait_until(lambda: pull_session(vaz, "pulled").startswith("HLSPULL"), 30, "the pull session in the group's statistics")
    return pull_session(vaz, "pulled")


def test_hls_pull_plays_follows_rolls_and_a_restart(hlsvaz):
    vaz, origin = hlsvaz
    first = pulled(vaz, origin)
    # Six seconds of play span segment rolls (2 s segments, the oldest deleted).
    rc, err = decode(vaz.flv("pulled"), seconds=6)
    assert rc == 0 and err == "", err

    # ffmpeg starts over in the same folder: its numbering begins again. The old playlist
    # stays as it was, so any segment fetched after the kill is one of the new run's.
    origin.kill()
    fetched = len(origin.segment_requests())
    origin.start()
    wait_until(lambda: len(origin.segment_requests()) > fetched, 60, "a segment of the new run fetched")
    rc, err = decode(vaz.flv("pulled"), seconds=6)
    assert rc == 0 and err == "", err
    assert pull_session(vaz, "pulled") == first

    # A stopped pull ends its HLS client, and the pull leaves the group.
    stop = api(vaz, "POST", "/api/ctrl/stop_relay_pull?stream_name=pulled")
    assert stop["code"] == 0, stop
    assert stop["data"]["session_id"] == first, stop
    wait_until(lambda: pull_session(vaz, "pulled") == "", 30, "the pull to leave the group")
