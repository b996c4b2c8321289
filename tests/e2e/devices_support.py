"""The device tests' world: ombrino with its stream server on free loopback ports (RTMP, RTSP,
HTTP, SIP), the device routes as a small JSON client signed in as the built-in administrator,
the SQLite file read directly, and the peers the devices stand for (GStreamer RTSP camera,
black-hole port, ffmpeg)."""
import glob
import hashlib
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
from test_stream_server import StreamServer, probe_codecs, q, stop_cleanly, wait_until  # noqa: F401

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


ADMIN, ADMIN_PASSWORD = "admin", "owner-set-pw"


def password_digest(password):
    """What the browser sends as the password: the SHA-256 of what the user typed, in hex."""
    return hashlib.sha256(password.encode()).hexdigest()


class Platform(StreamServer):
    """ombrino with the stream server's RTMP, RTSP and HTTP outputs, the SIP server and the
    device routes. conf: {"Server": {...}, "Sip": {...}} keys of config.toml as TOML value
    texts, "Dsn": the database (SQLite data.db by default); the captcha is off unless conf
    turns it on."""

    def __init__(self, ombrino):
        super().__init__(ombrino)
        self.rtsp_port, self.sip_port = free_port(), free_port()
        self.replies = []  # every reply body, for the secret checks
        self.token = None  # the administrator's, after each start

    def write(self, vaz_changes=None, with_vaz_toml=True, conf=None):
        changes = {"RtspConfig": {"Enable": "true", "Addr": q(f"127.0.0.1:{self.rtsp_port}")}}
        for s, kv in (vaz_changes or {}).items():
            changes.setdefault(s, {}).update(kv)
        super().write(changes, with_vaz_toml)
        self.o.write_config(self.config_text(conf or {}))
        self.write_storage()

    def write_storage(self, **fields):
        """configs/release.vaz.toml: the recording storage (the file's keys are the record's field
        names; fragment_duration_s is not read there). The disk-usage guard deletes recordings
        while the host's disk is fuller than DiskUsageRatio (85.95 % by default): at 100 what a
        test records stays whatever else fills the build machine's disk."""
        fields = dict({"DiskUsageRatio": 100}, **fields)
        text = "[Storage]\n" + "".join(f"{k} = {json.dumps(v)}\n" for k, v in fields.items())
        os.makedirs(self.o.configs, exist_ok=True)
        with open(os.path.join(self.o.configs, "release.vaz.toml"), "w", encoding="utf-8") as f:
            f.write(text)

    def config_text(self, conf):
        text = toml_text(self.app_port, vaz_http_port=self.http_port)
        vaz = f"HTTPPort = {self.http_port}\n"
        text = text.replace(vaz, vaz + f"RTMPAddr = '{self.rtmp_port}'\nRTSPAddr = '{self.rtsp_port}'\n")
        sip = {"Port": q(str(self.sip_port)), "Domain": q("3402000000"), "ID": q("34020000002000000001")}
        sip.update(conf.get("Sip", {}))
        text = text.replace("[Sip]\nHost = '127.0.0.1'\n",
                            "[Sip]\nHost = '127.0.0.1'\n" + "".join(f"{k} = {v}\n" for k, v in sip.items()))
        if conf.get("Dsn"):
            text = text.replace("Dsn = 'data.db'", f"Dsn = {q(conf['Dsn'])}")
        server = "".join(f"{k} = {v}\n" for k, v in dict({"DisabledCaptcha": "true"}, **conf.get("Server", {})).items())
        return text.replace("[Server]\n", "[Server]\n" + server, 1)

    def start(self, vaz_changes=None, conf=None):
        self.write(vaz_changes, conf=conf)
        self.restart()

    def restart(self, timeout=90):
        self.o.start()
        for port in (self.app_port, self.rtmp_port, self.rtsp_port, self.http_port):
            self.o.wait_port(port, timeout=timeout)
        self.token = self.login(ADMIN, ADMIN_PASSWORD)

    def login(self, username, password):
        """A session token (captcha off): POST /login with the password's digest."""
        r = self.call("POST", "/login", {"username": username, "password": password_digest(password)}, token="")
        assert r.code == 200 and r.json.get("token"), r
        return r.json["token"]

    def add_user(self, username, password, is_admin=False):
        """An enabled account (level 2 with is_admin, else 3) made by the administrator; its token."""
        r = self.call("POST", "/users", {"username": username, "name": username, "enabled": True,
                                         "is_admin": is_admin, "password": password_digest(password)})
        assert r.code == 200, r
        return self.login(username, password)

    # The HTTP API, as the administrator unless another token is given ("" for none).
    def call(self, method, path, body=None, timeout=60, token=None, headers=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode() if body is not None else None
        head = {"Content-Type": "application/json"}
        token = self.token if token is None else token
        if token:
            head["Authorization"] = "Bearer " + token
        head.update(headers or {})
        req = urllib.request.Request(f"http://127.0.0.1:{self.app_port}{path}", data=data, method=method,
                                     headers=head)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                out = Reply(r.status, r.read().decode("utf-8", "replace"))
        except urllib.error.HTTPError as e:
            out = Reply(e.code, e.read().decode("utf-8", "replace"))
        self.replies.append(out.text)
        return out

    def add_device(self, token=None, **body):
        return self.call("POST", "/devices", body, token=token)

    def add_pull(self, url, name="cam"):
        r = self.add_device(name=name, protocol="PULL", network="LAN", url=url)
        assert r.code == 200, r
        return r.json["device"]["id"]

    def devices(self, token=None, **query):
        r = self.call("GET", "/devices?" + urllib.parse.urlencode(query), token=token)
        assert r.code == 200, r
        return {"total": r.json["total"], "items": r.json["items"] or []}  # an empty list is null

    def channels(self, token=None, **query):
        r = self.call("GET", "/channels?" + urllib.parse.urlencode(query), token=token)
        assert r.code == 200, r
        return {"total": r.json["total"], "items": r.json["items"] or []}

    def play(self, channel_id, active_second=30, token=None):
        return self.call("POST", f"/channels/{urllib.parse.quote(channel_id, safe='')}/play",
                         {"active_second": active_second}, token=token)

    def stop_play(self, channel_id, token=None):
        return self.call("DELETE", f"/channels/{urllib.parse.quote(channel_id, safe='')}/play", token=token)

    def edit_device(self, device_id, token=None, **body):
        return self.call("PUT", f"/devices/{urllib.parse.quote(device_id, safe='')}", body, token=token)

    def delete_devices(self, ids, token=None):
        return self.call("DELETE", "/devices", {"ids": list(ids)}, token=token)

    def delete_device(self, device_id):
        return self.delete_devices([device_id])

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


def stream_report(name, server_addr):
    """The stream server's periodic report of a published RTMP stream (POST /vaz/groups)."""
    now = int(time.time())
    return json.dumps({"server_id": "local", "server_addr": server_addr, "stat": {
        "stream_name": name, "app_name": "live", "audio_codec": "AAC", "video_codec": "H264", "video_width": 320,
        "video_height": 240, "subs": [], "idle_start_at": 0, "record_plan_enabled": False,
        "pub": {"session_id": "PUB1", "protocol": "RTMP", "base_type": "PUB", "remote_addr": "127.0.0.1:5000",
                "start_time": "", "last_update_at": now, "read_bytes_sum": 1, "wrote_bytes_sum": 0,
                "bitrate_kbits": 600, "read_bitrate_kbits": 600, "write_bitrate_kbits": 0},
        "pull": {}}})


def stop_all(platform, procs):
    for p in procs:
        p.stop() if hasattr(p, "stop") else p.close()
    platform.close()
    stop_cleanly(platform.o)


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
