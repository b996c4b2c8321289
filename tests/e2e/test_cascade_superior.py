"""The server as a lower platform of superior GB28181 platforms, on the wire: sipp plays each
superior (its registrar over UDP or TCP, and one sipp per request it sends), sipp cameras are
the devices behind the shared channels. A platform added over the HTTP API registers with a
digest answer that the superior checks, keeps alive, pushes and answers its catalog in slices
of its directory size, answers DeviceInfo, relays RecordInfo to the device, forwards alarms,
and serves the superior's live INVITE by relaying the camera's PS over RTP to the superior's
own host over UDP and TCP until its BYE. Superiors that refuse stay unregistered with the
reason shown; an edit stops the old registration before the new one; a deletion unregisters;
a restart brings registrations and shares back. Requests from another host or another
superior's dialog are refused, and the superior's password shows nowhere. One server serves
every case: they run in order and build on what the earlier ones set up."""
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import OMBRINO_BIN, Ombrino, free_port, free_ports
from alarms_gb import MESSAGE, with_alarms
from devices_gb import GbCamera, RtpPsSender
from devices_support import Platform, q, stop_all, wait_until
from ps_camera import media

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.path.join(HERE, "cascade_sipp")

OUR_ID, OUR_DOMAIN = "34020000002000000001", "3402000000"
SUP_A, SUP_B, SUP_DOMAIN = "44010000002000000001", "44010000002000000002", "4401000000"
SECRET = "superior-Secret-5150"
CAM_PASSWORD = "12345678"

DEV1, DEV2 = "34020000001320000011", "34020000001320000012"
CH1 = ["34020000001310000011", "34020000001310000012", "34020000001310000013"]
CH2 = ["34020000001310000021", "34020000001310000022"]
CUSTOM = "44010000001310000001"  # the id under which superior A knows CH1[0]
HEARTBEAT = 5


def answer(status, *headers):
    """A sipp send block answering the REGISTER received last."""
    lines = "".join(f"      {h}\n" for h in headers)
    return f"""  <send>
    <![CDATA[
      SIP/2.0 {status}
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]reg[call_number]
      [last_Call-ID:]
      [last_CSeq:]
{lines}      Content-Length: 0

    ]]>
  </send>"""


FORBIDDEN = answer("403 Forbidden")
NO_CHALLENGE = answer("401 Unauthorized")
# The digest challenge; the answer to it is checked by verifyauth.
CHALLENGE = answer("401 Unauthorized", 'WWW-Authenticate: Digest realm="@REALM@", nonce="[pid]n[call_number]", '
                   'algorithm=MD5') + """
  <recv request="REGISTER">
    <action>
      <verifyauth assign_to="authvalid" username="@USER@" password="@PASSWORD@"/>
    </action>
  </recv>
  <nop hide="true" test="authvalid" next="authok"/>
@FORBIDDEN@
  <nop next="end"/>
  <label id="authok"/>
""" + answer("200 OK", "[last_Expires:]")

# What a superior does with a REGISTER, and the status our server then shows.
REFUSALS = {
    "nochallenge": (NO_CHALLENGE, "未找到鉴权信息"),
    "forbidden": (FORBIDDEN, "设备响应失败(Forbidden)"),
    "silent": ("", "请求超时，上级平台无响应，请检查本地 SIP IP"),
}


def gbk(raw):
    """A sipp log's bytes as text: our bodies are GB2312, sipp's own lines ASCII."""
    r = subprocess.run(["iconv", "-f", "GBK", "-t", "UTF-8", "-c"], input=raw, capture_output=True, check=False)
    return r.stdout.decode("utf-8", "replace")


SEPARATOR = re.compile(r"^-{20,} (\d{4}-\d\d-\d\d[ \t]\d\d:\d\d:\d\d\.\d+)\n(UDP|TCP) message (received|sent)[^\n]*\n\n",
                       re.M)


def messages(path):
    """[(unix time, "received" or "sent", text)] of a sipp message log."""
    try:
        with open(path, "rb") as f:
            text = gbk(f.read())
    except FileNotFoundError:
        return []
    out, marks = [], list(SEPARATOR.finditer(text))
    for i, m in enumerate(marks):
        end = marks[i + 1].start() if i + 1 < len(marks) else len(text)
        stamp = time.mktime(time.strptime(m.group(1)[:19].replace("\t", " "), "%Y-%m-%d %H:%M:%S"))
        stamp += float("0." + m.group(1).split(".")[1])
        out.append((stamp, m.group(3), text[m.end():end]))
    return out


def fill(name, marks):
    with open(os.path.join(SCENARIOS, name), encoding="utf-8") as f:
        text = f.read()
    for k, v in marks.items():
        text = text.replace(k, v)
    assert not re.search(r"@[A-Z]+@", text), text
    return text


def free_sip_port():
    """A port free for UDP and TCP alike."""
    while True:
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            try:
                u.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


class Superior:
    """A superior's registrar: sipp listening on 127.0.0.1:port over UDP ("u1") or TCP ("t1")."""

    def __init__(self, folder, transport="u1", refusal=None):
        self.port = free_sip_port()
        self.home = tempfile.mkdtemp(prefix="superior_", dir=folder)
        if refusal:
            register = REFUSALS[refusal][0]
        else:
            register = CHALLENGE.replace("@FORBIDDEN@", FORBIDDEN).replace("@REALM@", SUP_DOMAIN) \
                .replace("@USER@", OUR_ID).replace("@PASSWORD@", SECRET)
        path = os.path.join(self.home, "superior.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(fill("superior.xml", {"@REGISTER@": register}))
        self.log = os.path.join(self.home, "msg.log")
        self.p = subprocess.Popen(["/usr/bin/sipp", "-sf", path, "-i", "127.0.0.1", "-p", str(self.port), "-t", transport,
                                   "-max_socket", "64", "-trace_msg", "-message_file", self.log, "-trace_err",
                                   "-error_file", os.path.join(self.home, "err.log")],
                                  cwd=self.home, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)

    def got(self, method=None, contains=()):
        """What it received: [(time, text)], requests of that method holding every text."""
        out = []
        for t, way, text in messages(self.log):
            if way != "received" or (method and not text.startswith(method + " ")):
                continue
            if all(c in text for c in contains):
                out.append((t, text))
        return out

    def sent(self, start):
        return [(t, text) for t, way, text in messages(self.log) if way == "sent" and text.startswith(start)]

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


def request(plat, folder, superior, method, body, code, target=OUR_ID, header="X-Superior: 1", source="127.0.0.1"):
    """One request of the superior's from its own host, sent by sipp; its message log."""
    home = tempfile.mkdtemp(prefix="req_", dir=folder)
    path = os.path.join(home, "request.xml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(fill("request.xml", {"@METHOD@": method, "@TARGET@": target, "@OURDOMAIN@": OUR_DOMAIN,
                                     "@SUPERIOR@": superior, "@DOMAIN@": SUP_DOMAIN, "@HEADER@": header,
                                     "@BODY@": body, "@CODE@": str(code)}))
    log = os.path.join(home, "msg.log")
    r = subprocess.run(["/usr/bin/sipp", "-sf", path, "-i", source, "-t", "u1", "-m", "1",
                        "-timeout", "30s", "-timeout_error", "-trace_msg", "-message_file", log,
                        f"127.0.0.1:{plat.cascade_port}"], cwd=home, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    got = messages(log)
    assert r.returncode == 0, (method, body, [m[2][:300] for m in got])
    return got


def query(cmd, sn, device=OUR_ID, extra=""):
    return f"<Query>\n<CmdType>{cmd}</CmdType>\n<SN>{sn}</SN>\n<DeviceID>{device}</DeviceID>\n{extra}</Query>"


def slices(texts):
    """(SumNum, Num, [item DeviceIDs]) of each catalog message."""
    out = []
    for text in texts:
        s = re.search(r"<SumNum>(\d+)</SumNum>", text)
        n = re.search(r'<DeviceList Num="(\d+)"', text)
        assert s and n, text
        out.append((int(s.group(1)), int(n.group(1)), re.findall(r"<Item>\s*<DeviceID>(\d+)</DeviceID>", text)))
    return out


class Capture:
    """The superior's media port: RTP over UDP on host:port, or RFC 4571 frames over TCP there
    (the stream server connects); payloads kept in order, EOF noted."""

    def __init__(self, tcp, host="127.0.0.1", port=0):
        self.tcp, self.payload, self.packets, self.eof = tcp, bytearray(), 0, False
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM)
        self.s.bind((host, port))
        self.port = self.s.getsockname()[1]
        if tcp:
            self.s.listen(4)
        self.s.settimeout(0.5)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _take(self, pkt):
        if len(pkt) < 12 or pkt[0] >> 6 != 2:
            return
        at = 12 + 4 * (pkt[0] & 0x0F)
        if pkt[0] & 0x10 and len(pkt) >= at + 4:
            at += 4 + 4 * struct.unpack(">H", pkt[at + 2:at + 4])[0]
        self.payload += pkt[at:]
        self.packets += 1

    def _run(self):
        conn = None
        buf = b""
        while not self.done.is_set():
            try:
                if not self.tcp:
                    self._take(self.s.recv(65536))
                    continue
                if conn is None:
                    conn, _ = self.s.accept()
                    conn.settimeout(0.5)
                chunk = conn.recv(65536)
                if not chunk:
                    self.eof = True
                    return
                buf += chunk
                while len(buf) >= 2 and len(buf) >= 2 + struct.unpack(">H", buf[:2])[0]:
                    n = struct.unpack(">H", buf[:2])[0]
                    self._take(buf[2:2 + n])
                    buf = buf[2 + n:]
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self.done.set()
        self.thread.join(timeout=5)
        self.s.close()


def probe_ps(folder, payload):
    path = os.path.join(folder, f"relay_{time.monotonic_ns()}.ps")
    with open(path, "wb") as f:
        f.write(payload)
    try:
        r = subprocess.run(["ffprobe", "-v", "error", "-f", "mpeg", "-show_entries", "stream=codec_name,width",
                            "-of", "csv=p=0", path], capture_output=True, text=True, timeout=60)
        return r.stdout
    finally:
        os.remove(path)


def sip_text(method, uri, from_user, call_id, to="", cseq=9, body=""):
    return (f"{method} {uri} SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bK{time.monotonic_ns()}\r\n"
            f"From: <sip:{from_user}@{SUP_DOMAIN}>;tag=spoof\r\nTo: {to or '<' + uri + '>'}\r\nCall-ID: {call_id}\r\n"
            f"CSeq: {cseq} {method}\r\nMax-Forwards: 70\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode()


def answers_to(sock):
    """The status lines that came back on a socket (read without waiting)."""
    sock.setblocking(False)
    out = []
    while True:
        try:
            data = sock.recv(65536)
        except (BlockingIOError, OSError):
            return out
        out.append(data.split(b"\r\n", 1)[0].decode("latin-1"))


def calls(got):
    return {re.search(r"^Call-ID: *(\S+)", t, re.M).group(1) for _, t in got}


def invites_at(cam):
    return cam.text().count("INVITE sip:")


def rtp_range():
    base = free_ports(60)
    return base, base + 59


def record_answer(text):
    """The camera answers a RecordInfo query with a record list of the queried channel."""
    branch = '<recv request="MESSAGE">\n    <action>\n'
    assert branch in text
    text = text.replace(branch, branch + '      <ereg regexp="&lt;CmdType&gt;RecordInfo&lt;/CmdType&gt;" search_in="body" '
                        'assign_to="q_RecordInfo"/>\n      <ereg regexp="&lt;DeviceID&gt;([0-9]+)&lt;/DeviceID&gt;" '
                        'search_in="body" assign_to="didall,did"/>\n')
    text = text.replace('<Reference variables="', '<Reference variables="didall,q_RecordInfo,')
    text = text.replace('<nop next="DeviceInfo" test="q_DeviceInfo"/>',
                        '<nop next="RecordInfo" test="q_RecordInfo"/>\n  <nop next="DeviceInfo" test="q_DeviceInfo"/>')
    reply = '  <label id="RecordInfo"/>\n' + MESSAGE + """<Response>
<CmdType>RecordInfo</CmdType>
<SN>[$sn]</SN>
<DeviceID>[$did]</DeviceID>
<Name>Door</Name>
<SumNum>0</SumNum>
<RecordList Num="0">
</RecordList>
</Response>
    ]]>
  </send>
  <recv response="200"/>
  <nop next="end"/>
"""
    return text.replace('  <label id="DeviceInfo"/>', reply + '  <label id="DeviceInfo"/>')


class World:
    def __init__(self, plat, folder):
        self.plat, self.folder = plat, folder
        self.procs, self.cams, self.superiors = [], {}, {}

    def camera(self, device, channels, port=0, answers=None):
        cam = GbCamera(self.folder, self.plat.sip_port, device, CAM_PASSWORD,
                       [(c, f"cam-{c[-2:]}", device, 0) for c in channels], port=port or free_sip_port(),
                       answers=answers)
        self.procs.append(cam)
        self.cams[device] = cam
        return cam

    def superior(self, name, **kw):
        s = Superior(self.folder, **kw)
        self.procs.append(s)
        self.superiors[name] = s
        return s

    def platform(self, server_id):
        r = self.plat.call("GET", "/cascades")
        assert r.code == 200, r
        return {p["server_id"]: p for p in r.json["items"]}.get(server_id)


def platform_body(server_id, superior, transport="UDP", **changes):
    body = {"password": SECRET, "server_id": server_id, "name": "上级平台", "server_domain": SUP_DOMAIN,
            "server_ip": "127.0.0.1", "server_port": str(superior.port), "heartbeat": HEARTBEAT, "register": 3600,
            "transport": transport, "enabled": True, "enabled_record": True, "enabled_ptz": True,
            "directory_size": 2}
    body.update(changes)
    return body


def ok(r):
    assert r.code == 200, r
    return r.json


@pytest.fixture(scope="module")
def world():
    if not OMBRINO_BIN or not os.path.exists(OMBRINO_BIN):
        pytest.fail("OMBRINO_BIN must name the built ombrino executable")
    root = tempfile.mkdtemp(prefix="ombrino-e2e-")
    o = Ombrino(root)
    plat = Platform(o)
    plat.sip_port, plat.cascade_port = free_sip_port(), free_sip_port()
    w = World(plat, os.path.join(root, "peers"))
    os.makedirs(w.folder)
    try:
        start, end = rtp_range()
        # Unwatched device streams end after the shortest idle limit.
        plat.start(conf={"Sip": {"Password": q(CAM_PASSWORD), "PortStart": str(start), "PortEnd": str(end),
                                 "CascadePort": q(str(plat.cascade_port)), "MaxKeepaliveDuration": q("30s")}})
        plat.o.wait_port(plat.sip_port)
        media(w.folder, 240)  # the cameras' recording, ready before any INVITE
        w.camera(DEV1, CH1, answers=record_answer)
        w.camera(DEV2, CH2, answers=with_alarms(CH2[0], 3))
        for dev, chans in ((DEV1, CH1), (DEV2, CH2)):
            wait_until(lambda: len(plat.channels(device_id=dev)["items"]) == len(chans), 60, f"the channels of {dev}")
        # Superiors that refuse, started first: their retries take the longest.
        for i, refusal in enumerate(REFUSALS):
            s = w.superior(refusal, refusal=refusal)
            ok(plat.call("POST", "/cascades", platform_body(f"4401000000200000009{i}", s, register=10)))
        yield w
    finally:
        stop_all(plat, w.procs)
        o.close()
        if not os.environ.get("OMBRINO_E2E_KEEP"):
            shutil.rmtree(root, ignore_errors=True)


def share(plat, server_id, channel_ids):
    ok(plat.call("POST", f"/cascades/{server_id}/channels", {"channel_ids": channel_ids}))


def app_channel(device, bid):
    return f"{device}_{bid}"


def registered(w, name, server_id):
    s = w.superiors[name]
    wait_until(lambda: s.sent("SIP/2.0 200 OK") and s.got("REGISTER", ["Authorization: Digest"]) and
               (w.platform(server_id) or {}).get("status") == "OK", 60, f"{server_id} registered")


def local_shown(w, server_id, register):
    """The list shows the local address and port that the registration went out with (none
    were set: the port came from the range)."""
    port = re.search(rf"^From: <sip:{OUR_ID}@127\.0\.0\.1:(\d+)>", register, re.M).group(1)
    shown = w.platform(server_id)
    assert (shown["local_ip"], shown["local_port"]) == ("127.0.0.1", port), (shown, register)


def test_registration_keepalive_and_catalog_over_udp(world):
    w, plat = world, world.plat
    a = w.superior("A", transport="u1")
    added = ok(plat.call("POST", "/cascades", platform_body(SUP_A, a)))
    assert added["password"] == "******", added
    registered(w, "A", SUP_A)
    # Our digest answer passed the superior's check: it never said 403.
    assert not a.sent("SIP/2.0 403"), a.sent("SIP/2.0 403")
    first = a.got("REGISTER")[0][1]
    assert "Authorization" not in first and re.search(r"^Expires: 3600\s*$", first, re.M), first
    assert f"From: <sip:{OUR_ID}@127.0.0.1:" in first and f"To: <sip:{SUP_A}@{SUP_DOMAIN}>" in first, first
    local_shown(w, SUP_A, first)

    # Keep-alives at the interval, never closer together.
    wait_until(lambda: len(a.got("MESSAGE", ["<CmdType>Keepalive</CmdType>"])) >= 3, 60, "three keep-alives")
    stamps = [t for t, _ in a.got("MESSAGE", ["<CmdType>Keepalive</CmdType>"])]
    assert all(b - a_ >= HEARTBEAT - 1 for a_, b in zip(stamps, stamps[1:])), stamps
    keep = a.got("MESSAGE", ["<CmdType>Keepalive</CmdType>"])[0][1]
    assert f"<DeviceID>{OUR_ID}</DeviceID>" in keep and 'encoding="GB2312"' in keep, keep

    # Five channels shared, one of them under a custom id; a push goes out in slices of two.
    chans = [app_channel(DEV1, c) for c in CH1] + [app_channel(DEV2, c) for c in CH2]
    share(plat, SUP_A, chans)
    r = ok(plat.call("PUT", f"/cascades/{SUP_A}/customid", {"channel_id": chans[0], "custom_id": CUSTOM}))
    assert r["is_repeat"] is False, r
    want = sorted([CUSTOM] + CH1[1:] + CH2)
    ok(plat.call("POST", f"/cascades/{SUP_A}/push"))
    pushed = wait_until(lambda: (n := a.got("NOTIFY", ["<CmdType>Catalog</CmdType>"])) and len(n) >= 3 and n, 30,
                        "the pushed catalog")
    got = slices([t for _, t in pushed])
    assert [(s, n, len(ids)) for s, n, ids in got] == [(5, 2, 2), (5, 2, 2), (5, 1, 1)], got
    assert sorted(i for _, _, ids in got for i in ids) == want, got

    # The superior's catalog query: answered 200, the catalog follows in MESSAGEs with its SN.
    request(plat, w.folder, SUP_A, "MESSAGE", query("Catalog", 4711), 200)
    answered = wait_until(lambda: (m := a.got("MESSAGE", ["<SN>4711</SN>", "<CmdType>Catalog</CmdType>"])) and
                          len(m) >= 3 and m, 30, "the catalog answer")
    got = slices([t for _, t in answered])
    assert [(s, n) for s, n, _ in got] == [(5, 2), (5, 2), (5, 1)], got
    assert sorted(i for _, _, ids in got for i in ids) == want and "<Response>" in answered[0][1], got

    # DeviceInfo is answered by us, once.
    request(plat, w.folder, SUP_A, "MESSAGE", query("DeviceInfo", 4712), 200)
    info = wait_until(lambda: a.got("MESSAGE", ["<CmdType>DeviceInfo</CmdType>", "<SN>4712</SN>"]), 30,
                      "the DeviceInfo answer")
    assert f"<DeviceID>{OUR_ID}</DeviceID>" in info[0][1] and "<Result>OK</Result>" in info[0][1], info

    # RecordInfo goes to the device under its own channel id; its answer comes back under the
    # custom id. The superior's request gets one final answer.
    request(plat, w.folder, SUP_A, "MESSAGE",
            query("RecordInfo", 4713, CUSTOM, "<StartTime>2026-01-01T00:00:00</StartTime>\n"
                  "<EndTime>2026-01-01T01:00:00</EndTime>\n<Type>all</Type>\n"), 200)
    cam = w.cams[DEV1]
    wait_until(lambda: re.search(rf"<CmdType>RecordInfo</CmdType>\s*<SN>4713</SN>\s*<DeviceID>{CH1[0]}</DeviceID>",
                                 cam.text()), 30, "the query at the camera")
    back = wait_until(lambda: a.got("MESSAGE", ["<CmdType>RecordInfo</CmdType>", "<SN>4713</SN>"]), 30,
                      "the camera's answer at the superior")
    assert f"<DeviceID>{CUSTOM}</DeviceID>" in back[0][1] and CH1[0] not in back[0][1], back

    # A directory size below 1 is refused, on adding and on editing.
    for method, path, sid in (("POST", "/cascades", SUP_B), ("PUT", f"/cascades/{SUP_A}", SUP_A)):
        for size in (0, -1):
            r = plat.call(method, path, platform_body(sid, a, directory_size=size))
            assert r.code == 400 and r.json["msg"] == "目录大小不能小于 1", (method, size, r)
    assert w.platform(SUP_B) is None and w.platform(SUP_A)["directory_size"] == 2

    # DeviceInfo and the relayed RecordInfo reached the superior once each.
    assert len(a.got("MESSAGE", ["<CmdType>DeviceInfo</CmdType>", "<SN>4712</SN>"])) == 1
    assert len(a.got("MESSAGE", ["<CmdType>RecordInfo</CmdType>", "<SN>4713</SN>"])) == 1


def invite(w, custom, capture, proto, offer_ip="127.0.0.1", superior=SUP_A):
    """The superior's live INVITE by sipp, which then waits for go() before its BYE."""
    home = tempfile.mkdtemp(prefix="inv_", dir=w.folder)
    path = os.path.join(home, "invite.xml")
    setup = "a=setup:passive" if "TCP" in proto else "a=connection:new"
    with open(path, "w", encoding="utf-8") as f:
        f.write(fill("invite.xml", {"@CUSTOM@": custom, "@OURDOMAIN@": OUR_DOMAIN, "@SUPERIOR@": superior,
                                    "@DOMAIN@": SUP_DOMAIN, "@OFFERIP@": offer_ip, "@RTPPORT@": str(capture.port),
                                    "@PROTO@": proto, "@SETUP@": setup}))
    call_id = f"inv-{time.monotonic_ns()}"
    log = os.path.join(home, "msg.log")
    p = subprocess.Popen(["/usr/bin/sipp", "-sf", path, "-i", "127.0.0.1", "-t", "u1", "-m", "1",
                          "-cid_str", call_id + "-%u", "-timeout", "120s", "-timeout_error", "-trace_msg",
                          "-message_file", log, f"127.0.0.1:{w.plat.cascade_port}"],
                         cwd=home, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    w.procs.append(type("P", (), {"stop": lambda self: p.poll() is None and (p.kill(), p.wait())})())

    def go():
        # sipp's own port, as its INVITE's Via names it
        port = int(re.search(r"^Via: SIP/2.0/UDP 127.0.0.1:(\d+)", messages(log)[0][2], re.M).group(1))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(sip_text("OPTIONS", f"sip:{superior}@127.0.0.1:{port}", "go", call_id + "-1"), ("127.0.0.1", port))
        s.close()
    return p, call_id + "-1", log, go


@pytest.mark.parametrize("proto", ["RTP/AVP", "TCP/RTP/AVP"])
def test_live_invite_relays_ps_to_the_superiors_host_until_its_bye(world, proto):
    w, plat = world, world.plat
    tcp = "TCP" in proto
    cam = w.cams[DEV1]
    capture = Capture(tcp)
    # The offer names another host: RTP still goes to the superior's own, never there.
    trap = Capture(tcp, host="127.0.0.3", port=capture.port)
    sender = None
    try:
        seen = invites_at(cam)
        p, call_id, log, go = invite(w, CUSTOM, capture, proto, offer_ip="127.0.0.3")
        wait_until(lambda: invites_at(cam) > seen, 60, "the INVITE at the camera")
        offer = wait_until(cam.invite, 10, "the camera's offer")
        sender = RtpPsSender(w.folder, offer, seconds=240).start()
        wait_until(lambda: len(capture.payload) > 400_000, 90, "the relayed PS at the superior")
        flowing = time.monotonic()
        byes = cam.text().count("BYE sip:")
        wait_until(lambda: any(way == "sent" and t.startswith("INFO ") for _, way, t in messages(log)), 30, "the INFO")

        # A BYE, INFO or ACK of this dialog from another host, or from another superior, is refused.
        spoof_other_host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        spoof_other_host.bind(("127.0.0.2", 0))
        spoof_other_sup = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        spoof_other_sup.bind(("127.0.0.1", 0))
        uri = f"sip:{CUSTOM}@{OUR_DOMAIN}"
        for method in ("INFO", "ACK", "BYE"):
            body = "PLAY MANSRTSP/1.0\r\nCSeq: 5\r\nScale: 8.0\r\n" if method == "INFO" else ""
            spoof_other_host.sendto(sip_text(method, uri, SUP_A, call_id, body=body), ("127.0.0.1", plat.cascade_port))
            spoof_other_sup.sendto(sip_text(method, uri, "44010000002000000093", call_id, body=body),
                                   ("127.0.0.1", plat.cascade_port))
        before = capture.packets
        wait_until(lambda: capture.packets > before + 200, 30, "the relay still running after the strangers' BYE")
        assert "Scale: 8.0" not in cam.text()

        if not tcp:
            # Nobody but the superior watches: the relay keeps the device stream going past the
            # idle limit (30 s) and a keep-alive pass.
            time.sleep(max(0.0, 45 - (time.monotonic() - flowing)))
            before = capture.packets
            wait_until(lambda: capture.packets > before + 200, 30, "the relay running past the idle limit")
            assert cam.text().count("BYE sip:") == byes, "the device stream was stopped under the relay"

        go()
        assert p.wait(timeout=60) == 0, [m[2][:400] for m in messages(log)]
        assert answers_to(spoof_other_host) == [] and answers_to(spoof_other_sup) == []
        spoof_other_host.close()
        spoof_other_sup.close()

        # The 200 names us; the INFO reached the camera as RTSP.
        ok200 = [t for _, way, t in messages(log) if way == "received" and t.startswith("SIP/2.0 200") and
                 re.search(r"^CSeq: *1 INVITE", t, re.M)]
        assert ok200 and "Content-Type: APPLICATION/SDP" in ok200[0], ok200
        wait_until(lambda: re.search(r"INFO sip:[\s\S]*PLAY RTSP/1\.0[\s\S]*Scale: 2\.0", cam.text()), 30,
                   "the INFO at the camera")

        # What came is PS that ffprobe reads as the camera's video and audio.
        streams = probe_ps(w.folder, bytes(capture.payload))
        assert "h264,320" in streams and "aac" in streams, streams
        assert trap.packets == 0 and not trap.payload

        # The BYE ended the relay.
        if tcp:
            wait_until(lambda: capture.eof, 30, "the relay's TCP connection closed")
        else:
            def quiet():
                n = capture.packets
                time.sleep(2)
                return capture.packets == n
            wait_until(quiet, 30, "the relay stopped")
        if not tcp:
            # With the relay gone nobody watches: the device stream ends.
            wait_until(lambda: cam.text().count("BYE sip:") > byes, 90, "the camera's BYE once nobody watches")
    finally:
        if sender:
            sender.close()
        capture.close()
        trap.close()
    plat.stop_play(app_channel(DEV1, CH1[0]))


def invite_answer(plat, superior, custom):
    """The final answer to a superior's live INVITE for custom, sent from its own host."""
    sdp = ("v=0\r\no=x 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=video 40000 RTP/AVP 96\r\na=rtpmap:96 PS/90000\r\n")
    msg = sip_text("INVITE", f"sip:{custom}@{OUR_DOMAIN}", superior, f"inv-{superior}-{custom}", body=sdp)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(15)
    try:
        s.sendto(msg.replace(b"Content-Length", b"Content-Type: APPLICATION/SDP\r\nContent-Length"),
                 ("127.0.0.1", plat.cascade_port))
        while True:
            line = s.recv(65536).split(b"\r\n", 1)[0].decode()
            if not line.startswith("SIP/2.0 1"):
                return line
    finally:
        s.close()


def test_invite_for_a_channel_not_shared_is_refused(world):
    # CH1[0] is known to A only under its custom id; 99 is no channel at all.
    for custom in (CH1[0], "34020000001310000099"):
        assert invite_answer(world.plat, SUP_A, custom) == "SIP/2.0 400 Cascade Channel Not Exits", custom


def test_alarms_of_shared_channels_reach_the_subscribed_superior(world):
    w, plat = world, world.plat
    a = w.superiors["A"]
    sub = query("Alarm", 4714, OUR_ID)
    request(plat, w.folder, SUP_A, "SUBSCRIBE", sub, 200, header="Expires: 3600")
    ok(plat.call("PUT", "/devices/subscribes", {"device_ids": [DEV2], "alarm": True}))
    alarms = wait_until(lambda: (n := a.got("NOTIFY", ["<CmdType>Alarm</CmdType>"])) and len(n) >= 3 and n, 60,
                        "the camera's alarms at the superior")
    body = alarms[0][1]
    for want in (f"<DeviceID>{CH2[0]}</DeviceID>", "<AlarmDescription>motion at the gate</AlarmDescription>",
                 "<AlarmType>2</AlarmType>", "<EventType>1</EventType>", 'encoding="GB2312"'):
        assert want in body, (want, body)


def test_two_superiors_each_with_its_own_shares_over_tcp(world):
    w, plat = world, world.plat
    b = w.superior("B", transport="t1")
    ok(plat.call("POST", "/cascades", platform_body(SUP_B, b, transport="TCP", directory_size=10)))
    registered(w, "B", SUP_B)
    assert not b.sent("SIP/2.0 403")
    assert "SIP/2.0/TCP" in b.got("REGISTER")[0][1]
    local_shown(w, SUP_B, b.got("REGISTER")[0][1])
    share(plat, SUP_B, [app_channel(DEV2, CH2[1])])
    request(plat, w.folder, SUP_B, "MESSAGE", query("Catalog", 5711), 200)
    got = wait_until(lambda: b.got("MESSAGE", ["<SN>5711</SN>"]), 30, "B's catalog")
    assert slices([t for _, t in got]) == [(1, 1, [CH2[1]])], got
    wait_until(lambda: len(b.got("MESSAGE", ["<CmdType>Keepalive</CmdType>"])) >= 2, 60, "B's keep-alives over TCP")
    # A still has its five, and a catalog query of A's is not answered to B.
    request(plat, w.folder, SUP_A, "MESSAGE", query("Catalog", 4715), 200)
    got = wait_until(lambda: (m := w.superiors["A"].got("MESSAGE", ["<SN>4715</SN>"])) and len(m) >= 3 and m, 30,
                     "A's catalog")
    assert [s for s, _, _ in slices([t for _, t in got])] == [5, 5, 5]
    assert not b.got("MESSAGE", ["<SN>4715</SN>"])
    # B may not play A's channel.
    assert invite_answer(plat, SUP_B, CUSTOM) == "SIP/2.0 400 Cascade Channel Not Exits"


def test_only_gb28181_channels_are_shared_with_a_superior(world):
    """A pushed or pulled channel has no place in a superior's catalog: sharing it is refused with
    the reason, alone or in a list, and the catalog holds what was shared of the GB28181 ones."""
    w, plat = world, world.plat
    sup_c = "44010000002000000003"
    c = w.superior("C", transport="u1")
    ok(plat.call("POST", "/cascades", platform_body(sup_c, c)))
    registered(w, "C", sup_c)
    r = plat.add_device(name="推流编码器", protocol="PUSH", network="LAN")
    assert r.code == 200, r
    pushed = r.json["device"]["id"] + "_01"
    pulled = plat.add_pull(f"rtsp://127.0.0.1:{free_port()}/x", name="拉流相机") + "_01"
    gb = app_channel(DEV1, CH1[2])
    for ids in ([pushed], [pulled], [gb, pushed]):
        r = plat.call("POST", f"/cascades/{sup_c}/channels", {"channel_ids": ids})
        assert r.code == 400 and r.json["msg"] == "只有国标（GB28181）通道可以共享给上级平台", (ids, r)
        refused = [i for i in ids if i != gb]
        assert [d for d in r.json["details"] if any(i in d for i in refused)] == r.json["details"] and \
            len(r.json["details"]) == len(refused), r
    assert plat.rows("SELECT count(*) FROM cascade_with_channels WHERE cascade_id = ?", sup_c) == [(0,)]

    def pushed_catalog():
        before = len(c.got("NOTIFY", ["<CmdType>Catalog</CmdType>"]))
        ok(plat.call("POST", f"/cascades/{sup_c}/push"))
        got = wait_until(lambda: (n := c.got("NOTIFY", ["<CmdType>Catalog</CmdType>"])) and len(n) > before and n, 30,
                         "the pushed catalog")
        return slices([t for _, t in got[before:]])
    assert pushed_catalog() == [(0, 0, [])]
    share(plat, sup_c, [gb])
    assert pushed_catalog() == [(1, 1, [CH1[2]])]
    ok(plat.call("DELETE", f"/cascades/{sup_c}"))


def test_refusing_superiors_stay_unregistered_with_the_reason_and_are_retried(world):
    w = world
    for i, (refusal, (_, status)) in enumerate(REFUSALS.items()):
        sid, s = f"4401000000200000009{i}", w.superiors[refusal]
        # a second attempt is a new call, not a retransmission of the first
        wait_until(lambda: len(calls(s.got("REGISTER"))) >= 2, 90, f"a second REGISTER at the {refusal} superior")
        wait_until(lambda: w.platform(sid)["status"] == status, 30, f"the {refusal} superior's status")
        assert not s.got("MESSAGE"), s.got("MESSAGE")  # never registered: no keep-alive
        assert not s.got("REGISTER", ["Authorization"])


def test_an_edit_stops_the_old_registration_before_the_new_and_a_deletion_unregisters(world):
    w, plat = world, world.plat
    old = w.superiors["A"]
    new = w.superior("A2", transport="u1")
    # An edit sends every field as the list shows it: the password masked, which keeps the stored one.
    shown = w.platform(SUP_A)
    ok(plat.call("PUT", f"/cascades/{SUP_A}", platform_body(SUP_A, new, password=shown["password"],
                                                           username=shown["username"])))
    registered(w, "A2", SUP_A)
    wait_until(lambda: new.got("MESSAGE", ["<CmdType>Keepalive</CmdType>"]), 30, "a keep-alive at the new superior")
    first_new = new.got("REGISTER")[0][0]
    assert all(t < first_new for t, _ in old.got()), ([t for t, _ in old.got()][-3:], first_new)
    assert not new.sent("SIP/2.0 403")

    ok(plat.call("DELETE", f"/cascades/{SUP_A}"))
    wait_until(lambda: new.got("REGISTER", ["Authorization", "Expires: 0"]), 30, "the unregistration")
    assert w.platform(SUP_A) is None
    assert plat.rows("SELECT count(*) FROM cascade_with_channels WHERE cascade_id = ?", SUP_A) == [(0,)]


def test_a_restart_restores_registrations_and_shares(world):
    w, plat = world, world.plat
    b = w.superiors["B"]
    plat.o.stop()
    assert SECRET not in plat.shown_text()  # the first run's output, which the restart replaces
    since = time.time()
    plat.restart()
    plat.o.wait_port(plat.sip_port)
    for dev, chans in ((DEV1, CH1), (DEV2, CH2)):
        w.cams[dev].stop()
        w.camera(dev, chans, port=w.cams[dev].port)
    wait_until(lambda: [t for t, _ in b.got("REGISTER", ["Authorization"]) if t > since] and
               (w.platform(SUP_B) or {}).get("status") == "OK", 60, "B registered again")
    wait_until(lambda: plat.device_status(DEV2) is True, 60, "the camera back")

    def catalog():
        request(plat, w.folder, SUP_B, "MESSAGE", query("Catalog", sn := int(time.time() * 1000) % 900000 + 1), 200)
        got = wait_until(lambda: b.got("MESSAGE", [f"<SN>{sn}</SN>"]), 30, "B's catalog")
        return slices([t for _, t in got])
    wait_until(lambda: catalog() == [(1, 1, [CH2[1]])], 60, "B's share after the restart")

    # The superiors' password shows nowhere: replies, logs, output, device logs.
    plat.o.stop()
    assert SECRET not in plat.shown_text()
    assert SECRET not in repr(plat.rows("SELECT * FROM logs"))
