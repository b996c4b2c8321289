"""The administration routes against the running ombrino.

Starts ombrino in a temporary folder (log level info) with a loopback stand-in of the chat
service, signs in as the built-in administrator, then measures:
  health  GET /health with wrk (WRK_THREADS threads, WRK_CONNS connections, WRK_SECONDS):
          requests per second and latency percentiles.
  put     PUT /configs with the shown text, PUTS times one after the other: the time from the
          request to its answer, which comes after the file is on disk (written, synced and
          renamed); median, p99 and max.
  sse     SUBSCRIBERS help-desk questions at once, each followed by its own browser, while the
          stand-in streams PIECES pieces per answer: the server's resident memory before and
          with every subscriber connected, per subscriber; and whether every browser got every
          piece.
Settings (environment): OMBRINO_BIN  ONLY="health put sse"  WRK_THREADS=4  WRK_CONNS=64
  WRK_SECONDS=10  PUTS=50  SUBSCRIBERS=100  PIECES=200
"""
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

SECRET = b"bench-deciphering-key-32-bytes!!"
PIECES = int(os.environ.get("PIECES", "200"))


def env(name, default):
    return os.environ.get(name, default)


class Chat(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(PIECES):
            data = ("data: " + json.dumps({"choices": [{"delta": {"content": f"第{i}段回答文字"}}]}) + "\n\n").encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
            time.sleep(0.02)
        end = b"data: [DONE]\n\n"
        self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(end), end))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def curl_json(*args):
    return json.loads(e2e.curl(*args))


def main():
    only = env("ONLY", "health put sse").split()
    chat = ThreadingHTTPServer(("127.0.0.1", 0), Chat)
    threading.Thread(target=chat.serve_forever, daemon=True).start()
    iv = os.urandom(16)
    enc = Cipher(algorithms.AES(SECRET), modes.CFB(iv)).encryptor()
    key = (iv + enc.update(b"bench-api-key") + enc.finalize()).hex()
    root = tempfile.mkdtemp(prefix="app-bench-")
    o = e2e.Ombrino(root)
    port = e2e.free_port()
    extra = (f"[AI]\nEndpoint = 'http://127.0.0.1:{chat.server_address[1]}/v4/chat/completions'\n"
             f"Model = 'glm-4-flash'\nKey = '{key}'\nKeySecret = '{SECRET.decode()}'\n")
    o.write_config(e2e.toml_text(port, extra=extra).replace("Level = 'debug'", "Level = 'info'"))
    o.start()
    o.wait_port(port)
    base = f"http://127.0.0.1:{port}"
    token = e2e.login_token(base, o.configs)
    print(f"ombrino {e2e.OMBRINO_BIN}")
    try:
        if "health" in only:
            out = subprocess.run(["wrk", "-t", env("WRK_THREADS", "4"), "-c", env("WRK_CONNS", "64"), "-d",
                                  env("WRK_SECONDS", "10") + "s", "--latency", base + "/health"],
                                 capture_output=True, text=True, timeout=120).stdout
            rps = re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)
            lat = dict(re.findall(r"\s+(50|90|99)%\s+(\S+)", out))
            print(f"health: {rps} requests/s, latency p50 {lat.get('50')} p90 {lat.get('90')} p99 {lat.get('99')}")
        if "put" in only:
            text = e2e.curl("-H", "Authorization: Bearer " + token, base + "/configs")
            body = json.dumps(text)
            times = []
            for i in range(int(env("PUTS", "50"))):
                t0 = time.perf_counter()
                r = e2e.curl("-X", "PUT", "-H", "Authorization: Bearer " + token, "--data-binary", body, base + "/configs")
                times.append((time.perf_counter() - t0) * 1000)
                assert json.loads(r) == {"msg": "ok"}, r
            times.sort()
            print(f"put: {len(times)} writes, to disk median {statistics.median(times):.2f} ms, "
                  f"p99 {times[int(len(times) * 0.99) - 1]:.2f} ms, max {times[-1]:.2f} ms (curl start-up included)")
        if "sse" in only:
            n = int(env("SUBSCRIBERS", "100"))
            before = rss_kib(o.proc.pid)
            ask = json.dumps({"msgs": [{"role": "user", "content": "问题"}]})
            urls = [curl_json("-X", "POST", "-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json",
                              "--data-binary", ask, base + "/app/chat")["event_url"] for _ in range(n)]
            socks, got = [], [b""] * n

            def follow(i, url):
                path = url[url.index("/chat/events"):]
                s = socket.create_connection(("127.0.0.1", port))
                socks.append(s)
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                s.settimeout(30)
                buf = b""
                while buf.count(b"\n\n") < PIECES + 1:
                    try:
                        d = s.recv(65536)
                    except OSError:
                        break
                    if not d:
                        break
                    buf += d
                got[i] = buf

            threads = [threading.Thread(target=follow, args=(i, u)) for i, u in enumerate(urls)]
            for t in threads:
                t.start()
            time.sleep(1.0)
            during = rss_kib(o.proc.pid)
            for t in threads:
                t.join(60)
            complete = sum(1 for b in got if b.count(b"\ndata: ") == PIECES)
            for s in socks:
                s.close()
            print(f"sse: {n} subscribers, rss {before} KiB before, {during} KiB with all connected: "
                  f"{(during - before) / n:.1f} KiB per subscriber; {complete}/{n} got all {PIECES} pieces")
    finally:
        o.stop()
        o.close()
        chat.shutdown()


if __name__ == "__main__":
    main()
