"""The administration pages in headless Chromium against the real server with a sipp GB28181
camera (its channel playing, alarms on subscription), an ffmpeg camera pushing and a PULL device
of a dead address: the dashboard shows the server's counts and its host charts move; an alarm
plan made on its page and bound from the group tree takes the key frame of the camera's alarm,
which the alarm list shows by itself with its picture; the list's filters ask the server; plans
are made enabled or disabled, edited, deleted; a dictionary type and its rows round-trip; the
diagnosis of the pushed channel ends passed and that of the dead one failed. Refusals show the
server's words; no page logs a console error or loses a request. Screenshots are kept in the
test's build folder (ui_admin/)."""
import json
import os
import urllib.parse

import pytest

from alarms_gb import with_alarms
from conftest import free_port, free_ports, run_ui_driver
from devices_gb import GbCamera, gb_platform, play_until_flowing
from devices_support import ADMIN, ADMIN_PASSWORD, wait_until
from test_ui_pages import online_channel, server_text

DEVICE = "34020000001320000043"
CAM = "34020000001310000043"
CHANNEL = f"{DEVICE}_{CAM}"
PASSWORD = "Sip-pw-4admin"
NOTIFIED = 24


@pytest.fixture
def world(ombrino):
    with gb_platform(ombrino, PASSWORD, free_ports(40)) as w:
        yield w


def run_driver(plat, shots, plan):
    return run_ui_driver("ui_admin.js", f"http://127.0.0.1:{plat.app_port}/cloud/", shots, json.dumps(plan), timeout=900)


def get(plat, path, **query):
    r = plat.call("GET", path + ("?" + urllib.parse.urlencode(query) if query else ""))
    assert r.code == 200, r
    return r.json


def test_ui_admin_pages(world, tmp_path):
    plat, procs = world
    shots = os.path.join(os.getcwd(), "ui_admin")
    os.makedirs(shots, exist_ok=True)

    r = plat.add_device(name="推流相机", protocol="PUSH", network="LAN")
    assert r.code == 200, r
    pushed = r.json["device"]
    plat.push(r.json["rtmp_addr"])
    push_channel = online_channel(plat, pushed["id"])
    dead = plat.add_pull(f"rtsp://127.0.0.1:{free_port()}/gone", name="失联相机")
    dead_channel = plat.channels(device_id=dead)["items"][0]

    cam = GbCamera(str(tmp_path), plat.sip_port, DEVICE, PASSWORD, [(CAM, "Gate", DEVICE, 0)], answers=with_alarms(CAM, 1))
    procs.append(cam)
    wait_until(lambda: plat.channel_status(CHANNEL) is True, 60, "the camera's channel online")
    play_until_flowing(plat, cam, CHANNEL, str(tmp_path), procs, active_second=600)

    # Older alarms of a notifier: the list holds two pages of 20.
    for i in range(NOTIFIED):
        r = plat.call("POST", "/alarms/notify", {"sn": "UI-NOTIFIER", "channel_id": f"n{i}", "priority": 3, "method": 1},
                      token="")
        assert r.code == 200, r

    got = run_driver(plat, shots, {
        "user": ADMIN, "password": ADMIN_PASSWORD, "gb": {"device": DEVICE, "channel": CHANNEL},
        "push": {"device_id": pushed["id"], "channel_id": push_channel["id"]}, "pull": {"channel_id": dead_channel["id"]},
    })
    assert got.get("ok"), (got.get("why"), got.get("steps"))
    assert got["consoleErrors"] == [] and got["failedRequests"] == [], got
    for name in got["pages"]:
        assert os.path.getsize(os.path.join(shots, name + ".png")) > 0

    # Refusals as the server words them.
    for form, f in got["forms"].items():
        assert f["status"] == 400 and f["shown"] == server_text(f["body"]), (form, f)
    assert got["forms"]["bind"]["shown"].endswith("channelIDs is empty"), got["forms"]
    assert got["forms"]["dictType"]["body"]["msg"] == "编码已存在", got["forms"]
    assert got["forms"]["dictRow"]["shown"] == "值不能为空", got["forms"]
    assert got["forms"]["dictDefault"]["body"]["msg"] == "系统默认参数无法修改", got["forms"]

    # The dashboard: the counts of the reply it shows, charts whose newest samples moved on.
    c = got["counts"]
    n = c["reply"]
    assert n["total_devices"] == 3 and n["total_channels"] == 3, n
    assert c["devices"] == f"{n['online_devices']} / {n['total_devices'] - n['online_devices']}", c
    assert c["channels"] == f"{n['online_channels']} / {n['total_channels'] - n['online_channels']}", c
    assert (c["live"], c["playback"]) == (str(n["living_count"]), str(n["recording_devices"])) and n["living_count"] >= 1, c
    for chart in ("cpu", "mem", "disk", "net"):
        assert got["charts"]["first"][chart] and got["charts"]["first"][chart] != got["charts"]["second"][chart], (chart, got["charts"])

    # Plans: enabled and bound to the camera's channel; the disabled one was stored disabled,
    # renamed and deleted.
    made = got["planMade"]
    assert made["status"] == 200 and made["body"]["enabled"] is True and made["body"]["snap_interval"] == 60, made
    assert got["planBound"] == {"status": 200, "body": {"result": "ok"}}, got["planBound"]
    assert get(plat, f"/alarms/plans/{made['body']['id']}/channels") == [CHANNEL]
    off = got["planDisabled"]
    assert off["status"] == 200 and off["body"]["enabled"] is False, off
    edited = got["planEdited"]
    assert edited["status"] == 200 and edited["body"]["name"] == "停用预案·改" and edited["body"]["enabled"] is False, edited
    assert got["planDeleted"]["status"] == 200, got["planDeleted"]
    assert [p["id"] for p in get(plat, "/alarms/plans")["items"]] == [made["body"]["id"]]

    # The camera's alarm, shown by the list's own refresh, with its key frame.
    alarm = get(plat, "/alarms", device_id=DEVICE)["items"]
    assert len(alarm) == 1 and alarm[0]["snap_path"].startswith("alarm/snaps/"), alarm
    a = got["alarm"]
    assert CAM in a["row"] and "一级警情" in a["row"] and "运动目标检测报警" in a["row"], a
    assert a["snap"]["width"] > 0 and a["snap"]["src"] == "data:image/jpeg;base64,", a
    print("alarm shown", a["shownAfterStoredMs"], "ms after it was stored; its key frame",
          a["snapShownAfterStoredMs"], "ms after")
    # The second page as the server answered it: five of the older notified alarms (the camera's
    # is the newest, on the first).
    p = got["paging"]
    assert p["prefix"] == f"共 {NOTIFIED + 1} 条" and p["reply"]["total"] == NOTIFIED + 1, p
    assert [a["device_id"] for a in p["reply"]["items"]] == ["UI-NOTIFIER"] * 5, p["reply"]
    assert len(p["rows"]) == 5 and all("UI-NOTIFIER" in row for row in p["rows"]), p["rows"]
    assert got["filters"] == {"level2": 0, "level1": 1, "level1Motion": 1, "level1Intrusion": 0, "otherDevice": 0}, got["filters"]

    # Dictionaries: the type renamed, its row edited, the third row gone.
    assert got["dictTypeMade"]["status"] == 200 and got["dictTypeRenamed"]["status"] == 200, got
    types = {t["code"]: t for t in get(plat, "/dicts/types", size=100)["items"]}
    assert types["ui_kind"]["name"] == "界面字典·改", types["ui_kind"]
    rows = get(plat, "/dicts/datas", code="ui_kind")["items"]
    assert [(d["id"], d["label"], d["value"], d["remark"]) for d in rows] == [("ui_kind_a", "乙", "a", "界面改过")], rows
    assert got["dictRowEdited"]["body"]["label"] == "乙" and got["dictRowDeleted"]["status"] == 200, got
    assert len(got["dictRows"]) == 1 and got["dictRows"][0].startswith("乙"), got["dictRows"]
    levels = get(plat, "/dicts/datas", code="alarm_level")["items"]
    assert "一级警情" in [d["label"] for d in levels], levels

    # Diagnoses: the pushed channel passes every step; the dead one fails, saying where.
    ok = got["diagPush"]
    assert ok["ok"] == "1" and [s["state"] for s in ok["steps"]] == ["ok", "ok", "ok"], ok
    assert "诊断通过" in ok["text"] and "未发现异常" in ok["text"], ok
    bad = got["diagPull"]
    assert bad["ok"] == "0" and bad["steps"] and bad["steps"][-1]["state"] == "error", bad
    assert all(s["state"] == "ok" for s in bad["steps"][:-1]), bad
    assert bad["steps"][0]["text"].startswith("诊断设备状态"), bad
