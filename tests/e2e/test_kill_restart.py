"""kill -9 of ombrino while GB28181 cameras keep alive and a PUSH channel is recorded by plan,
then a restart: the cameras are online again, the plan records again, every segment cut by the
kill is readable by ffprobe or gone, and the SQLite store passes its integrity check."""
import glob
import hashlib
import os
import re
import secrets
import socket
import sqlite3
import subprocess
import threading
import time

import pytest

from devices_support import Platform, q, stop_all, wait_until

PASSWORD = "kill-restart-pw"
DOMAIN, SERVER_ID = "3402000000", "34020000002000000001"
KEEPALIVE_S = 5
SEGMENT_S = 4


def header(msg, name):
    m = re.search(rf"^{name}:\s*(.*?)\r$", msg, re.M | re.I)
    return m.group(1) if m else ""


class Camera:
    """A GB28181 camera over UDP: digest registration, a keep-alive every KEEPALIVE_S, answers
    to Catalog (one channel), DeviceInfo and DeviceStatus; registers again when the server
    refuses a keep-alive or leaves a REGISTER unanswered."""

    def __init__(self, sip_port, device_id):
        self.id, self.to = device_id, ("127.0.0.1", sip_port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.cseq, self.tag = 1, secrets.token_hex(4)
        self.registered, self.registers = False, 0
        self.pending = None  # (call id, text, sent at) of the REGISTER in flight
        self.done = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def request(self, method, call_id, extra="", body="", to=None):
        self.cseq += 1
        text = (f"{method} sip:{SERVER_ID}@{DOMAIN} SIP/2.0\r\n"
                f"Via: SIP/2.0/UDP 127.0.0.1:{self.port};rport;branch=z9hG4bK{secrets.token_hex(6)}\r\n"
                f"From: <sip:{self.id}@{DOMAIN}>;tag={self.tag}\r\nTo: <sip:{to or SERVER_ID}@{DOMAIN}>\r\n"
                f"Call-ID: {call_id}\r\nCSeq: {self.cseq} {method}\r\nMax-Forwards: 70\r\n{extra}"
                + ("Content-Type: Application/MANSCDP+xml\r\n" if body else "")
                + f"Content-Length: {len(body.encode())}\r\n\r\n{body}")
        self.sock.sendto(text.encode(), self.to)
        return text

    def register(self, auth=""):
        self.registers += 0 if auth else 1
        call_id = f"{self.id}-reg"
        contact = f"Contact: <sip:{self.id}@127.0.0.1:{self.port}>\r\nExpires: 3600\r\n"
        self.pending = (call_id, self.request("REGISTER", call_id, contact + auth, to=self.id), time.monotonic())

    def message(self, body):
        self.request("MESSAGE", f"{self.id}-m{self.cseq}", body=body)

    def answer(self, msg, body):
        vias = "".join(f"Via: {v}\r\n" for v in re.findall(r"^Via:\s*(.*?)\r$", msg, re.M | re.I))
        to = header(msg, "To")
        to += "" if ";tag=" in to else f";tag={self.tag}"
        self.sock.sendto((f"SIP/2.0 200 OK\r\n{vias}From: {header(msg, 'From')}\r\nTo: {to}\r\n"
                          f"Call-ID: {header(msg, 'Call-ID')}\r\nCSeq: {header(msg, 'CSeq')}\r\n"
                          "Content-Length: 0\r\n\r\n").encode(), self.to)
        cmd = re.search(r"<CmdType>(\w+)</CmdType>", body)
        sn = re.search(r"<SN>(\d+)</SN>", body)
        if not msg.startswith("MESSAGE") or not cmd:
            return
        head = (f'<?xml version="1.0" encoding="GB2312"?>\n<Response>\n<CmdType>{cmd.group(1)}</CmdType>\n'
                f"<SN>{sn.group(1) if sn else 1}</SN>\n<DeviceID>{self.id}</DeviceID>\n")
        if cmd.group(1) == "DeviceInfo":
            self.message(head + "<DeviceName>cam</DeviceName>\n<Manufacturer>Acme</Manufacturer>\n<Model>IPC</Model>\n"
                                "<Firmware>V1</Firmware>\n<Result>OK</Result>\n</Response>\n")
        elif cmd.group(1) == "DeviceStatus":
            self.message(head + "<Result>OK</Result>\n<Online>ONLINE</Online>\n<Status>OK</Status>\n</Response>\n")
        elif cmd.group(1) == "Catalog":
            ch = self.id[:10] + "131" + self.id[13:]
            self.message(head + f"<SumNum>1</SumNum>\n<DeviceList Num=\"1\">\n<Item>\n<DeviceID>{ch}</DeviceID>\n"
                                "<Name>Gate</Name>\n<Manufacturer>Acme</Manufacturer>\n<Model>IPC</Model>\n"
                                "<Owner>0</Owner>\n<CivilCode>340200</CivilCode>\n<Address>gate</Address>\n"
                                f"<Parental>0</Parental>\n<ParentID>{self.id}</ParentID>\n<RegisterWay>1</RegisterWay>\n"
                                "<Secrecy>0</Secrecy>\n<Status>ON</Status>\n</Item>\n</DeviceList>\n</Response>\n")

    def on_response(self, msg):
        code, call_id = int(msg.split(" ", 2)[1]), header(msg, "Call-ID")
        if self.pending and call_id == self.pending[0]:
            if code == 401:
                www = header(msg, "WWW-Authenticate")
                nonce, realm = re.search(r'nonce="([^"]+)"', www).group(1), re.search(r'realm="([^"]+)"', www).group(1)
                uri, cnonce, nc = f"sip:{SERVER_ID}@{DOMAIN}", secrets.token_hex(8), "00000001"
                md5 = lambda s: hashlib.md5(s.encode()).hexdigest()  # noqa: E731
                resp = md5(f"{md5(f'{self.id}:{realm}:{PASSWORD}')}:{nonce}:{nc}:{cnonce}:auth:{md5('REGISTER:' + uri)}")
                self.register(f'Authorization: Digest username="{self.id}", realm="{realm}", nonce="{nonce}", '
                              f'uri="{uri}", response="{resp}", algorithm=MD5, cnonce="{cnonce}", qop=auth, nc={nc}\r\n')
            elif code == 200:
                self.pending, self.registered = None, True
            return
        if "-m" in call_id and code != 200 and self.registered:
            # a keep-alive the server refuses: it no longer holds this camera
            self.registered = False
            self.register()

    def run(self):
        self.register()
        next_keepalive, sn = time.monotonic() + KEEPALIVE_S, 1
        while not self.done.is_set():
            now = time.monotonic()
            if self.pending and now - self.pending[2] > 2:
                self.register()  # unanswered: the server is not there (yet)
            if self.registered and now >= next_keepalive:
                next_keepalive, sn = now + KEEPALIVE_S, sn + 1
                self.message(f'<?xml version="1.0" encoding="GB2312"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n'
                             f"<SN>{sn}</SN>\n<DeviceID>{self.id}</DeviceID>\n<Status>OK</Status>\n</Notify>\n")
            try:
                data = self.sock.recv(65536).decode("utf-8", "replace")
            except socket.timeout:
                continue
            except OSError:
                return
            head, _, body = data.partition("\r\n\r\n")
            if head.startswith("SIP/2.0 "):
                self.on_response(head + "\r\n")
            else:
                self.answer(head + "\r\n", body)

    def stop(self):
        self.done.set()
        self.t.join(timeout=5)
        self.sock.close()


@pytest.fixture
def plat(ombrino):
    p = Platform(ombrino)
    try:
        p.write(conf={"Sip": {"Password": q(PASSWORD)}})
        p.store = os.path.join(ombrino.root, "recordings")
        p.write_storage(Path=p.store, Days=7, FragmentDurationS=SEGMENT_S, Format="mp4")
        p.restart()
        p.o.wait_port(p.sip_port)
        yield p
    finally:
        stop_all(p, [])


def segment_files(plat, did, cid):
    return sorted(glob.glob(os.path.join(plat.store, did, cid, "*", "*.mp4")))


def readable(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                       capture_output=True, text=True, timeout=60)
    return r.returncode == 0 and r.stdout.strip() not in ("", "N/A")


def integrity(plat):
    db = sqlite3.connect(f"file:{os.path.join(plat.o.configs, 'data.db')}?mode=ro", uri=True, timeout=30)
    try:
        return db.execute("PRAGMA integrity_check").fetchall()
    finally:
        db.close()


def test_kill_9_then_restart_brings_devices_plans_and_store_back(plat):
    ids = [f"{DOMAIN}132{i:07d}" for i in range(1, 4)]
    cams = [Camera(plat.sip_port, d) for d in ids]
    try:
        for d in ids:
            plat.wait_device_status(d, True)
        r = plat.add_device(name="recorded", protocol="PUSH", network="LAN")
        assert r.code == 200, r
        did = r.json["device"]["id"]
        cid = did + "_01"
        rtmp = r.json["rtmp_addr"]
        plan = plat.call("POST", "/records/plans", {"name": "全周", "enabled": True, "plans": "1" * 168})
        assert plan.code == 200, plan
        assert plat.call("POST", f"/records/plans/{plan.json['id']}/channels", {"channel_ids": [cid]}).code == 200
        plat.push(rtmp)
        wait_until(lambda: len(segment_files(plat, did, cid)) >= 3, 90, "segments recorded by the plan")

        plat.o.proc.kill()  # SIGKILL: no shutdown work of any kind
        plat.o.proc.wait()
        cut = segment_files(plat, did, cid)
        assert integrity(plat) == [("ok",)]
        for p in plat.procs:
            p.kill()
            p.wait()
        plat.procs.clear()
        plat.o.close()

        plat.restart()
        for d in ids:
            plat.wait_device_status(d, True)
        assert all(c.registered for c in cams)
        plat.push(rtmp)
        wait_until(lambda: len(set(segment_files(plat, did, cid)) - set(cut)) >= 2, 90, "recording resumed by the plan")
        # the segments the kill cut short: each one readable, or removed by the restart
        bad = [p for p in cut if os.path.exists(p) and not readable(p)]
        assert not bad, bad
        assert integrity(plat) == [("ok",)]
    finally:
        for c in cams:
            c.stop()
