"""A follower of one stream of GET /events over a socket of its own, for the tests of the
event streams, the statistics and the diagnoses."""
import json
import socket
import threading
import time
import urllib.parse


def events_url(plat, stream, token=None):
    """The address of a stream; token (e.g. "Bearer ...") as the query value when given."""
    url = f"http://127.0.0.1:{plat.app_port}/events?stream={urllib.parse.quote(stream)}"
    return url + ("&token=" + urllib.parse.quote(token) if token else "")


class Stream(threading.Thread):
    """Keeps the answer's status and each data line's JSON as it comes (with the monotonic time
    it came, in arrivals) until closed; on_data(data) is called for each when given."""

    def __init__(self, url, headers=None, on_data=None):
        super().__init__(daemon=True)
        u = urllib.parse.urlparse(url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=120)
        head = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
        self.sock.sendall(f"GET {u.path}?{u.query} HTTP/1.1\r\nHost: {u.netloc}\r\n{head}\r\n".encode())
        self.status, self.data, self.arrivals, self.on_data = None, [], [], on_data
        self.start()

    def run(self):
        buf = b""
        try:
            while True:
                got = self.sock.recv(65536)
                if not got:
                    return
                buf += got
                if self.status is None and b"\r\n" in buf:
                    self.status = int(buf.split(b" ", 2)[1])
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    if line.startswith(b"data:"):
                        data = json.loads(line[5:])
                        self.arrivals.append(time.monotonic())
                        if self.on_data:
                            self.on_data(data)
                        self.data.append(data)
        except OSError:
            pass  # closed by the test

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.join(timeout=10)
        self.sock.close()
