"""Every input kind played in every output, each by the players that viewers and tools use.

One test per input kind: the server starts once, the input publishes (sources.py), then every
player of every output plays at the same time for 10 s (players.py). The test ends with a table
of its cells (pass / FAIL / not carried, and why) and fails when any cell failed. The table is
also written as JSON into the working folder (matrix-<input>.json).
"""
import json
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)

from conftest import free_port, ombrino  # noqa: E402,F401 (fixture)
from test_stream_server import PageServer, StreamServer, q, stop_cleanly  # noqa: E402
import players  # noqa: E402
import sources  # noqa: E402


def free_udp_port():
    return free_port()


class MatrixServer(StreamServer):
    """Every output on: RTMP, RTSP, SRT, WebRTC, HTTP-FLV/TS/fMP4, HLS (TS and fMP4), DASH."""

    def __init__(self, ombrino):
        super().__init__(ombrino)
        self.rtsp_port, self.srt_port = free_port(), free_udp_port()
        self._ready, self._lock = {}, threading.Lock()

    def start_all(self):
        self.start({
            "RtspConfig": {"Enable": "true", "Addr": q(f"127.0.0.1:{self.rtsp_port}")},
            "SrtConfig": {"Enable": "true", "Addr": q(f"127.0.0.1:{self.srt_port}")},
            "RtcConfig": {"Enable": "true", "ICEHostNATToIPs": q(["127.0.0.1"])},
            "HlsConfig": {"Enable": "true", "FragmentDurationMs": "2000", "FragmentNum": "6", "DeleteThreshold": "6"},
            "HlsConfig.Fmp4": {"Enable": "true"},
            "DashConfig.CommonHttpServerConfig": {"Enable": "true"},
            # ffmpeg's DASH reader loses its place when the window slides under it: a window
            # that keeps every segment of the test.
            "DashConfig.Config": {"FragmentNum": "6", "FragmentDuration": "2", "DeleteThreshold": "300"},
            "HttptsConfig": {"Enable": "true"},
            "HttpFmp4Config": {"Enable": "true"},
        })
        self.o.wait_port(self.rtsp_port)

    def rtsp(self, name):
        return f"rtsp://127.0.0.1:{self.rtsp_port}/live/{name}"

    def srt(self, name, mode):
        return f"srt://127.0.0.1:{self.srt_port}?streamid=#!::h={name},m={mode}"

    def whip(self, name, kind):
        return f"http://127.0.0.1:{self.http_port}/live/{name}.{kind}"

    def api(self, method, path, body=None):
        import urllib.request
        req = urllib.request.Request(f"http://127.0.0.1:{self.http_port}{path}", method=method,
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def group(self):
        try:
            return self.api("GET", "/api/stat/group?stream_name=cam1").get("data") or {}
        except OSError:
            return {}

    def wait_input(self, procs, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for p in procs:
                if p.poll() is not None:
                    raise AssertionError(f"publisher ended with {p.returncode}: {p.stderr.read().decode()[-2000:]}")
            if self.group().get("video_codec"):
                return self.group()
            time.sleep(0.3)
        raise AssertionError(f"no video from the input within {timeout} s: {self.group()}")

    def ready(self, output):
        """Whether the output's playlist lists 3 segments (waited for once, up to 60 s)."""
        with self._lock:
            ev = self._ready.get(output)
            first = ev is None
            if first:
                ev = self._ready[output] = [threading.Event(), False]
        if first:
            ev[1] = self._wait_listed(output)
            ev[0].set()
        ev[0].wait()
        return ev[1]

    def _wait_listed(self, output):
        import urllib.request
        mark = "<S " if output == "dash" else "#EXTINF"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(players.url(self, output), timeout=5) as r:
                    text = r.read().decode(errors="replace")
                # DASH lists each track's segments: three of video and of audio.
                if text.count(mark) >= (6 if output == "dash" else 3):
                    return True
            except OSError:
                pass
            time.sleep(0.5)
        return False


class Pages(PageServer):
    """The player page and the player scripts of the matrix's folder, served on loopback."""

    ROOT = HERE
    FILES = {"/players.html": ("players.html", "text/html"),
             "/hls.js": ("node_modules/hls.js/dist/hls.min.js", "application/javascript"),
             "/dash.js": ("node_modules/dashjs/dist/dash.all.min.js", "application/javascript"),
             "/mpegts.js": ("node_modules/mpegts.js/dist/mpegts.js", "application/javascript")}


def play_all(srv, inp):
    """Every cell of the input at once; {cell: Verdict}."""
    runners = {"ffmpeg": players.ffmpeg_cell, "rtmpdump": players.rtmpdump_cell, "gst": players.gst_cell,
               "aiortc": players.aiortc_cell}
    # MATRIX_ONLY=output/player,... plays only those cells (while mending one of them).
    only = [n for n in os.environ.get("MATRIX_ONLY", "").split(",") if n]
    cells = [c for c in players.CELLS if not only or c.name in only]
    in_browser = [c for c in cells if c.player in players.BROWSER]
    pages = Pages()
    try:
        with ThreadPoolExecutor(len(cells)) as pool:
            browser = pool.submit(players.browser_cells, srv, inp, in_browser, pages) if in_browser else None
            rest = {c: pool.submit(runners[c.player], srv, inp, c) for c in cells if c not in in_browser}
            out = {}
            for c, f in rest.items():
                try:
                    out[c] = f.result()
                except Exception as e:  # a player that broke is the cell's failure, the others still count
                    out[c] = players.Verdict()
                    out[c].fail(f"player broke: {e!r}"[:300])
            try:
                out.update(browser.result() if browser else {})
            except Exception as e:
                for c in in_browser:
                    out[c] = players.Verdict()
                    out[c].fail(f"browser broke: {e!r}"[:300])
    finally:
        pages.close()
    return {c: out[c] for c in cells}


def table(inp, verdicts):
    rows = [(c.name, *v.row()) for c, v in verdicts.items()]
    w = max(len(r[0]) for r in rows)
    lines = [f"matrix: input {inp.name} ({inp.video} + {inp.audio})"]
    lines += [f"  {name:<{w}}  {status:<11}  {why}" for name, status, why in rows]
    return "\n".join(lines)


@pytest.mark.parametrize("inp", sources.INPUTS, ids=[i.name for i in sources.INPUTS])
def test_input(ombrino, inp):  # noqa: F811 (fixture)
    for name, _ in Pages.FILES.values():
        if not os.path.exists(os.path.join(HERE, name)):
            pytest.fail(f"{name} missing: run scripts/setup.sh (npm install in tests/e2e/matrix)")
    for tool in ("MATRIX_PS_FILE", "PS_RTP_SENDER"):
        if inp.how == "ps" and not os.path.exists(os.environ.get(tool, "")):
            pytest.fail(f"{tool} must name the built tool")
    srv = MatrixServer(ombrino)
    procs = []
    try:
        path = sources.prepare(inp)
        srv.start_all()
        procs += sources.start(inp, srv, path)
        srv.wait_input(procs)
        verdicts = play_all(srv, inp)
        text = table(inp, verdicts)
        print("\n" + text, flush=True)
        with open(f"matrix-{inp.name}.json", "w", encoding="utf-8") as f:
            json.dump({"input": inp.name, "video": inp.video, "audio": inp.audio,
                       "cells": {c.name: v.row() for c, v in verdicts.items()}}, f, indent=1)
        failed = [f"{c.name}: {v.row()[1]}" for c, v in verdicts.items() if v.status == "FAIL"]
        assert not failed, f"{len(failed)} of {len(verdicts)} cells failed for {inp.name}:\n" + "\n".join(failed)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        srv.close()
        stop_cleanly(ombrino)
