"""PTZ command to the camera's wire: POST /devices/:id/ptz/start until the camera holds the
MESSAGE with its PTZCmd.

Starts ombrino in a temporary folder (log level info, captcha off, SIP password set) with its
stream server on free loopback ports, registers a small UDP GB28181 camera of its own (digest
REGISTER, keep-alives, 200 to every request, one channel in its catalog), then sends N requests
one after another on one HTTP connection (directions LEFT and RIGHT in turn, so each is a new
command) and measures, per request, from the moment the request was written to the moment the
camera's socket had the MESSAGE carrying that PTZCmd; also the time to the route's answer.
Settings (environment): OMBRINO_BIN  N=1000  WARMUP=20
"""
import hashlib
import http.client
import json
import os
import queue
import random
import re
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402
from devices_support import Platform, q, wait_until  # noqa: E402

SERVER_ID, DOMAIN = "34020000002000000001", "3402000000"
DEVICE, CAM = "34020000001320000077", "34020000001310000077"
PASSWORD = "12345678"


def header(msg, name):
    m = re.search(r"^" + name + r":\s*(.*?)\r?$", msg, re.M | re.I)
    return m.group(1) if m else ""


class Camera:
    """A UDP GB28181 camera on 127.0.0.1: registers, keeps alive, answers every request with
    200, sends its catalog when asked, and stamps each PTZCmd it receives."""

    def __init__(self, sip_port):
        self.server = ("127.0.0.1", sip_port)
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.port = self.s.getsockname()[1]
        self.cseq = 0
        self.tag = "%08x" % random.getrandbits(32)
        self.responses = queue.Queue()
        self.ptz = queue.Queue()  # (monotonic time, PTZCmd)
        self.done = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _request(self, method, body="", extra="", to=SERVER_ID, call_id=None):
        self.cseq += 1
        call_id = call_id or "%016x@bench" % random.getrandbits(64)
        ctype = "Content-Type: Application/MANSCDP+xml\r\n" if body else ""
        msg = (f"{method} sip:{SERVER_ID}@{DOMAIN} SIP/2.0\r\n"
               f"Via: SIP/2.0/UDP 127.0.0.1:{self.port};rport;branch=z9hG4bK{random.getrandbits(48):x}\r\n"
               f"From: <sip:{DEVICE}@{DOMAIN}>;tag={self.tag}\r\nTo: <sip:{to}@{DOMAIN}>\r\n"
               f"Call-ID: {call_id}\r\nCSeq: {self.cseq} {method}\r\n"
               f"Contact: <sip:{DEVICE}@127.0.0.1:{self.port}>\r\nMax-Forwards: 70\r\n{extra}{ctype}"
               f"Content-Length: {len(body.encode())}\r\n\r\n{body}")
        self.s.sendto(msg.encode(), self.server)
        return call_id

    def register(self):
        call_id = self._request("REGISTER", extra="Expires: 3600\r\n", to=DEVICE)
        challenge = self.responses.get(timeout=10)
        assert " 401 " in challenge.split("\r\n", 1)[0], challenge
        auth = header(challenge, "WWW-Authenticate")
        realm, nonce = re.search(r'realm="([^"]*)"', auth).group(1), re.search(r'nonce="([^"]*)"', auth).group(1)
        uri = f"sip:{SERVER_ID}@{DOMAIN}"
        ha1 = hashlib.md5(f"{DEVICE}:{realm}:{PASSWORD}".encode()).hexdigest()
        ha2 = hashlib.md5(f"REGISTER:{uri}".encode()).hexdigest()
        qop = re.search(r'qop="?([a-z\-,]+)"?', auth)
        if qop:
            cnonce, nc = "%08x" % random.getrandbits(32), "00000001"
            resp = hashlib.md5(f"{ha1}:{nonce}:{nc}:{cnonce}:auth:{ha2}".encode()).hexdigest()
            cred = (f'Digest username="{DEVICE}", realm="{realm}", nonce="{nonce}", uri="{uri}", '
                    f'response="{resp}", algorithm=MD5, qop=auth, nc={nc}, cnonce="{cnonce}"')
        else:
            resp = hashlib.md5(f"{ha1}:{nonce}:{ha2}".encode()).hexdigest()
            cred = (f'Digest username="{DEVICE}", realm="{realm}", nonce="{nonce}", uri="{uri}", '
                    f'response="{resp}", algorithm=MD5')
        self._request("REGISTER", extra=f"Authorization: {cred}\r\nExpires: 3600\r\n", to=DEVICE, call_id=call_id)
        ok = self.responses.get(timeout=10)
        assert " 200 " in ok.split("\r\n", 1)[0], ok
        threading.Thread(target=self._keepalive, daemon=True).start()

    def _keepalive(self):
        n = 0
        while not self.done.is_set():
            n += 1
            self._request("MESSAGE", f'<?xml version="1.0" encoding="GB2312"?>\r\n<Notify>\r\n<CmdType>Keepalive'
                                     f'</CmdType>\r\n<SN>{n}</SN>\r\n<DeviceID>{DEVICE}</DeviceID>\r\n'
                                     f'<Status>OK</Status>\r\n</Notify>\r\n')
            self.done.wait(5)

    def _catalog(self, sn):
        item = (f"<Item>\r\n<DeviceID>{CAM}</DeviceID>\r\n<Name>Dome</Name>\r\n<Manufacturer>Bench</Manufacturer>\r\n"
                f"<Model>IPC</Model>\r\n<Owner>0</Owner>\r\n<CivilCode>340200</CivilCode>\r\n<Address>x</Address>\r\n"
                f"<Parental>0</Parental>\r\n<ParentID>{DEVICE}</ParentID>\r\n<SafetyWay>0</SafetyWay>\r\n"
                f"<RegisterWay>1</RegisterWay>\r\n<Secrecy>0</Secrecy>\r\n<Status>ON</Status>\r\n</Item>")
        self._request("MESSAGE", f'<?xml version="1.0" encoding="GB2312"?>\r\n<Response>\r\n<CmdType>Catalog'
                                 f'</CmdType>\r\n<SN>{sn}</SN>\r\n<DeviceID>{DEVICE}</DeviceID>\r\n<SumNum>1</SumNum>\r\n'
                                 f'<DeviceList Num="1">\r\n{item}\r\n</DeviceList>\r\n</Response>\r\n')

    def _answer(self, msg):
        head = msg.split("\r\n\r\n", 1)[0]
        lines = [ln for ln in head.split("\r\n")[1:] if re.match(r"(Via|From|Call-ID|CSeq|To):", ln, re.I)]
        lines = [ln + (f";tag={self.tag}a" if ln.lower().startswith("to:") and "tag=" not in ln else "")
                 for ln in lines]
        self.s.sendto(("SIP/2.0 200 OK\r\n" + "\r\n".join(lines) + "\r\nContent-Length: 0\r\n\r\n").encode(),
                      self.server)

    def _read(self):
        self.s.settimeout(0.5)
        while not self.done.is_set():
            try:
                data, _ = self.s.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            at = time.monotonic()
            msg = data.decode("utf-8", "replace")
            if msg.startswith("SIP/2.0 "):
                if header(msg, "CSeq").endswith("REGISTER"):
                    self.responses.put(msg)
                continue
            cmd = re.search(r"<PTZCmd>([0-9A-Fa-f]+)</PTZCmd>", msg)
            if cmd:
                self.ptz.put((at, cmd.group(1)))
            self._answer(msg)
            if "<CmdType>Catalog</CmdType>" in msg and msg.startswith("MESSAGE"):
                sn = re.search(r"<SN>(\d+)</SN>", msg)
                self._catalog(sn.group(1) if sn else "1")

    def close(self):
        self.done.set()
        self.reader.join(timeout=5)
        self.s.close()


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]


def main():
    n, warm = int(os.environ.get("N", "1000")), int(os.environ.get("WARMUP", "20"))
    root = tempfile.mkdtemp(prefix="ptz-bench-")
    o = e2e.Ombrino(root)
    plat = Platform(o)
    cam = None
    try:
        conf = {"Sip": {"Password": q(PASSWORD)}}
        plat.write(conf=conf)
        o.write_config(plat.config_text(conf).replace("Level = 'debug'", "Level = 'info'"))
        plat.restart()
        o.wait_port(plat.sip_port)
        cam = Camera(plat.sip_port)
        cam.register()
        wait_until(lambda: plat.channel_status(f"{DEVICE}_{CAM}") is True, 60, "the camera's channel online")
        conn = http.client.HTTPConnection("127.0.0.1", plat.app_port, timeout=30)
        head = {"Content-Type": "application/json", "Authorization": "Bearer " + plat.token}
        wire, answer = [], []
        for i in range(warm + n):
            while not cam.ptz.empty():
                cam.ptz.get_nowait()
            body = json.dumps({"direction": "LEFT" if i % 2 else "RIGHT", "speed": 50,
                               "channel_id": f"{DEVICE}_{CAM}"})
            t0 = time.monotonic()
            conn.request("POST", f"/devices/{DEVICE}/ptz/start", body, head)
            r = conn.getresponse()
            text = r.read()
            t1 = time.monotonic()
            assert r.status == 200, text
            at, _ = cam.ptz.get(timeout=10)
            if i >= warm:
                wire.append((at - t0) * 1000)
                answer.append((t1 - t0) * 1000)
        print(f"POST /devices/:id/ptz/start to the MESSAGE at the camera, {n} requests one after another "
              f"(UDP camera on loopback): median {statistics.median(wire):.2f} ms, p99 {pct(wire, 0.99):.2f} ms, "
              f"max {max(wire):.2f} ms; route answer median {statistics.median(answer):.2f} ms, "
              f"p99 {pct(answer, 0.99):.2f} ms")
    finally:
        if cam:
            cam.close()
        plat.close()
        if o.proc and o.proc.poll() is None:
            o.stop()
        o.close()


if __name__ == "__main__":
    main()
