"""PTZ, presets and subscriptions end to end: a sipp GB28181 camera receives the PTZ and preset
commands as MESSAGE bodies (PTZCmd bytes with their checksum) and answers the preset query; the
subscription route makes the catalog, alarm and mobile-position SUBSCRIBEs reach it; the ONVIF
stand-in gets the matching SOAP calls; a pulled channel has no PTZ."""
import json
import os
import re
import urllib.parse

import pytest

from conftest import free_port
from devices_gb import SCENARIOS, SippCamera, catalog, gb_platform
from devices_support import SUPPORT, Platform, Proc, stop_all, wait_until

DEVICE = "34020000001320000009"
CAM = "34020000001310000009"
CHANNEL = f"{DEVICE}_{CAM}"


def ptz_cmd(code, b5=0, b6=0, b7=0):
    """A PTZCmd as the camera must receive it: A5 0F 01, four command bytes and the checksum,
    the sum of the seven bytes before it modulo 256."""
    body = [0xA5, 0x0F, 0x01, code, b5, b6, b7]
    return "".join(f"{b:02X}" for b in body + [sum(body) % 256])


class PtzCamera(SippCamera):
    """The device tests' registering camera (camera.xml) with the PTZ tests' answers."""

    def __init__(self, folder, sip_port, password):
        self.port = free_port()
        self.home = os.path.join(folder, f"ptzcam_{self.port}")
        os.makedirs(self.home)
        marks = {"@DEVICE@": DEVICE, "@PASSWORD@": password, "@CATALOG@": catalog([(CAM, "Dome", DEVICE, 0)])}
        self.run(sip_port, marks, (os.path.join(SCENARIOS, "camera.xml"), os.path.join(SCENARIOS, "ptz_answers.xml")),
                 DEVICE)

    def ptz_cmds(self):
        """(channel, PTZCmd) of every control MESSAGE, in order."""
        out = []
        for m in self.received("MESSAGE"):
            cmd, dev = re.search(r"<PTZCmd>([0-9A-F]+)</PTZCmd>", m), re.search(r"<DeviceID>(\d+)</DeviceID>", m)
            if cmd and dev:
                out.append((dev.group(1), cmd.group(1)))
        return out


@pytest.fixture
def gb_world(ombrino, tmp_path):
    with gb_platform(ombrino, "12345678") as (plat, procs):
        cam = PtzCamera(str(tmp_path), plat.sip_port, "12345678")
        procs.append(cam)
        wait_until(lambda: plat.device_status(DEVICE) is True, 60, "the camera registered")
        wait_until(lambda: plat.channel_status(CHANNEL) is True, 60, "the camera's channel online")
        yield plat, cam


def sent_after(cam, before, n, what):
    return wait_until(lambda: (c := cam.ptz_cmds()[before:]) and len(c) >= n and c, 30, what)


def test_gb28181_camera_gets_ptz_and_preset_commands_and_answers_the_preset_query(gb_world):
    plat, cam = gb_world
    dev = f"/devices/{DEVICE}"
    steps = [
        ("POST", f"{dev}/ptz/start", {"direction": "LEFT", "speed": 50, "channel_id": CHANNEL},
         ptz_cmd(0x02, 0x80, 0x80, 0x80)),  # 50 % of 255, rounded up from 127.5
        ("POST", f"{dev}/ptz/stop", {"direction": "LEFT", "channel_id": CHANNEL}, ptz_cmd(0x00)),
        ("POST", f"{dev}/ptz/start", {"direction": "ZOOM_IN", "speed": 100, "channel_id": CHANNEL},
         ptz_cmd(0x10, 0xFF, 0xFF, 0xF0)),
        ("PUT", f"{dev}/preset", {"index": 3, "name": "Door", "channel_id": CHANNEL}, ptz_cmd(0x81, 0x00, 0x03)),
        ("POST", f"{dev}/preset/3?channel_id={CHANNEL}", None, ptz_cmd(0x82, 0x00, 0x03)),
        ("DELETE", f"{dev}/preset/3?channel_id={CHANNEL}", None, ptz_cmd(0x83, 0x00, 0x03)),
    ]
    for method, path, body, want in steps:
        before = len(cam.ptz_cmds())
        r = plat.call(method, path, body)
        assert r.code == 200 and r.json == {"device_id": DEVICE}, (path, r)
        got = sent_after(cam, before, 1, f"the MESSAGE of {method} {path}")
        assert got[0] == (CAM, want), (path, got)

    # Out of range: refused before anything goes to the camera.
    for method, path, body in (("POST", f"{dev}/ptz/start", {"direction": "LEFT", "speed": 101, "channel_id": CHANNEL}),
                               ("POST", f"{dev}/preset/abc?channel_id={CHANNEL}", None),
                               ("PUT", f"{dev}/preset", {"index": 256, "channel_id": CHANNEL})):
        r = plat.call(method, path, body)
        assert r.code == 400 and r.json["reason"] == "ErrBadRequest", (path, r)

    # The camera answers the query with a named and an unnamed preset.
    r = plat.call("GET", "/devices/preset?" + urllib.parse.urlencode({"device_id": DEVICE, "channel_id": CHANNEL}))
    assert r.code == 200, r
    assert r.json == {"total": 2, "items": [{"name": "Gate", "index": "1", "enabled": True},
                                            {"name": "预置位1", "index": "3", "enabled": True}]}, r
    # Only the commands above reached the camera.
    assert [c for _, c in cam.ptz_cmds()] == [s[3] for s in steps]


def subscribes(cam):
    """(kind by the body's CmdType, Expires) of every SUBSCRIBE the camera received."""
    out = []
    for m in cam.received("SUBSCRIBE"):
        kind = re.search(r"<CmdType>(\w+)</CmdType>", m)
        exp = re.search(r"^Expires:\s*(\d+)", m, re.M | re.I)
        out.append((kind.group(1) if kind else "", int(exp.group(1)) if exp else None))
    return out


def test_subscriptions_reach_the_camera_and_off_cancels_them(gb_world):
    plat, cam = gb_world
    for on, expires in ((True, 3600), (False, 0)):
        before = len(subscribes(cam))
        r = plat.call("PUT", "/devices/subscribes", {"device_ids": [DEVICE], "catelog": on, "alarm": on,
                                                      "position": on, "notify_url": "http://127.0.0.1:9/n",
                                                      "storage_id": "0", "strategy_id": "0"})
        assert r.code == 200 and r.json["success"] == 1, r
        got = wait_until(lambda: (s := subscribes(cam)[before:]) and len(s) >= 3 and s, 30, "three SUBSCRIBEs")
        assert sorted(got) == sorted([("Catalog", expires), ("Alarm", expires), ("MobilePosition", expires)]), got
        ext = json.loads(plat.rows("SELECT gb FROM devices WHERE id = ?", DEVICE)[0][0])
        flags = [ext.get(k, False) for k in ("catelog_subscribe", "alarm_subscribe", "position_subscribe")]
        assert flags == [on] * 3, ext  # false ones are left out of the document


def onvif_calls(log, action):
    with open(log, encoding="utf-8") as f:
        return [e for e in map(json.loads, f) if e["action"] == action]


def test_onvif_camera_gets_the_soap_calls_and_a_pulled_channel_has_no_ptz(ombrino, tmp_path):
    plat = Platform(ombrino)
    log = str(tmp_path / "onvif.jsonl")
    procs = []
    try:
        plat.start()
        onvif = Proc(["/usr/bin/python3", os.path.join(SUPPORT, "onvif_camera.py"), "--profiles", "1", "--log", log])
        procs.append(onvif)
        port = int(onvif.line("ready ").split()[0])
        r = plat.add_device(name="dome", protocol="ONVIF", network="LAN", ip="127.0.0.1", port=port,
                            media_transport="TCP")
        assert r.code == 200, r
        did = r.json["device"]["id"]
        ch = f"{did}_profile_1"
        wait_until(lambda: plat.channels(device_id=did)["total"] == 1, 60, "the profile's channel")
        dev = f"/devices/{urllib.parse.quote(did)}"
        steps = [
            ("POST", f"{dev}/ptz/start", {"direction": "left", "speed": 50, "channel_id": ch}, "ContinuousMove"),
            ("POST", f"{dev}/ptz/stop", {"direction": "left", "channel_id": ch}, "Stop"),
            ("PUT", f"{dev}/preset", {"index": 2, "name": "Gate", "channel_id": ch}, "SetPreset"),
            ("POST", f"{dev}/preset/2?channel_id={ch}", None, "GotoPreset"),
            ("DELETE", f"{dev}/preset/2?channel_id={ch}", None, "RemovePreset"),
        ]
        for method, path, body, action in steps:
            r = plat.call(method, path, body)
            assert r.code == 200 and r.json == {"device_id": did}, (path, r)
            calls = wait_until(lambda: onvif_calls(log, action), 30, f"{action} at the camera")
            assert "<tptz:ProfileToken>profile_1</tptz:ProfileToken>" in calls[-1]["body"], calls[-1]
        move = onvif_calls(log, "ContinuousMove")[-1]["body"]
        assert re.search(r'PanTilt[^>]*x="-0\.5', move), move
        for action in ("SetPreset", "GotoPreset", "RemovePreset"):
            assert "<tptz:PresetToken>2</tptz:PresetToken>" in onvif_calls(log, action)[-1]["body"], action
        assert "<tptz:PresetName>Gate</tptz:PresetName>" in onvif_calls(log, "SetPreset")[-1]["body"]

        # The stand-in lists what was set since (the removed preset is gone).
        plat.call("PUT", f"{dev}/preset", {"index": 4, "name": "Yard", "channel_id": ch})
        r = plat.call("GET", "/devices/preset?" + urllib.parse.urlencode({"device_id": did, "channel_id": ch}))
        assert r.code == 200, r
        assert r.json == {"total": 1, "items": [{"name": "Yard", "index": "4", "enabled": True}]}, r
        assert onvif_calls(log, "GetPresets")

        # An ONVIF word outside the ten movements is the bridge's refusal.
        r = plat.call("POST", f"{dev}/ptz/start", {"direction": "FOCUS_IN", "speed": 50, "channel_id": ch})
        assert r.code == 400 and r.json["reason"] == "ErrDevice", r

        pid = plat.add_pull(f"rtsp://127.0.0.1:{free_port()}/x")
        pch = wait_until(lambda: plat.channels(device_id=pid)["items"], 30, "the pulled device's channel")[0]["id"]
        for method, path, body in (("POST", f"/devices/{pid}/ptz/start", {"direction": "LEFT", "speed": 50,
                                                                        "channel_id": pch}),
                                   ("POST", f"/devices/{pid}/preset/1?channel_id={pch}", None)):
            r = plat.call(method, path, body)
            assert r.code == 400 and r.json["reason"] == "ErrDevice", r
            assert r.json["msg"] == "该协议不支持的功能", r
    finally:
        stop_all(plat, procs)
