"""The RTSP camera stand-in (tests/support/gst_rtsp_camera.py) as a child of a test, and the
stream server with its RTSP listener on, pulling from it over the control API."""
import json
import os
import select
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import curl, free_port
from test_stream_server import StreamServer, q, serving, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
CAMERA = os.path.join(HERE, "..", "support", "gst_rtsp_camera.py")


class Camera:
    """One stand-in process; stop() and start() again keep its port, as a rebooting camera does."""

    def __init__(self, *mounts, session_timeout=0):
        self.mounts = list(mounts)
        self.session_timeout = session_timeout
        self.port = 0
        self.proc = None

    def start(self, timeout=60):
        args = ["/usr/bin/python3", CAMERA, "--port", str(self.port)]
        for m in self.mounts:
            args += ["--mount", m]
        if self.session_timeout:
            args += ["--session-timeout", str(self.session_timeout)]
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.err)
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            r, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if r:
                c = os.read(self.proc.stdout.fileno(), 64)
                if not c:
                    break
                line += c
        if not line.startswith(b"ready "):
            self.stop()
            raise AssertionError(f"camera stand-in did not come up: {line!r}")
        self.port = int(line.split()[1])
        return self

    def state(self):
        """How the stand-in is doing, for a failing test's message."""
        if self.proc is None:
            return "stopped"
        rc = self.proc.poll()
        self.err.seek(0)
        tail = self.err.read()[-2000:].decode(errors="replace")
        return f"{'running' if rc is None else f'ended with {rc}'} on port {self.port}; stderr: {tail!r}"

    def url(self, mount, userinfo=""):
        return f"rtsp://{userinfo + '@' if userinfo else ''}127.0.0.1:{self.port}{mount}"

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc = None


class RtspConn:
    """One RTSP control connection of a test peer: requests with CSeq and the session id."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.cseq = 0
        self.session = ""
        self.buf = b""  # what came after the last answer (its body skipped)

    def ask(self, method, uri, headers="", body=""):
        """The answer's head ("" when the server closed instead)."""
        self.cseq += 1
        req = f"{method} {uri} RTSP/1.0\r\nCSeq: {self.cseq}\r\n{headers}"
        if self.session:
            req += f"Session: {self.session}\r\n"
        if body:
            req += f"Content-Length: {len(body)}\r\n"
        self.s.sendall((req + "\r\n" + body).encode())
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                return ""
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        head = head.decode(errors="replace")
        for line in head.split("\r\n"):
            if line.lower().startswith("session:"):
                self.session = line.split(":", 1)[1].strip().split(";")[0]
            if line.lower().startswith("content-length:"):
                n = int(line.split(":", 1)[1])
                while len(self.buf) < n:
                    chunk = self.s.recv(65536)
                    if not chunk:
                        break
                    self.buf += chunk
                self.buf = self.buf[n:]
        return head

    def close(self):
        self.s.close()


class RtspServer(StreamServer):
    def __init__(self, ombrino):
        super().__init__(ombrino)
        self.rtsp_port = free_port()
        self.cameras = []

    def start_rtsp(self, extra=None):
        changes = {"RtspConfig": {"Enable": "true", "Addr": q(f"127.0.0.1:{self.rtsp_port}")},
                   "HlsConfig": {"FragmentDurationMs": "1000"}}
        for s, kv in (extra or {}).items():
            changes.setdefault(s, {}).update(kv)
        # The sanitizer build starts slowly when tests run side by side.
        self.write(changes)
        self.o.start()
        for port in (self.app_port, self.rtmp_port, self.http_port, self.rtsp_port):
            self.o.wait_port(port, timeout=120)

    def camera(self, *mounts, session_timeout=0):
        c = Camera(*mounts, session_timeout=session_timeout)
        self.cameras.append(c)
        return c.start()

    def rtsp(self, name):
        return f"rtsp://127.0.0.1:{self.rtsp_port}/{name}"

    def hls(self, name):
        return f"http://127.0.0.1:{self.http_port}/hls/{name}.m3u8"

    def api(self, method, path, body=None):
        args = ["-X", method, f"http://127.0.0.1:{self.http_port}{path}"]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        return json.loads(curl(*args))

    def start_pull(self, url, name, rtsp_mode=0, **extra):
        body = {"url": url, "stream_name": name, "rtsp_mode": rtsp_mode, "pull_retry_num": -1,
                "pull_timeout_ms": 10000, **extra}
        r = self.api("POST", "/api/ctrl/start_relay_pull", body)
        assert r["code"] == 0, r
        return r

    def pull_stat(self, name):
        g = self.api("GET", f"/api/stat/group?stream_name={name}").get("data") or {}
        return g.get("pull") or {}

    def wait_pulling(self, name, timeout=90):
        try:
            return wait_until(lambda: self.pull_stat(name).get("session_id", "").startswith("RTSPPULL") and
                              self.pull_stat(name).get("read_bytes_sum", 0) > 0 and self.pull_stat(name),
                              timeout, f"{name} pulled")
        except AssertionError as e:
            raise AssertionError(f"{e}; cameras: {[c.state() for c in self.cameras]}") from None

    def close(self):
        for c in self.cameras:
            c.stop()
        super().close()


def decode(url, seconds=3, extra=(), tries=3):
    """Decodes a few seconds; (exit code, what ffmpeg reported) of the first silent decode, else of
    the last try: on a machine loaded past real time a player that falls behind may lose media
    by design (the server drops for slow readers), which one slow try must not fail."""
    for _ in range(tries):
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *extra, "-i", url, "-t", str(seconds), "-f", "null",
                            "-"], capture_output=True, timeout=60)
        if r.returncode == 0 and not r.stderr:
            break
    return r.returncode, r.stderr.decode("utf-8", "replace")


@pytest.fixture
def rtspvaz(ombrino):
    yield from serving(RtspServer(ombrino))
