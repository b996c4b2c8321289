"""A device's details, a superior's share dialog and the help pages, as an operator on another
machine of the LAN meets them with the shipped settings (the server in one network namespace,
the browser and the encoder in another, as in test_viewer_elsewhere): the pushed device's
details show the address its creation gave, with a copy button, and an encoder there pushes to
the address copied and the channel plays; an ordinary operator sees it once granted the channel,
another one not at all. In the share dialog of a superior platform a pushed channel is marked as
not shareable and a group holding it and a GB28181 channel shares and counts only the latter.
The operator's menu has the help entry; every help page renders its heading, and the GB28181 page
shows the server's own settings (never its registration password). Screenshots are kept in the
test's build folder (ui_details_help/)."""
import hashlib
import json
import os
import sqlite3
import subprocess
import tomllib
import urllib.parse

from devices_support import PUSH_ARGS
from test_viewer_elsewhere import (SRV, Viewer, decode, host_of, in_ns, node, online_channel, play,  # noqa: F401
                                   world)

OP, OP_PASSWORD = "op_lisi", "Op-li-pass-4321"
STRANGER, STRANGER_PASSWORD = "op_zhaoliu", "Op-zhao-pass-4321"
GROUP = "南门"
CASCADE = "44010000002000000001"
GB_DEVICE, GB_BID = "34020000001320000051", "34020000001310000051"
TOPICS = ["第一步：登录", "添加国标（GB28181）设备", "添加 ONVIF 摄像机", "添加拉流（RTSP / RTMP）", "添加 RTMP 推流",
          "实时预览", "录像回放", "录像计划", "用户与授权"]


def digest(password):
    return hashlib.sha256(password.encode()).hexdigest()


def ok(reply):
    code, out = reply
    assert code == 200, out
    return out


def signed_in(ns, username, password):
    v = Viewer(ns)
    v.token = ok(v.call("POST", "/login", {"username": username, "password": digest(password)}))["token"]
    return v


def gb_channel(ombrino, v):
    """A GB28181 device added over the API with one channel written as its catalog would store it
    (no camera registers here)."""
    ok(v.call("POST", "/devices", {"name": "国标相机", "protocol": "GB28181", "code": GB_DEVICE}))
    db = sqlite3.connect(os.path.join(ombrino.configs, "data.db"), timeout=30)
    try:
        db.execute("INSERT INTO channels (id, device_id, bid, name, protocol) VALUES (?, ?, ?, ?, 'GB28181')",
                   (f"{GB_DEVICE}_{GB_BID}", GB_DEVICE, GB_BID, "国标通道"))
        db.commit()
    finally:
        db.close()
    return f"{GB_DEVICE}_{GB_BID}"


def test_details_shares_and_help_from_another_machine(world):
    ombrino, v, procs = world
    ns = v.ns
    created = ok(v.call("POST", "/devices", {"name": "推流编码器", "protocol": "PUSH", "network": "LAN"}))
    device, address = created["device"]["id"], created["rtmp_addr"]
    channel = device + "_01"
    for name, password in ((OP, OP_PASSWORD), (STRANGER, STRANGER_PASSWORD)):
        ok(v.call("POST", "/users", {"username": name, "name": name, "enabled": True, "is_admin": False,
                                     "password": digest(password)}))
    ok(v.call("PUT", f"/channels/users/{OP}", {"channel_ids": [channel]}))

    gb = gb_channel(ombrino, v)
    group = ok(v.call("POST", "/groups", {"name": GROUP, "pid": 1}))["id"]
    ok(v.call("POST", f"/groups/{group}", {"channels": [gb, channel]}))
    ok(v.call("POST", "/cascades", {"server_id": CASCADE, "name": "市级平台", "server_domain": "4401000000",
                                    "server_ip": "10.88.0.2", "server_port": "5060", "password": "superior-pw-1",
                                    "heartbeat": 60, "register": 3600, "transport": "UDP", "enabled": True,
                                    "directory_size": 20}))

    shots = os.path.join(os.getcwd(), "ui_details_help")
    os.makedirs(shots, exist_ok=True)
    got = node(ns, "ui_details_help.js", f"http://{SRV}:10000/cloud/", shots,
               json.dumps({"admin": "admin", "adminPassword": v.password, "user": OP, "password": OP_PASSWORD,
                           "push": {"device": device, "channel": channel}, "cascade": CASCADE, "group": GROUP,
                           "topics": TOPICS}))
    assert got["ok"], got.get("why", got)
    v.token = signed_in(ns, "admin", v.password).token  # the browser's sign-out ended the account's sessions
    assert got["consoleErrors"] == [] and got["failedRequests"] == [], (got["consoleErrors"], got["failedRequests"])

    # The details show the creation's address and copy it, on a plain http:// origin too.
    assert got["secure"] is False, got
    assert got["adminShown"] == address and got["adminCopied"] == address, got
    assert host_of(address) == SRV, address
    # An encoder on the operator's machine pushes to the address copied; the channel plays there.
    said = open(os.path.join(ombrino.root, "encoder.txt"), "w+")
    procs.append(subprocess.Popen(in_ns(ns, ["ffmpeg", "-nostdin", "-v", "error", *PUSH_ARGS, got["adminCopied"]]),
                                  stdout=subprocess.DEVNULL, stderr=said))
    try:
        online_channel(v, device)
    except AssertionError:
        said.seek(0)
        raise AssertionError(f"the encoder said: {said.read()[-2000:]}")
    frames, errors = decode(ns, play(v, channel)["http_flv"])
    assert errors == [] and frames >= 100, (frames, errors)

    # The operator granted the channel sees the same; one without a grant sees no device at all.
    assert got["deviceRows"] == 1 and got["userShown"] == address and got["userCopied"] == address, got
    stranger = signed_in(ns, STRANGER, STRANGER_PASSWORD)
    code, listed = stranger.call("GET", "/devices?page=1&size=50")
    assert code == 200 and listed["total"] == 0 and address not in json.dumps(listed), listed
    code, chans = stranger.call("GET", "/channels?" + urllib.parse.urlencode({"device_id": device}))
    assert address not in json.dumps(chans) and not (chans.get("items") if isinstance(chans, dict) else None), chans

    # The share dialog: the pushed channel is not shareable, and says why; the group shares its
    # GB28181 channel only and counts it alone.
    assert got["pushRowState"] == "不可共享" and got["pushRowCheckable"] is False, got
    assert "没有国标编码" in got["whyNote"], got
    assert "已共享 1 个通道" in got["groupNote"] and "1 个非国标通道未共享" in got["groupNote"], got
    rows = {r["channel_id"]: r for r in ok(v.call("GET", f"/cascades/{CASCADE}/channels?page=1&size=50"))["items"]}
    assert rows[gb]["enable"] and rows[gb]["cascade_id"] == CASCADE, rows[gb]
    assert rows[channel]["cascade_id"] == "" and rows[channel]["protocol"] == "PUSH", rows[channel]

    # Help: in the operator's menu, every page with its heading; the GB28181 page as configured.
    assert got["userMenu"][-1] == "帮助", got["userMenu"]
    assert [h["heading"] for h in got["help"]] == TOPICS, got["help"]
    with open(os.path.join(ombrino.configs, "config.toml"), "rb") as f:
        sip = tomllib.load(f)["Sip"]
    assert got["gb"] == {"id": sip["ID"], "domain": sip["Domain"], "host": SRV, "port": sip["Port"]}, (got["gb"], sip)
    assert sip["Password"] and sip["Password"] not in got["gbText"], got["gbText"]
