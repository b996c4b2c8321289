"""The in-process stream server of ombrino, driven with real peers.

Each test starts ombrino in a temporary folder with its own vaz.toml (made from the shipped
one) on free loopback ports, publishes a generated stream with ffmpeg over RTMP and plays it
with ffprobe/ffmpeg over RTMP and HTTP-FLV and with mpegts.js in headless Chromium over
WebSocket-FLV.
"""
import hashlib
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import free_port, need_playwright, toml_text

HERE = os.path.dirname(os.path.abspath(__file__))
SHIPPED_VAZ_TOML = os.path.join(HERE, "..", "..", "configs", "vaz.toml")
STREAM_DIR = os.path.join(HERE, "stream")

PUBLISH_ARGS = ["-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine",
                "-c:v", "libx264", "-g", "50", "-c:a", "aac", "-f", "flv"]


def wait_until(fn, timeout, what, step=0.2):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(step)
    raise AssertionError(f"{what} not within {timeout}s (last: {last!r})")


def set_keys(text, changes):
    """Sets keys of the shipped vaz.toml: {section: {key: toml value text}}; "" is the top."""
    out, section = [], ""
    pending = {s: dict(kv) for s, kv in changes.items()}
    for line in text.splitlines():
        m = re.match(r"^\[([^\]]+)\]\s*$", line)
        if m:
            section = m.group(1)
        else:
            k = re.match(r"^([A-Za-z0-9_]+)\s*=", line)
            if k and k.group(1) in pending.get(section, {}):
                line = f"{k.group(1)} = {pending[section].pop(k.group(1))}"
        out.append(line)
    left = {s: kv for s, kv in pending.items() if kv}
    assert not left, f"keys not in the shipped vaz.toml: {left}"
    return "\n".join(out) + "\n"


def q(s):
    return json.dumps(s)


class Receiver:
    """Records the notifications posted to it (loopback, any path)."""

    def __init__(self):
        self.got = []
        self.cv = threading.Condition()
        rx = self

        class H(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n)
                with rx.cv:
                    rx.got.append((self.path, self.headers.get("Content-Type"), body.decode("utf-8")))
                    rx.cv.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.srv.server_address[1]
        self.th = threading.Thread(target=self.srv.serve_forever, daemon=True)
        self.th.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def bodies(self, path):
        with self.cv:
            return [json.loads(b) for p, _, b in self.got if p == path]

    def wait(self, path, n=1, timeout=30):
        return wait_until(lambda: len(self.bodies(path)) >= n and self.bodies(path), timeout, f"{n} posts to {path}")

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


class StreamServer:
    def __init__(self, ombrino):
        self.o = ombrino
        self.app_port, self.rtmp_port, self.http_port = free_port(), free_port(), free_port()
        self.procs = []

    def write(self, vaz_changes=None, with_vaz_toml=True):
        o = self.o
        o.write_config(toml_text(self.app_port, vaz_http_port=self.http_port))
        o.http_port = self.app_port
        changes = {
            "": {"LanIP": q("127.0.0.1"), "WanIP": q("127.0.0.1"), "ServerId": q("e2e")},
            "RtmpConfig": {"Addr": q(f"127.0.0.1:{self.rtmp_port}")},
            "DefaultHttpConfig": {"HttpListenAddr": q(f"127.0.0.1:{self.http_port}"), "HttpsListenAddr": q("")},
            "RtspConfig": {"Enable": "false"},
            "LogConfig": {"Filename": q("vazlogs/vaz.log"), "IsRotateDaily": "false"},
        }
        for s, kv in (vaz_changes or {}).items():
            changes.setdefault(s, {}).update(kv)
        with open(SHIPPED_VAZ_TOML, encoding="utf-8") as f:
            self.vaz_toml = set_keys(f.read(), changes)
        if with_vaz_toml:
            self.put_vaz_toml()

    def put_vaz_toml(self):
        os.makedirs(self.o.configs, exist_ok=True)
        with open(os.path.join(self.o.configs, "vaz.toml"), "w", encoding="utf-8") as f:
            f.write(self.vaz_toml)

    def start(self, vaz_changes=None):
        self.write(vaz_changes)
        self.o.start()
        self.o.wait_port(self.app_port)
        self.o.wait_port(self.rtmp_port)
        self.o.wait_port(self.http_port)

    def rtmp(self, name="cam1", query=""):
        return f"rtmp://127.0.0.1:{self.rtmp_port}/live/{name}" + (f"?{query}" if query else "")

    def flv(self, name="cam1", query=""):
        return f"http://127.0.0.1:{self.http_port}/live/{name}.flv" + (f"?{query}" if query else "")

    def publish(self, name="cam1", extra=()):
        p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *PUBLISH_ARGS, *extra, self.rtmp(name)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def wait_playable(self, url, timeout=30):
        return wait_until(lambda: probe_codecs(url) == ["aac", "h264"], timeout, f"{url} playable")

    def vaz_log(self):
        path = os.path.join(self.o.root, "vazlogs", "vaz.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()


def probe_codecs(url):
    r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries", "stream=codec_name",
                        "-of", "json", url], capture_output=True, timeout=30)
    if r.returncode != 0:
        return None
    return sorted(s["codec_name"] for s in json.loads(r.stdout).get("streams", []))


def first_video_frame(url):
    r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "10000000", "-select_streams", "v:0",
                        "-read_intervals", "%+#1", "-show_entries", "frame=key_frame,pict_type", "-of", "json", url],
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr.decode()
    frames = json.loads(r.stdout)["frames"]
    assert frames, r.stdout
    return frames[0]


def stop_cleanly(ombrino):
    """SIGTERM stops the whole process cleanly, the stream server included (when it still runs)."""
    if ombrino.proc is not None and ombrino.proc.poll() is None:
        rc = ombrino.stop(signal.SIGTERM)
        assert rc == 0, ombrino.stdout()[-3000:] + ombrino.stderr()[-3000:]


def serving(s):
    """A stream server fixture's body: s for the test, closed after it, then the process stopped
    cleanly (not after a failed test, whose server may be what failed)."""
    try:
        yield s
    finally:
        s.close()
    stop_cleanly(s.o)


@pytest.fixture
def vaz(ombrino):
    yield from serving(StreamServer(ombrino))


def test_rtmp_publish_plays_over_rtmp_and_http_flv(vaz):
    vaz.start()
    pub = vaz.publish()
    vaz.wait_playable(vaz.rtmp())
    assert probe_codecs(vaz.flv()) == ["aac", "h264"]

    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", vaz.flv(), "-t", "5", "-f", "null", "-"],
                       capture_output=True, timeout=60)
    assert r.returncode == 0
    assert r.stdout == b"" and r.stderr == b"", r.stderr.decode()

    # Players that join in the middle of a GOP start at its key frame.
    time.sleep(1.3)
    for url in (vaz.flv(), vaz.rtmp()):
        f = first_video_frame(url)
        assert f["key_frame"] == 1 and f["pict_type"] == "I", (url, f)
    assert pub.poll() is None, pub.stderr.read().decode()


def test_second_publisher_to_the_same_name_is_refused(vaz):
    vaz.start()
    first = vaz.publish()
    vaz.wait_playable(vaz.flv())
    second = vaz.publish(extra=["-t", "20"])
    rc = second.wait(timeout=40)
    assert rc != 0
    assert first.poll() is None, first.stderr.read().decode()
    assert probe_codecs(vaz.flv()) == ["aac", "h264"]


def test_stream_authentication_admits_only_a_valid_vaz_secret(vaz):
    key = "e2e-key"
    vaz.start({"SimpleAuthConfig": {"Key": q(key), "SubHttpflvEnable": "true", "SubRtmpEnable": "true"}})
    vaz.publish()
    secret = hashlib.md5((key + "cam1").encode()).hexdigest()
    vaz.wait_playable(vaz.flv(query="vaz_secret=" + secret))
    for query in ("", "vaz_secret=" + hashlib.md5(b"wrongcam1").hexdigest(), "vaz_secret="):
        assert probe_codecs(vaz.flv(query=query)) is None, query
        assert probe_codecs(vaz.rtmp(query=query)) is None, query
    for s in (secret, secret.upper()):
        assert probe_codecs(vaz.flv(query="vaz_secret=" + s)) == ["aac", "h264"]
        assert probe_codecs(vaz.rtmp(query="vaz_secret=" + s)) == ["aac", "h264"]


class PageServer:
    """Serves the player page and mpegts.js from the test's own folder (nothing from a CDN)."""

    ROOT = STREAM_DIR
    FILES = {"/player.html": ("player.html", "text/html"),
             "/mpegts.js": ("node_modules/mpegts.js/dist/mpegts.js", "application/javascript")}

    def __init__(self):
        files, root = self.FILES, self.ROOT

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?")[0]
                if path not in files:
                    self.send_error(404)
                    return
                name, ctype = files[path]
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *a):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


def play_page(pages_cls, page, timeout_ms):
    """Opens a player page of the test's page server in headless Chromium; the page's result."""
    pages = pages_cls()
    try:
        url = f"http://127.0.0.1:{pages.port}/{page}"
        r = subprocess.run(["node", os.path.join(STREAM_DIR, "wsflv_play.js"), url, str(timeout_ms)], cwd=STREAM_DIR,
                           capture_output=True, text=True, timeout=timeout_ms / 1000 + 90)
    finally:
        pages.close()
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    assert lines, r.stdout + r.stderr
    return json.loads(lines[-1])


def test_websocket_flv_plays_in_headless_chromium(vaz):
    need_playwright()
    vaz.start()
    vaz.publish()
    vaz.wait_playable(vaz.flv())
    result = play_page(PageServer, f"player.html?src=ws://127.0.0.1:{vaz.http_port}/live/cam1.flv", 40000)
    assert result["ok"], result
    assert (result["width"], result["height"]) == (640, 360)


def test_notifications_and_the_end_of_the_input(vaz):
    rx = Receiver()
    try:
        vaz.start({"HttpNotifyConfig": {"OnPubStart": q(rx.url("/pub_start")), "OnPubStop": q(rx.url("/pub_stop")),
                                        "OnSubStop": q(rx.url("/sub_stop")),
                                        "OnServerStart": q(rx.url("/server_start")),
                                        "OnUpdate": q(rx.url("/update"))}})
        rx.wait("/server_start")
        pub = vaz.publish()
        vaz.wait_playable(vaz.flv())

        start = rx.wait("/pub_start")[0]
        assert start["server_id"] == "e2e"
        assert str(vaz.http_port) in start["server_addr"]
        assert (start["app_name"], start["stream_name"], start["protocol"]) == ("live", "cam1", "RTMP")
        assert start["session_id"].startswith("RTMPPUBSUB")
        for k in ("base_type", "remote_addr", "url", "url_param", "has_in_session", "has_out_session",
                  "read_bytes_sum", "wrote_bytes_sum"):
            assert k in start, k
        stop = rx.wait("/sub_stop")[0]  # the probe that found the stream playable has left
        assert stop["stream_name"] == "cam1" and stop["session_id"]
        assert all(ct == "application/json" for _, ct, _ in rx.got)
        assert len(rx.bodies("/server_start")) == 1 and len(rx.bodies("/update")) <= 1

        # The application's routes receive the subscriber and the periodic report.
        def app_posts(path):
            return [l for l in vaz.o.log_lines() if l.get("path") == path and l.get("method") == "POST"]
        wait_until(lambda: app_posts("/fenwo/subscription/notify"), 20, "subscriber notification at the app")
        wait_until(lambda: len(app_posts("/vaz/groups")) >= 2, 40, "two statistics reports at the app")

        # Killing the publisher ends the input; with no player left the group goes.
        pub.kill()
        pub.wait()
        ended = rx.wait("/pub_stop")[0]
        assert ended["session_id"] == start["session_id"]
        # The log file is written through a buffer; standard output carries the same lines.
        wait_until(lambda: "lifecycle dispose group." in vaz.vaz_log() + vaz.o.stdout(), 30, "group disposal")
    finally:
        rx.close()


@pytest.mark.parametrize("failure", ["rtmp port taken", "vaz.toml missing"])
def test_stream_server_failure_is_logged_and_restarted_while_the_app_serves(vaz, failure):
    vaz.write(with_vaz_toml=failure != "vaz.toml missing")
    blocker = None
    if failure == "rtmp port taken":
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", vaz.rtmp_port))
        blocker.listen(1)
    vaz.o.start()
    vaz.o.wait_port(vaz.app_port)
    mark = "vaz run err[" if blocker else "vaz recover err["
    wait_until(lambda: mark in vaz.o.stdout(), 30, mark)
    if not blocker:
        assert "读取配置失败" in vaz.o.stdout()
    # The application keeps serving meanwhile.
    code = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                           f"http://127.0.0.1:{vaz.app_port}/debug/vars"], capture_output=True, text=True,
                          timeout=20).stdout
    assert code == "200", code
    if blocker:
        blocker.close()
    else:
        vaz.put_vaz_toml()
    # The next start follows after the loop's wait (11 s after the first failure).
    vaz.o.wait_port(vaz.rtmp_port, timeout=40)
    vaz.o.wait_port(vaz.http_port, timeout=10)
    vaz.publish()
    vaz.wait_playable(vaz.flv())
