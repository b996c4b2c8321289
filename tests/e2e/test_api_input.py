"""What the HTTP API does with input it must not trust: an oversize body is refused with the
error envelope and stores nothing; a chunked PUT binds its body like one with a length; filters
are values, never SQL; every refusal answers the envelope (reason, msg) without a stack or SQL
text; passwords, of a device or inside a pull address, come back in no reply and no log. And
the root sends browsers to the interface."""
import http.client
import json
import os
import sqlite3
import subprocess

from devices_support import camera_world as world  # noqa: F401  (fixture)
from devices_support import Reply, wait_until

DEVICE_PW = "Dev1ce-pw-x7q"
URL_USER, URL_PW = "camop", "Url-pw-93kz"
# Texts an error must never carry: a stack, a source position, SQL or the database's words.
LEAKS = ["stack", ".cc:", "#0 ", "terminate", "SELECT ", "INSERT ", "UPDATE ", "DELETE FROM", "sqlite",
         "SQLITE", "syntax error", "no such", "constraint"]


def envelope_faults(r):
    """What is wrong with an error reply: not a 4xx, not the envelope, or leaking internals."""
    out = []
    if not 400 <= r.code < 500:
        out.append(f"status {r.code}")
    if not isinstance(r.json, dict) or not r.json.get("reason") or not r.json.get("msg"):
        out.append("no reason and msg")
    out += [f"leaks {w!r}" for w in LEAKS if w in r.text]
    return out


def test_oversize_bodies_are_refused_with_the_envelope_and_store_nothing(world, tmp_path):
    plat, _ = world
    before = plat.devices()["total"]
    big = tmp_path / "big.json"
    with open(big, "w") as f:
        f.write('{"name": "' + "x" * (64 << 20) + '", "protocol": "PUSH"}')
    faults = {}
    # (method, path, sent chunked): with a declared length and without one.
    for method, path, chunked in [("POST", "/devices", False), ("POST", "/devices", True),
                                  ("PUT", "/devices/none", False), ("PUT", "/devices/none", True),
                                  ("DELETE", "/devices", False), ("POST", "/channels/x_01/play", False),
                                  ("POST", "/login", False), ("POST", "/login", True)]:
        extra = ["-H", "Transfer-Encoding: chunked"] if chunked else []
        r = subprocess.run(["curl", "-sS", "--max-time", "60", "-X", method, "-H", "Content-Type: application/json",
                            "-H", "Authorization: Bearer " + plat.token, *extra, "--data-binary", f"@{big}",
                            "-w", "\n%{http_code}", f"http://127.0.0.1:{plat.app_port}{path}"],
                           capture_output=True, timeout=120)
        text, _, code = r.stdout.decode("utf-8", "replace").rpartition("\n")
        reply = Reply(int(code or 0), text)
        if envelope_faults(reply):
            faults[(method, path, chunked)] = (envelope_faults(reply), reply.code, text[:300], r.stderr[-300:])
    assert not faults, faults
    assert plat.o.proc.poll() is None
    assert plat.devices()["total"] == before


def chunked_put(plat, path, body):
    c = http.client.HTTPConnection("127.0.0.1", plat.app_port, timeout=30)
    data = json.dumps(body).encode()
    c.request("PUT", path, body=iter([data[:7], data[7:]]), encode_chunked=True,
              headers={"Content-Type": "application/json", "Authorization": "Bearer " + plat.token})
    r = c.getresponse()
    out = r.status, json.loads(r.read() or b"null")
    c.close()
    return out


def test_a_chunked_put_binds_its_body(world):
    plat, cam = world
    url = f"rtsp://127.0.0.1:{cam}/open"
    r = plat.add_device(name="before", remark="kept", protocol="PULL", network="LAN", url=url)
    assert r.code == 200, r
    did = r.json["device"]["id"]
    code, body = chunked_put(plat, f"/devices/{did}", {"name": "after", "remark": "kept", "url": url,
                                                       "network": "LAN"})
    assert code == 200, body
    dev = plat.devices(id=did)["items"][0]
    assert (dev["name"], dev["remark"], dev["url"], dev["network"]) == ("after", "kept", url, "LAN"), dev


def test_the_protocol_is_read_in_any_letter_case(world):
    plat, cam = world
    # (protocol as sent, id prefix, answers a push address)
    cases = [("push", "R", True), ("Push", "R", True), ("pull", "P", False), ("Pull", "P", False)]
    faults = []
    for protocol, prefix, pushes in cases:
        r = plat.add_device(name=f"case {protocol}", protocol=protocol, network="LAN",
                            url=f"rtsp://127.0.0.1:{cam}/open")
        if r.code != 200:
            faults.append((protocol, r))
            continue
        dev = r.json["device"]
        chans = plat.channels(device_id=dev["id"])["items"]
        if (not dev["id"].startswith(prefix) or dev["protocol"] != protocol.upper()
                or bool(r.json["rtmp_addr"]) != pushes or [c["id"] for c in chans] != [dev["id"] + "_01"]):
            faults.append((protocol, r, chans))
    assert not faults, faults


def test_refusals_answer_the_envelope_with_their_reason(world):
    plat, cam = world
    known = plat.add_pull(f"rtsp://127.0.0.1:{cam}/open", name="known")
    # (method, path, body (bytes sent as they are), expected msg or None for any)
    cases = [
        ("POST", "/devices", b"{", "请求参数有误"),
        ("POST", "/devices", b'{"name": 5}', "请求参数有误"),
        ("POST", "/devices", {"name": "x", "protocol": "FTP"}, "不支持的设备类型"),
        ("POST", "/devices", {"name": "x", "protocol": "GB28181", "code": "34020000abc"}, "国标编码格式错误"),
        ("PUT", "/devices/none-such", {"name": "x"}, "设备不存在"),
        ("DELETE", "/devices", {"ids": []}, "请求参数不能为空"),
        ("DELETE", "/channels/none_01/play", None, "通道不存在"),
        ("POST", "/channels/none_01/play", {}, None),
        ("POST", f"/channels/{known}_01/play", b'{"active_second": "soon"}', "请求参数有误"),
        ("GET", "/devices?page=first", None, "请求参数有误"),
        ("GET", "/channels?size=1%27%20OR%201=1", None, "请求参数有误"),
    ]
    faults = []
    for method, path, body, msg in cases:
        r = plat.call(method, path, body)
        wrong = envelope_faults(r)
        if msg is not None and r.json and r.json.get("msg") != msg:
            wrong.append(f"msg {r.json.get('msg')!r}")
        if wrong:
            faults.append((method, path, wrong, r))
    assert not faults, faults
    # Filters are values: a quote in a name matches names with a quote, nothing else.
    for name in ("' OR '1'='1", "known' --", "known\\"):
        got = plat.devices(name=name)
        assert got["total"] == 0, (name, got)
    assert plat.devices(name="know")["total"] == 1
    assert plat.devices()["total"] == 1


def test_passwords_come_back_in_no_reply_and_no_log(world):
    plat, cam = world
    pull = plat.add_device(name="with url credentials", protocol="PULL", network="LAN", username="camop",
                           password=DEVICE_PW, url=f"rtsp://{URL_USER}:{URL_PW}@127.0.0.1:{cam}/open")
    push = plat.add_device(name="with a password", protocol="PUSH", network="LAN", username="pusher",
                           password=DEVICE_PW)
    assert pull.code == 200 and push.code == 200, (pull, push)
    did = pull.json["device"]["id"]
    wait_until(lambda: plat.devices(id=did)["items"][0]["status"] is True, 60, "the pull device online")
    edited = plat.edit_device(did, name="edited", username="camop", password=DEVICE_PW, network="LAN",
                              url=f"rtsp://{URL_USER}:{URL_PW}@127.0.0.1:{cam}/open")
    assert edited.code == 200, edited
    plat.devices(size=100)
    plat.channels(size=100)
    plat.channels(device_id=did)
    played = plat.play(did + "_01")
    assert played.code == 200, played
    shown = plat.shown_text()
    assert DEVICE_PW not in shown and URL_PW not in shown
    # The replies still say which account the address uses.
    listed = plat.devices(id=did)["items"][0]
    assert listed["url"].startswith(f"rtsp://{URL_USER}:"), listed


def test_the_root_sends_browsers_to_the_interface(world):
    plat, _ = world
    base = f"http://127.0.0.1:{plat.app_port}"
    c = http.client.HTTPConnection("127.0.0.1", plat.app_port, timeout=10)
    c.request("GET", "/")
    r = c.getresponse()
    r.read()
    assert (r.status, r.getheader("Location")) == (308, "/cloud"), (r.status, r.getheaders())
    c.close()
    r = subprocess.run(["curl", "-sS", "-L", "--max-time", "10", "-w", "\n%{http_code} %{content_type}", base + "/"],
                       capture_output=True, text=True, timeout=20)
    page, _, tail = r.stdout.rpartition("\n")
    assert tail.startswith("200 text/html"), (tail, page[:300])
    assert "<html" in page.lower(), page[:300]
    missing = plat.call("GET", "/cloud/no-such-file.js")
    assert missing.code == 404, missing


def test_pull_addresses_the_relay_cannot_pull_are_refused_at_creation_and_edit(world):
    plat, cam = world
    supported = " (支持 rtsp、rtmp、srt，以及 http(s) 的 .flv 或 .m3u8 地址)"
    # (address, the refusal's msg or None when accepted)
    cases = [
        (f"rtsp://127.0.0.1:{cam}/open", None),
        ("rtmp://127.0.0.1:1/live/a", None),
        ("http://127.0.0.1:1/live/a.flv", None),
        ("https://127.0.0.1:1/hls/a.m3u8", None),
        ("srt://127.0.0.1:1?streamid=a", None),
        ("rtsps://127.0.0.1:1/live", "不支持的拉流协议: rtsps" + supported),
        ("RTMPS://127.0.0.1:1/live/a", "不支持的拉流协议: rtmps" + supported),
    ]
    edited = plat.add_pull(f"rtsp://127.0.0.1:{cam}/open", name="edited")
    faults = []
    for url, refused in cases:
        made = plat.add_device(name="cam", protocol="PULL", network="LAN", url=url)
        edit = plat.edit_device(edited, url=url)
        stored = plat.rows("SELECT url FROM devices WHERE id = ?", edited)[0][0]
        for what, r in (("create", made), ("edit", edit)):
            if refused is None and r.code != 200:
                faults.append((what, url, r))
            if refused is not None and (envelope_faults(r) or r.json.get("msg") != refused):
                faults.append((what, url, r))
        if (stored == url) != (refused is None):
            faults.append(("stored", url, stored))
    assert not faults, faults
    assert plat.rows("SELECT count(*) FROM devices WHERE url LIKE 'rtsps%' OR url LIKE 'rtmps%' COLLATE NOCASE")[0][0] == 0
    # One stored before the check keeps its address through an edit that leaves it.
    db = sqlite3.connect(os.path.join(plat.o.configs, "data.db"), timeout=30)
    db.execute("UPDATE devices SET url = 'rtsps://127.0.0.1:1/live' WHERE id = ?", (edited,))
    db.commit()
    db.close()
    r = plat.edit_device(edited, name="renamed")
    assert r.code == 200, r
    assert plat.rows("SELECT name, url FROM devices WHERE id = ?", edited) == [("renamed", "rtsps://127.0.0.1:1/live")]
