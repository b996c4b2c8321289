"""A level-3 account granted one channel of a two-channel GB28181 camera (sipp) acts on that
channel only: every channel- and device-scoped route on the other channel, every whole-device
action of the camera (it lacks one of its channels) and every shared-settings and log route
answers 400 "权限不足", the camera receives no request for any of them, and nothing changes;
the administrator and a level-2 administrator keep their answers."""
import time
import urllib.parse

import pytest

from devices_gb import GbCamera, gb_platform
from devices_support import wait_until

DEVICE = "34020000001320000031"
CAM1, CAM2 = "34020000001310000031", "34020000001310000032"
MINE, OTHER = f"{DEVICE}_{CAM1}", f"{DEVICE}_{CAM2}"
PASSWORD = "12345678"
DENIED = "权限不足"
VIEWER, OPERATOR = "viewer56", "operator56"


@pytest.fixture
def world(ombrino, tmp_path):
    with gb_platform(ombrino, PASSWORD) as (plat, procs):
        cam = GbCamera(str(tmp_path), plat.sip_port, DEVICE, PASSWORD,
                       [(CAM1, "Gate", DEVICE, 0), (CAM2, "Door", DEVICE, 0)])
        procs.append(cam)
        wait_until(lambda: plat.device_status(DEVICE) is True, 60, "the camera registered")
        for ch in (MINE, OTHER):
            wait_until(lambda: plat.channel_status(ch) is True, 60, f"{ch} online")
        tokens = {"admin": plat.token, "viewer": plat.add_user(VIEWER, "viewer-pw-56"),
                  "operator": plat.add_user(OPERATOR, "operator-pw-56", is_admin=True)}
        r = plat.call("PUT", f"/channels/users/{VIEWER}", {"channel_ids": [MINE]})
        assert r.code == 200 and r.json == {"result": "ok"}, r
        yield plat, cam, tokens


def refused(r):
    return r.code == 400 and r.json and r.json.get("reason") == "ErrBadRequest" and r.json.get("msg") == DENIED


def settled(cam):
    """The camera's count of received requests once it stayed the same for two seconds (the
    queries after registration are answered)."""
    last, since = -1, time.monotonic()
    deadline = since + 60
    while time.monotonic() < deadline:
        n = len(cam.received())
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since >= 2:
            return n
        time.sleep(0.2)
    raise AssertionError("the camera kept receiving requests")


def span():
    end = int(time.time() * 1000)
    return {"start": end - 3_600_000, "end": end}


def query(path, **q):
    return path + "?" + urllib.parse.urlencode(q)


def other_channel_routes(plan_id, log_name):
    """(method, path, body): what the viewer may not do."""
    s, dev = span(), f"/devices/{DEVICE}"
    month = time.strftime("%Y-%m")
    return [
        # the other channel
        ("POST", f"{dev}/ptz/start", {"direction": "LEFT", "speed": 50, "channel_id": OTHER}),
        ("POST", f"{dev}/ptz/stop", {"direction": "LEFT", "channel_id": OTHER}),
        ("PUT", f"{dev}/preset", {"index": 3, "name": "Door", "channel_id": OTHER}),
        ("POST", query(f"{dev}/preset/3", channel_id=OTHER), None),
        ("DELETE", query(f"{dev}/preset/3", channel_id=OTHER), None),
        ("GET", query("/devices/preset", device_id=DEVICE, channel_id=OTHER), None),
        ("GET", f"/channels/{OTHER}/snapshot", None),
        ("POST", f"/channels/{OTHER}/snapshot", {}),
        ("POST", "/devices/snapshot", {"device_id": DEVICE, "bid": CAM2}),
        ("GET", query("/records/months", channel_id=OTHER, source="LOCAL", dates=month), None),
        ("GET", query("/records/timeline", channel_id=OTHER, source="LOCAL", **s), None),
        ("GET", query("/records", channel_id=OTHER, source="LOCAL", **s), None),
        ("POST", query("/channels/records/download", channel_id=OTHER, **s), None),
        ("POST", query("/channels/records/download/stop", channel_id=OTHER, **s), None),
        ("POST", query("/channels/cloud/records/download", channel_id=OTHER, source="CLOUD", **s), None),
        ("PUT", f"/channels/{OTHER}/playback", {"cmd": "pause", "scale": 1}),
        ("POST", f"/channels/{OTHER}/talk", None),
        ("GET", f"/channels/{OTHER}/talk", None),
        ("POST", f"/channels/{OTHER}/play", {}),
        ("DELETE", f"/channels/{OTHER}/play", None),
        ("POST", query(f"/channels/{OTHER}/record/stop", ssrc="0100000001"), None),
        ("DELETE", f"/records/cloud/channels/{OTHER}", None),
        ("DELETE", "/records/channels", {"device_id": DEVICE, "channel_id": CAM2}),
        ("PUT", f"/channels/{OTHER}/ptztype/1", None),
        ("GET", query(f"/channels/{OTHER}/logs", start_at=s["start"], end_at=s["end"]), None),
        ("POST", f"/explain/channels/{OTHER}/play", None),
        # the whole camera, of which the viewer holds one channel only
        ("GET", f"{dev}/configs/basic", None),
        ("PUT", f"{dev}/configs/basic", {"name": "x", "expiration": 3600}),
        ("PUT", f"{dev}/transport/TCP", None),
        ("POST", f"{dev}/catalog", {}),
        ("PUT", "/devices/subscribes", {"device_ids": [DEVICE], "catelog": True, "alarm": True, "position": True,
                                        "notify_url": "http://127.0.0.1:9/n", "storage_id": "0", "strategy_id": "0"}),
        ("POST", "/devices/broadcast", {"device_ids": [DEVICE], "url": "http://127.0.0.1:9/a.mp3", "duration": 5}),
        ("GET", query("/devices/broadcast", device_ids=DEVICE), None),
        ("POST", f"/explain/devices/{DEVICE}/status", None),
        ("GET", query(f"{dev}/onvif", type="GetDeviceInformation"), None),
        ("POST", f"{dev}/ptz/cruise", {"presets": [1, 2]}),
        ("POST", f"{dev}/rtc", None),
        ("POST", f"{dev}/handler", {"action": "x"}),
        ("GET", f"{dev}/info", None),
        ("PUT", f"{dev}", {"name": "renamed"}),
        # shared settings, plans, templates and logs
        ("PUT", "/configs/gb", {"password": "attacker-pw"}),
        ("PUT", "/configs/gb/alarm", {}),
        ("PUT", "/configs/info", {"id": "plugin", "config": {}}),
        ("PUT", "/system/logs", {"level": "error"}),
        ("DELETE", f"/records/plans/{plan_id}", None),
        ("POST", "/records/plans", {"name": "by viewer", "plans": "1" * 168}),
        ("POST", "/alarms/plans", {"name": "by viewer"}),
        ("DELETE", "/alarms/plans/1", None),
        ("POST", "/dicts/types", {"name": "x", "code": "x"}),
        ("POST", "/cascades", {"name": "x"}),
        ("PUT", "/services/devices", {"device_id": DEVICE, "sms_id": "x"}),
        ("GET", "/app/logs", None),
        ("GET", f"/app/logs/{log_name}", None),
        ("GET", "/logs", None),
    ]


def test_a_viewer_is_refused_the_other_channel_and_the_camera_hears_nothing(world):
    plat, cam, tokens = world
    plans = plat.call("GET", "/records/plans")
    assert plans.code == 200, plans
    daily = [p["id"] for p in plans.json["items"] if p["name"] == "每天"]
    assert daily, plans
    logs = plat.call("GET", "/app/logs")
    assert logs.code == 200 and logs.json["items"], logs
    log_name = logs.json["items"][0]["name"]
    gb_before = plat.call("GET", "/configs/gb").json
    level_before = plat.call("GET", "/system/logs").json
    heard = settled(cam)

    faults = []
    for method, path, body in other_channel_routes(daily[0], log_name):
        r = plat.call(method, path, body, token=tokens["viewer"])
        if not refused(r):
            faults.append((method, path, r.code, r.text[:200]))
    assert not faults, faults
    time.sleep(1)  # anything sent would have reached the camera by now
    assert cam.received()[heard:] == [], cam.received()[heard:]

    # Nothing the refusals asked for happened.
    assert plat.call("GET", "/configs/gb").json == gb_before
    assert plat.call("GET", "/system/logs").json == level_before
    again = plat.call("GET", "/records/plans").json
    assert [p["name"] for p in again["items"]] == [p["name"] for p in plans.json["items"]], again
    assert plat.devices(id=DEVICE)["items"][0]["name"] != "renamed"


def test_allowed_callers_keep_their_answers(world):
    plat, cam, tokens = world
    dev = f"/devices/{DEVICE}"
    for who, channel in (("viewer", MINE), ("operator", OTHER), ("admin", OTHER)):
        before = len(cam.received("MESSAGE"))
        r = plat.call("POST", f"{dev}/ptz/start", {"direction": "LEFT", "speed": 50, "channel_id": channel},
                      token=tokens[who])
        assert r.code == 200 and r.json == {"device_id": DEVICE}, (who, r)
        wait_until(lambda: len(cam.received("MESSAGE")) > before, 30, f"the DeviceControl of {who}")
    # What the viewer's pages read stays open; what the administrators read too.
    for who, path in (("viewer", "/configs/gb"), ("viewer", "/records/plans"), ("viewer", "/alarms/plans"),
                      ("viewer", "/dicts/types"), ("viewer", "/system/logs"), ("viewer", "/configs/gb/index"),
                      ("operator", "/app/logs"), ("operator", "/logs"), ("operator", "/cascades"),
                      ("admin", "/app/logs"), ("admin", "/logs")):
        r = plat.call("GET", path, token=tokens[who])
        assert r.code == 200, (who, path, r)
    # The viewer lists its own channel only, and its camera.
    mine = plat.channels(token=tokens["viewer"], size=100)
    assert [c["id"] for c in mine["items"]] == [MINE], mine
    assert [d["id"] for d in plat.devices(token=tokens["viewer"])["items"]] == [DEVICE]
    level = plat.call("GET", "/system/logs").json["level"]
    r = plat.call("PUT", "/system/logs", {"level": level}, token=tokens["operator"])
    assert r.code == 200 and r.json == {"level": level}, r
