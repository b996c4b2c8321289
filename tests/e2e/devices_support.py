"""The device tests' world: ombrino with its stream server on free loopback ports (RTMP, RTSP,
HTTP, SIP), the test-only device routes as a small JSON client, the SQLite file read directly,
and the peers the devices stand for (GStreamer RTSP camera, black-hole port, ffmpeg)."""
import glob
import json
import os
import signal
import socket
import sqlite3
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request


import pytest
from conftest import free_port, toml_text
from test_stream_server import StreamServer, probe_codecs, q, wait_until  # noqa: F401

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUPPORT = os.path.join(ROOT, "tests", "support")

# A 2 s GOP at 25 frames/s with two B-frames, AAC at 44.1 kHz: what a pushing camera sends.
PUSH_ARGS = ["-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
             "sine=sample_rate=44100", "-c:v", "libx264", "-preset", "veryfast", "-threads", "1", "-g", "50",
             "-r", "25", "-bf", "2", "-c:a", "aac", "-ar", "44100", "-f", "flv"]


class Proc:
    """A helper program that prints "ready PORT" once it listens."""

    def __init__(self, argv):
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True, bufsize=1)

    def line(self, prefix):
        while True:
            ln = self.p.stdout.readline()
            assert ln, f"ended before a line starting {prefix!r}"
            if ln.startswith(prefix):
                return ln[len(prefix):].strip()

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def rtsp_camera(mounts, port=0):
    """GStreamer RTSP camera; mounts like "/open=h264+aac" or "/auth=h264+aac,auth=u:p"."""
    argv = ["/usr/bin/python3", os.path.join(SUPPORT, "gst_rtsp_camera.py"), "--port", str(port)]
    for m in mounts:
        argv += ["--mount", m]
    c = Proc(argv)
    return c, int(c.line("ready "))


class BlackHole:
    """A port that takes connections (the kernel's backlog) and never reads or answers."""

    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.s.bind(("127.0.0.1", 0))
        self.s.listen(4096)
        self.port = self.s.getsockname()[1]

    def close(self):
        self.s.close()


class Reply:
    def __init__(self, code, text):
        self.code = code
        self.text = text
        try:
            self.json = json.loads(text) if text else None
        except ValueError:
            self.json = None

    def says(self, text):
        """Whether the reply carries text (JSON escapes undone)."""
        return text in self.text or (self.json is not None and text in json.dumps(self.json, ensure_ascii=False))

    def __repr__(self):
        return f"{self.code} {self.text[:2000]}"


class Platform(StreamServer):
    """ombrino with the stream server's RTMP, RTSP and HTTP outputs, the SIP server and the
    test-only device routes. conf: {"Server": {...}, "Sip": {...}} keys of config.toml as TOML
    value texts."""

    def __init__(self, ombrino):
        super().__init__(ombrino)
        self.rtsp_port, self.sip_port = free_port(), free_port()
        self.replies = []  # every reply body, for the secret checks

    def write(self, vaz_changes=None, with_vaz_toml=True, conf=None):
        changes = {"RtspConfig": {"Enable": "true", "Addr": q(f"127.0.0.1:{self.rtsp_port}")}}
        for s, kv in (vaz_changes or {}).items():
            changes.setdefault(s, {}).update(kv)
        super().write(changes, with_vaz_toml)
        self.o.write_config(self.config_text(conf or {}))

    def config_text(self, conf):
        text = toml_text(self.app_port, vaz_http_port=self.http_port)
        vaz = f"HTTPPort = {self.http_port}\n"
        text = text.replace(vaz, vaz + f"RTMPAddr = '{self.rtmp_port}'\nRTSPAddr = '{self.rtsp_port}'\n")
        sip = {"Port": q(str(self.sip_port)), "Domain": q("3402000000"), "ID": q("34020000002000000001")}
        sip.update(conf.get("Sip", {}))
        text = text.replace("[Sip]\nHost = '127.0.0.1'\n",
                            "[Sip]\nHost = '127.0.0.1'\n" + "".join(f"{k} = {v}\n" for k, v in sip.items()))
        server = "".join(f"{k} = {v}\n" for k, v in conf.get("Server", {}).items())
        return text.replace("[Server]\n", "[Server]\n" + server, 1)

    def start(self, vaz_changes=None, conf=None):
        self.write(vaz_changes, conf=conf)
        self.restart()

    def restart(self, timeout=90):
        self.o.start()
        for port in (self.app_port, self.rtmp_port, self.rtsp_port, self.http_port):
            self.o.wait_port(port, timeout=timeout)

    # The test-only device routes.
    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.app_port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                out = Reply(r.status, r.read().decode("utf-8", "replace"))
        except urllib.error.HTTPError as e:
            out = Reply(e.code, e.read().decode("utf-8", "replace"))
        self.replies.append(out.text)
        return out

    def add_device(self, **body):
        return self.call("POST", "/e2e/devices", body)

    def add_pull(self, url, name="cam"):
        r = self.add_device(name=name, protocol="PULL", network="LAN", url=url)
        assert r.code == 200, r
        return r.json["device"]["id"]

    def devices(self, **query):
        r = self.call("GET", "/e2e/devices?" + urllib.parse.urlencode(query))
        assert r.code == 200, r
        return {"total": r.json["total"], "items": r.json["items"] or []}  # an empty list is null

    def channels(self, **query):
        r = self.call("GET", "/e2e/channels?" + urllib.parse.urlencode(query))
        assert r.code == 200, r
        return {"total": r.json["total"], "items": r.json["items"] or []}

    def play(self, channel_id, active_second=30):
        return self.call("POST", f"/e2e/channels/{urllib.parse.quote(channel_id)}/play",
                         {"active_second": active_second})

    def stop_play(self, channel_id):
        return self.call("POST", f"/e2e/channels/{urllib.parse.quote(channel_id)}/stop", {})

    def delete_device(self, device_id):
        return self.call("DELETE", f"/e2e/devices/{urllib.parse.quote(device_id)}")

    # The SQLite file.
    def rows(self, sql, *args):
        db = sqlite3.connect(os.path.join(self.o.configs, "data.db"), timeout=30)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def device_status(self, device_id):
        r = self.rows("SELECT status FROM devices WHERE id = ?", device_id)
        return bool(r[0][0]) if r else None

    def channel_status(self, channel_id):
        r = self.rows("SELECT status FROM channels WHERE id = ?", channel_id)
        return bool(r[0][0]) if r else None

    def log_remarks(self, device_id):
        return [(b, s, m) for b, s, m in self.rows(
            "SELECT bid, status, remark FROM device_logs WHERE device_id = ? ORDER BY id", device_id)]

    def wait_device_status(self, device_id, online, timeout=60):
        return wait_until(lambda: self.device_status(device_id) is online, timeout,
                          f"device {device_id} {'online' if online else 'offline'}", step=0.1)

    def wait_remark(self, device_id, remark, timeout=60):
        return wait_until(lambda: any(m == remark for _, _, m in self.log_remarks(device_id)), timeout,
                          f"device log {remark!r} of {device_id}")

    # What the server shows: its logs, its output, the stream server's log, the device logs
    # and every reply of the routes.
    def shown_text(self):
        parts = [self.o.stdout(), self.o.stderr(), self.vaz_log(), "\n".join(self.replies)]
        for path in glob.glob(os.path.join(self.o.root, "logs", "*.log")):
            with open(path, encoding="utf-8", errors="replace") as f:
                parts.append(f.read())
        parts.append(json.dumps(self.rows("SELECT * FROM device_logs"), ensure_ascii=False, default=str))
        return "\n".join(parts)

    def threads(self):
        with open(f"/proc/{self.o.proc.pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        raise AssertionError("no Threads line")

    def push(self, url, extra=()):
        p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *PUSH_ARGS, *extra, url],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p


def stop_all(platform, procs):
    for p in procs:
        p.stop() if hasattr(p, "stop") else p.close()
    platform.close()
    o = platform.o
    if o.proc is not None and o.proc.poll() is None:
        rc = o.stop(signal.SIGTERM)
        assert rc == 0, o.stdout()[-3000:] + o.stderr()[-3000:]


def relay_running(platform, stream_name):
    """Whether the stream server holds a group of that name (its statistics route)."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{platform.http_port}/api/stat/all_group", timeout=10) as r:
            body = json.loads(r.read())
    except (OSError, ValueError):
        return None
    groups = body.get("data") or []
    return any(g.get("stream_name") == stream_name for g in groups)


def curl_bytes(url, seconds):
    """Reads url for at most `seconds` with curl: (exit code, bytes received, time taken)."""
    t0 = time.monotonic()
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", str(seconds), url],
                       capture_output=True, timeout=seconds + 30)
    return r.returncode, int(r.stdout.decode() or 0), time.monotonic() - t0


@pytest.fixture
def camera_world(ombrino):
    """The running server and one GStreamer camera with an open H.264+AAC mount: (plat, port)."""
    plat = Platform(ombrino)
    procs = []
    try:
        plat.start()
        cam, port = rtsp_camera(["/open=h264+aac"])
        procs.append(cam)
        yield plat, port
    finally:
        stop_all(plat, procs)
