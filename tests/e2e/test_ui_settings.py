"""The cascade, settings, talk and broadcast pages in headless Chromium (fake microphone) against
the real server: a superior platform added through the page registers with a loopback superior
of the test's own (401 digest challenge, then 200; refused with a wrong password, whose reason
the page shows) and shows online after the edit; sharing a group from the tree pushes the
catalog to it; settings edits round-trip and refusals show the server's text; a certificate is
uploaded; the log level changes; the help desk streams its answer from a loopback stand-in of
the chat service; holding "按住对讲" on a live cell sends PCMA RTP to the sipp camera's audio
port; a browser that refuses the microphone says so; a broadcast names the devices' addresses.
No page logs a console error or loses a request. Screenshots stay in ui_settings/."""
import datetime
import hashlib
import json
import os
import re
import socket
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from conftest import free_port, free_ports, need_playwright, run_ui_driver
from devices_gb import GbCamera
from devices_support import ADMIN, ADMIN_PASSWORD, Platform, q, stop_all, wait_until
from talk_gb import with_talk
from test_app_configs import SECRET_KEY, API_KEY, ChatStandIn, encipher, serve
from test_sockets import Listener, channel_of

SUPERIOR_ID, SUPERIOR_DOMAIN, SUPERIOR_PASSWORD = "44010000002000000001", "4401000000", "sup-Pw-4417"
CAM = "34020000001320000021"
CHANNEL = channel_of(CAM)
PAGES = ["cascade-offline", "cascades", "cascade-shares", "settings-base", "settings-toml", "settings-gb",
         "settings-vaz", "settings-https", "settings-system", "settings-desk", "live-talk", "mic-refused", "broadcast"]


COMPACT = {"v": "via", "f": "from", "t": "to", "i": "call-id", "l": "content-length", "m": "contact", "c": "content-type"}


class Superior:
    """A superior platform on a loopback UDP port: REGISTER without credentials gets a digest
    challenge, with the right answer 200, with a wrong one 403; every other request 200. Keeps
    what came: (authorized, code) of each REGISTER and the body of each MESSAGE and NOTIFY."""

    REALM, NONCE = SUPERIOR_DOMAIN, "7c1b2f0e9a"

    def __init__(self, password):
        self.password = password
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.s.settimeout(0.2)
        self.port = self.s.getsockname()[1]
        self.registers, self.messages = [], []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.done.is_set():
            try:
                data, peer = self.s.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode("utf-8", "replace").split("\r\n")
            method = lines[0].split(" ", 1)[0]
            if method == "SIP/2.0":
                continue  # an answer to nothing we sent
            headers = [(COMPACT.get(k.strip().lower(), k.strip().lower()), v.strip())
                       for k, v in (l.split(":", 1) for l in lines[1:] if ":" in l)]
            self.answer(method, headers, body, peer)

    def digest_ok(self, auth):
        f = dict(re.findall(r'(\w+)="?([^",]*)"?', auth))
        ha1 = hashlib.md5(f"{f.get('username')}:{f.get('realm')}:{self.password}".encode()).hexdigest()
        ha2 = hashlib.md5(f"REGISTER:{f.get('uri')}".encode()).hexdigest()
        return f.get("response") == hashlib.md5(f"{ha1}:{f.get('nonce')}:{ha2}".encode()).hexdigest()

    def answer(self, method, headers, body, peer):
        get = lambda name: [v for k, v in headers if k == name]
        extra = []
        if method == "REGISTER":
            auth = get("authorization")
            if not auth:
                code, reason = 401, "Unauthorized"
                extra.append(f'WWW-Authenticate: Digest realm="{self.REALM}", nonce="{self.NONCE}", algorithm=MD5')
            elif self.digest_ok(auth[0]):
                code, reason = 200, "OK"
                extra += ["Expires: 3600", "Date: " + time.strftime("%Y-%m-%dT%H:%M:%S")]
            else:
                code, reason = 403, "Forbidden"
            with self.lock:
                self.registers.append((bool(auth), code))
        else:
            code, reason = 200, "OK"
            if method in ("MESSAGE", "NOTIFY"):  # keep-alives; the pushed catalog comes as NOTIFY
                with self.lock:
                    self.messages.append(body.decode("gb18030", "replace"))
        to = get("to")[0]
        if ";tag=" not in to:
            to += ";tag=sup1"
        out = [f"SIP/2.0 {code} {reason}"] + [f"Via: {v}" for v in get("via")] + [
            f"From: {get('from')[0]}", f"To: {to}", f"Call-ID: {get('call-id')[0]}", f"CSeq: {get('cseq')[0]}",
            *extra, "User-Agent: superior-standin", "Content-Length: 0", "", ""]
        self.s.sendto("\r\n".join(out).encode(), peer)

    def catalogs(self):
        with self.lock:
            return [m for m in self.messages if "<CmdType>Catalog</CmdType>" in m]

    def close(self):
        self.done.set()
        self.t.join(timeout=5)
        self.s.close()


class EndingChat(ChatStandIn):
    """The chat service's answer in three pieces and the closing empty one."""
    pieces = ["GB28181 ", "设备先发 ", "REGISTER", ""]


class DeskPlatform(Platform):
    """The platform with its help desk pointed at the loopback chat stand-in."""
    extra = ""

    def config_text(self, conf):
        return super().config_text(conf) + self.extra


def certificate(folder):
    """A self-signed certificate (PEM) the upload accepts, and a file it refuses."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "ombrino.test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now)
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    good, bad = os.path.join(folder, "cert.pem"), os.path.join(folder, "not-a-cert.pem")
    with open(good, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(bad, "w") as f:
        f.write("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
    return good, bad


def alaw(byte):
    """One G.711 A-law sample as 16-bit linear."""
    a = byte ^ 0x55
    seg, t = (a & 0x70) >> 4, (a & 0x0F) << 4
    t = t + 8 if seg == 0 else t + 0x108 if seg == 1 else (t + 0x108) << (seg - 1)
    return t if a & 0x80 else -t


def server_text(body):
    details = [d for d in body.get("details") or [] if d]
    return f"{body['msg']}：{'；'.join(details)}" if details else body["msg"]


def test_ui_cascades_settings_talk(ombrino, tmp_path):
    need_playwright()
    shots = os.path.join(os.getcwd(), "ui_settings")
    os.makedirs(shots, exist_ok=True)
    chat = serve(EndingChat)
    superior = Superior(SUPERIOR_PASSWORD)
    listener = Listener(False)
    plat = DeskPlatform(ombrino)
    plat.extra = f"""
[AI]
Endpoint = 'http://127.0.0.1:{chat.server_address[1]}/api/paas/v4/chat/completions'
Model = 'glm-4-flash'
Key = '{encipher(API_KEY)}'
KeySecret = '{SECRET_KEY.decode()}'
"""
    procs = [superior, listener]
    try:
        rtp = free_ports(40)
        plat.start(conf={"Sip": {"Password": q("12345678"), "PortStart": str(rtp), "PortEnd": str(rtp + 39),
                                 "CascadePort": q(str(free_port()))}})
        plat.o.wait_port(plat.sip_port)
        cam = GbCamera(str(tmp_path), plat.sip_port, CAM, "12345678", [(CHANNEL, "Door", CAM, 0)],
                       answers=with_talk(listener.port))
        procs.append(cam)
        channel_id = f"{CAM}_{CHANNEL}"
        wait_until(lambda: plat.channel_status(channel_id) is not None, 60, "the camera's channel")
        listener.start()
        group = plat.call("POST", "/groups", {"name": "级联分组", "pid": 1})
        assert group.code == 200, group
        assert plat.call("POST", f"/groups/{group.json['id']}", {"channels": [channel_id]}).code == 200
        good, bad = certificate(str(tmp_path))
        plan = {"user": ADMIN, "password": ADMIN_PASSWORD, "group": group.json["id"], "channel": channel_id,
                "device": CAM, "superior": {"server_id": SUPERIOR_ID, "server_domain": SUPERIOR_DOMAIN,
                                            "server_port": str(superior.port), "password": SUPERIOR_PASSWORD},
                "cert": good, "badCert": bad, "sipPort": str(plat.sip_port)}
        got = run_ui_driver("ui_settings.js", f"http://127.0.0.1:{plat.app_port}/cloud/", shots, json.dumps(plan))
        with open(os.path.join(shots, "result.json"), "w", encoding="utf-8") as f:
            json.dump(got, f, ensure_ascii=False, indent=1)
        assert got.get("ok"), (got.get("why"), got.get("steps"), got.stderr[-2000:])
        assert got["consoleErrors"] == [] and got["failedRequests"] == [], got
        assert got["pages"] == PAGES, got["pages"]
        for name in PAGES:
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0

        # Registration: challenged, refused with the wrong password (the page gave the reason),
        # accepted with the right one; the page never held the password in clear.
        assert (False, 401) in superior.registers and (True, 403) in superior.registers, superior.registers
        assert (True, 200) in superior.registers, superior.registers
        assert got["offlineStatus"].startswith("离线") and "Forbidden" in got["offlineStatus"], got
        assert got["onlineStatus"] == "在线", got
        listed = {c["server_id"]: c for c in plat.call("GET", "/cascades").json["items"]}[SUPERIOR_ID]
        assert listed["status"] == "OK" and listed["password"] == "******", listed
        assert SUPERIOR_PASSWORD not in got["cascadeListText"] and got["editPasswordShown"] == "", got
        # The group shared from the tree: the share list says so and the superior got the catalog.
        assert got["shareState"] == "已共享" and "已推送目录" in got["shareNote"], got
        wait_until(lambda: any(CHANNEL in m for m in superior.catalogs()), 20, "the catalog at the superior")

        # Settings: the edit round-trips; refusals as the server words them.
        params = plat.call("GET", "/configs/params").json["base"]
        assert params["max_keepalive_duration"] == 77 and params["domain"] == "https://cams.example", params
        assert got["domainShown"] == "https://cams.example", got
        for form, f in got["forms"].items():
            assert f["status"] == 400 and f["shown"] == server_text(f["body"]), (form, f)
        assert set(got["forms"]) == {"gb", "toml", "cert"}, got["forms"]
        assert got["forms"]["gb"]["body"]["msg"] == f"端口设置不合理 {plat.sip_port}x", got["forms"]["gb"]
        assert got["forms"]["cert"]["body"]["msg"] == "证书解析失败", got["forms"]["cert"]
        assert "已上传 cert.pem" in got["certNote"], got
        with open(os.path.join(ombrino.configs, "cert.pem"), "rb") as f, open(good, "rb") as g:
            assert f.read() == g.read()
        assert "******" in got["tomlText"] and "owner-set-pw" not in got["tomlText"], got
        assert plat.call("GET", "/system/logs").json == {"level": "debug"}
        assert got["version"].get("platfrom") == "linux", got
        assert got["vazStatus"] == "在线", got
        assert got["answer"] == "GB28181 设备先发 REGISTER", got

        # Talk: PCMA RTP at the camera's audio port, 20 ms a packet, while the button was held.
        packets = wait_until(lambda: (r := listener.rtp()) and len(r) >= 25 and r, 20, "talk audio at the camera")
        assert all(pk[1] & 0x7F == 8 and len(pk) == 12 + 160 for pk in packets), [pk[:12].hex() for pk in packets[:3]]
        seqs = [int.from_bytes(pk[2:4], "big") for pk in packets]
        assert all((b - a) % 65536 == 1 for a, b in zip(seqs, seqs[1:])), seqs[:20]
        # The fake microphone beeps: the encoded audio carries it, not silence or noise of one level.
        levels = [abs(alaw(b)) for pk in packets for b in pk[12:]]
        assert max(levels) > 4000 and min(levels) < 100, (min(levels), max(levels))
        assert "对讲" in got["talkNote"], got
        assert "麦克风" in got["micRefused"], got
        assert got["broadcastClients"] == 1 and got["timedNote"] == "成功 1 个，失败 0 个", got
    finally:
        stop_all(plat, procs)
        chat.shutdown()
