"""The device API's web sockets end to end, with node's ws as the browser: talk audio reaches
sipp cameras as PCMA RTP over UDP and TCP, in order and cut at 32 KiB a message; three cameras
talked to at once each get their own audio in order; a broadcast room relays every frame to its
devices in order, and tells the browser when no device came; the WebRTC socket answers ping;
every socket refuses a caller without its token; many sockets leave no thread behind."""
import json
import os
import socket
import struct
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import free_ports
from devices_gb import GbCamera, gb_platform
from devices_support import wait_until
from talk_gb import talk_answer_port, with_talk

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "sockets", "ws_drive.js")
CAMS = ["34020000001320000011", "34020000001320000012", "34020000001320000013"]


def channel_of(dev):
    return dev[:10] + "131" + dev[13:]


def drive(plan, timeout=120):
    if not os.path.isdir(os.path.join(HERE, "sockets", "node_modules", "ws")):
        pytest.fail("tests/e2e/sockets/node_modules missing: run scripts/setup.sh")
    p = subprocess.run(["node", DRIVER, json.dumps(plan)], capture_output=True, text=True, timeout=timeout)
    assert p.returncode == 0, p.stderr[-2000:]
    out = json.loads(p.stdout.strip().splitlines()[-1])
    assert "error" not in out, out
    return out


@pytest.fixture
def world(ombrino):
    with gb_platform(ombrino, "12345678", free_ports(40)) as w:
        yield w


class Listener:
    """What reaches a camera's audio port: UDP datagrams on its own port, or the bytes of the
    TCP connection the camera opens to the server's answered port."""

    def __init__(self, tcp):
        self.tcp, self.data, self.packets = tcp, b"", []
        self.done = threading.Event()
        if not tcp:
            self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.s.bind(("127.0.0.1", 0))
            self.s.settimeout(0.2)
            self.port = self.s.getsockname()[1]
        else:
            self.s, self.port = None, 9

    def connect(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.s.settimeout(0.2)

    def start(self):
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.done.is_set():
            try:
                got = self.s.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if self.tcp and not got:
                return
            self.data += got
            if not self.tcp:
                self.packets.append(got)

    def close(self):
        self.done.set()
        if hasattr(self, "t"):
            self.t.join(timeout=10)
        if self.s:
            self.s.close()

    def rtp(self):
        """The RTP packets (TCP: cut at their RFC 4571 lengths)."""
        if not self.tcp:
            return [p for p in self.packets if len(p) >= 12 and p[0] == 0x80]
        out, at = [], 0
        while at + 2 <= len(self.data):
            n = struct.unpack(">H", self.data[at:at + 2])[0]
            if n < 12 or self.data[at + 2] != 0x80:
                break
            out.append(self.data[at + 2:at + 2 + n])
            at += 2 + n
        return out


def talk_camera(plat, procs, folder, dev, tcp=False, silent=False):
    listener = Listener(tcp)
    cam = GbCamera(folder, plat.sip_port, dev, "12345678", [(channel_of(dev), "Door", dev, 0)],
                   answers=with_talk(listener.port, tcp, silent))
    procs.append(cam)
    wait_until(lambda: plat.channel_status(f"{dev}_{channel_of(dev)}") is not None, 60, f"{dev}'s channel")
    return cam, listener


def start_talk(plat, cam, listener, dev):
    """POST talk: the camera INVITEs (over TCP it connects to our answer's port while the POST
    waits for it); the listener is ready before the audio; the socket address."""
    connector = None
    if listener.tcp:
        def connect():
            port = wait_until(lambda: talk_answer_port(cam.text()), 20, "the answer to the camera's INVITE")
            listener.connect(port)
        connector = threading.Thread(target=connect, daemon=True)
        connector.start()
    r = plat.call("POST", f"/channels/{dev}_{channel_of(dev)}/talk")
    if connector:
        connector.join(timeout=30)
    assert r.code == 200, r
    assert r.json["talk_url"].startswith(f"ws://127.0.0.1:{plat.app_port}/channels/"), r.json
    listener.start()
    return r.json


@pytest.mark.parametrize("tcp", [False, True], ids=["udp", "tcp"])
def test_talk_frames_reach_the_camera_as_pcma_rtp_in_order(world, tmp_path, tcp):
    plat, procs = world
    dev = CAMS[0]
    cam, listener = talk_camera(plat, procs, str(tmp_path), dev, tcp)
    procs.append(listener)
    out = start_talk(plat, cam, listener, dev)
    assert out["transport"].lower() == ("tcp" if tcp else "udp"), out
    count, size, big = 50, 160, 40000
    r = drive({"kind": "talk", "url": out["talk_url"], "count": count, "size": size, "tcp": tcp, "big": big})
    assert json.loads(r["first"]) == {"type": "pong"}, r
    expect = r["sent"] + 32768  # the long message cut to the talk's read size
    wait_until(lambda: len(listener.data) >= expect, 30, "the audio at the camera")
    time.sleep(0.5)
    assert len(listener.data) == expect, (len(listener.data), expect)
    packets = listener.rtp()
    assert len(packets) >= count, len(packets)
    assert [p[1] & 0x7F for p in packets[:count]] == [8] * count
    assert [struct.unpack(">H", p[2:4])[0] for p in packets[:count]] == list(range(count))
    assert all(p[12:] == bytes([i]) * size for i, p in enumerate(packets[:count]))
    # The socket's end ends the talk: the camera gets the BYE.
    wait_until(lambda: "BYE sip:" in cam.text()[cam.text().rfind("s=Talk"):], 30, "the BYE at the camera")


def test_three_cameras_talked_to_at_once_each_get_their_audio_in_order(world, tmp_path):
    plat, procs = world
    cams = []
    for dev in CAMS:
        cam, listener = talk_camera(plat, procs, str(tmp_path), dev)
        procs.append(listener)
        cams.append((dev, cam, listener, start_talk(plat, cam, listener, dev)))
    results = [None] * len(cams)

    def run(i, url):
        results[i] = drive({"kind": "talk", "url": url, "count": 100, "size": 160, "tcp": False})

    ts = [threading.Thread(target=run, args=(i, c[3]["talk_url"])) for i, c in enumerate(cams)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout=180)
    for (dev, cam, listener, _), r in zip(cams, results):
        assert r and json.loads(r["first"]) == {"type": "pong"}, (dev, r)
        wait_until(lambda: len(listener.data) >= r["sent"], 30, f"{dev}'s audio")
        seqs = [struct.unpack(">H", p[2:4])[0] for p in listener.rtp()]
        assert seqs == list(range(100)), (dev, seqs[:20])


def test_talk_to_a_camera_that_never_opens_its_side_ends_after_the_wait(world, tmp_path):
    plat, procs = world
    dev = CAMS[0]
    cam, listener = talk_camera(plat, procs, str(tmp_path), dev, silent=True)
    # The notification is answered, no INVITE follows: after the wait no transport is known,
    # and the socket ends after its first message, the talk having found no connection.
    r = plat.call("POST", f"/channels/{dev}_{channel_of(dev)}/talk")
    assert r.code == 200 and r.json["transport"] == "", r
    out = drive({"kind": "talk", "url": r.json["talk_url"], "count": 1000, "size": 160, "tcp": False})
    assert json.loads(out["first"]) == {"type": "pong"}, out
    assert out["sent"] < 1000 * 172, out
    wait_until(lambda: "设备响应超时" in plat.shown_text(), 30, "the talk's failure logged")
    # Nobody is registered under this id at all.
    r = plat.call("POST", "/channels/nobody/talk")
    assert r.code == 400 and r.says("设备不存在"), r


def room_url(plat, ids, token=None):
    token = plat.token if token is None else token
    return (f"ws://127.0.0.1:{plat.app_port}/devices/broadcast2?device_ids={','.join(ids)}"
            f"&token={urllib.parse.quote('Bearer ' + token)}")


def test_broadcast_room_relays_every_frame_in_order_to_its_devices(world):
    plat, _ = world
    ids = ["pl-1", "pl-2", "pl-3"]
    r = drive({"kind": "room", "url": room_url(plat, ids), "frames": 100, "fps": 50, "size": 320, "join": True})
    types = [n["type"] for n in r["notices"]]
    assert types == ["CLIENT"] * 3 + ["SEND"], r["notices"]
    for n in r["notices"][:3]:
        u = urllib.parse.urlparse(n["msg"])
        assert u.scheme == "ws" and u.path == "/devices/client/broadcast", n
        assert set(urllib.parse.parse_qs(u.query)) == {"did", "rid", "token"}, n
    assert set(r["devices"]) == set(ids), r
    for dev, d in r["devices"].items():
        assert d["count"] == 100 and d["in_order"] and not d["error"], (dev, d)


def test_broadcast_room_without_devices_tells_the_browser_after_the_wait(world):
    plat, _ = world
    r = drive({"kind": "room", "url": room_url(plat, ["pl-away"]), "frames": 1, "fps": 50, "size": 12,
               "join": False, "wait_ms": 90000}, timeout=150)
    assert [n["type"] for n in r["notices"]] == ["CLIENT", "ERROR"], r["notices"]
    assert r["notices"][-1]["msg"] == "设备未拉流", r["notices"]


def status_of_upgrade(url):
    """The status line of a web-socket upgrade of the address."""
    u = urllib.parse.urlparse(url)
    with socket.create_connection((u.hostname, u.port), timeout=10) as s:
        s.sendall((f"GET {u.path}?{u.query} HTTP/1.1\r\nHost: {u.netloc}\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
        return int(s.recv(4096).split(b" ", 2)[1])


def test_webrtc_socket_answers_ping_and_sockets_refuse_callers_without_their_token(world, tmp_path):
    plat, procs = world
    r = plat.call("POST", "/devices/d1/rtc")
    assert r.code == 200, r
    url = r.json["ws_url"]
    assert url.startswith(f"ws://127.0.0.1:{plat.app_port}/devices/d1/rtc/?token=Bearer "), url
    # The device core has no WebRTC sessions here: the session id is empty, and the socket
    # route needs one.
    got = drive({"kind": "rtc", "url": url.replace("/rtc/?", "/rtc/s1?")})["got"]
    assert got[0] == {"type": "webrtc"} and {"type": "pong"} in got, got
    base = f"ws://127.0.0.1:{plat.app_port}"
    cases = [
        ("rtc without token", f"{base}/devices/d1/rtc/s"),
        ("rtc with another's secret", f"{base}/devices/d1/rtc/s?token=Bearer%20x.y.z"),
        ("talk without token", f"{base}/channels/x/talk"),
        ("browser room without token", f"{base}/devices/broadcast2?device_ids=a"),
        ("device without its room key", f"{base}/devices/client/broadcast?did=a&rid=b"),
        ("device with a made-up key", f"{base}/devices/client/broadcast?did=a&rid=b&token=c"),
    ]
    for name, target in cases:
        assert status_of_upgrade(target) == 401, name


def test_socket_churn_leaves_the_thread_count_flat(world, tmp_path):
    plat, procs = world

    def round_(n):
        for i in range(n):
            r = plat.call("POST", "/devices/d1/rtc")
            drive({"kind": "rtc", "url": r.json["ws_url"].replace("/rtc/?", f"/rtc/s{i}?")})
            drive({"kind": "room", "url": room_url(plat, [f"pl-{i}"]), "frames": 5, "fps": 100, "size": 64,
                   "join": True})

    # The pools start their base threads as work first comes: warmed up first.
    round_(20)
    before = plat.threads()
    round_(60)
    time.sleep(1)
    assert plat.threads() <= before + 2, (before, plat.threads())
