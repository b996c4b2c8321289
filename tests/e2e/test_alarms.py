"""Alarms and dictionaries end to end. A sipp GB28181 camera whose channel plays sends a burst of
alarms once the server subscribes to them: every one is answered and stored with its type,
level and time, the enabled plan bound to the channel takes one key frame (a JPEG) for the
whole burst, the listing filters and pages them. The public notification route takes loopback,
configured senders and the secret only, and keeps no path the sender names. Plans keep the
enabled flag they were sent with and are rebound as a whole. The dictionary seeds and their
edit rules hold on SQLite and on PostgreSQL."""
import base64
import json
import signal
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from alarms_gb import with_alarms
from devices_gb import GbCamera, play_until_flowing
from devices_support import Platform, q, stop_all, wait_until
from test_api_road import pg  # noqa: F401  (the PostgreSQL cluster fixture)
from test_devices_gb28181 import world  # noqa: F401  (the platform with SIP password and RTP range)

DEVICE = "34020000001320000011"
CAM = "34020000001310000011"
CHANNEL = f"{DEVICE}_{CAM}"
PASSWORD = "12345678"  # the SIP password of the world fixture
BURST = 1000
SECRET = "alarm-secret-7f3a"
SENDERS = "198.51.100.0/24"  # a configured sender network, reached through the loopback proxy

class AlarmPlatform(Platform):
    """The platform behind a trusted loopback proxy: X-Forwarded-For names the sender."""

    def config_text(self, conf):
        text = super().config_text(conf)
        return text.replace("[Server.HTTP]\n", "[Server.HTTP]\nTrustedProxies = ['127.0.0.1']\n", 1)


def alarms(plat, **query):
    r = plat.call("GET", "/alarms?" + urllib.parse.urlencode(query))
    assert r.code == 200, r
    return r.json


def total(plat, **query):
    return alarms(plat, size=1, **query)["total"]


def start(plat, conf=None):
    conf = dict(conf or {})
    conf["Server"] = dict({"AlarmSecret": q(SECRET), "AlarmSenders": f"['{SENDERS}']"}, **conf.get("Server", {}))
    plat.start(conf=conf)


def fetch(plat, path):
    """A public GET: (status, headers, JSON body)."""
    req = urllib.request.Request(f"http://127.0.0.1:{plat.app_port}{path}")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.headers, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, e.headers, json.loads(e.read() or b"null")


def plan(plat, **body):
    r = plat.call("POST", "/alarms/plans", dict({"name": "gate", "priority": "1", "method": "5", "type": "5-2"}, **body))
    assert r.code == 200, r
    return r.json


def bind(plat, plan_id, channels):
    return plat.call("PUT", f"/alarms/plans/{plan_id}/channels", {"channel_ids": channels})


def bound(plat, plan_id):
    r = plat.call("GET", f"/alarms/plans/{plan_id}/channels")
    assert r.code == 200, r
    return r.json


def test_camera_alarm_burst_is_stored_whole_snapshotted_once_listed_and_paged(world, tmp_path):
    plat, procs = world
    cam = GbCamera(str(tmp_path), plat.sip_port, DEVICE, PASSWORD, [(CAM, "Gate", DEVICE, 0)],
                   answers=with_alarms(CAM, BURST))
    procs.append(cam)
    wait_until(lambda: plat.device_status(DEVICE) is True, 60, "the camera registered")
    wait_until(lambda: any(c["bid"] == CAM for c in plat.channels(device_id=DEVICE)["items"]), 30, "its channel")
    play_until_flowing(plat, cam, CHANNEL, str(tmp_path), procs, active_second=240)

    # An enabled plan with an hour between snapshots, and a disabled one that would take one
    # every second: only the first may act.
    hourly = plan(plat, snap_interval=3600, enable=True)
    every_second = plan(plat, name="off", snap_interval=1, enable=False)
    assert hourly["enabled"] is True and every_second["enabled"] is False, (hourly, every_second)
    for p in (hourly, every_second):
        r = bind(plat, p["id"], [CHANNEL])
        assert r.code == 200 and r.json == {"result": "ok"}, r

    t0 = int(time.time()) - 1
    r = plat.call("PUT", "/devices/subscribes", {"device_ids": [DEVICE], "alarm": True})
    assert r.code == 200, r
    try:
        wait_until(lambda: total(plat, device_id=DEVICE) >= BURST, 300, "the burst stored", step=0.5)
    finally:
        answered = cam.text().count("<Response><CmdType>Alarm</CmdType>")
    assert answered == BURST, answered
    # Each alarm is answered before it is queued: the camera got all its answers in order.
    assert total(plat, device_id=DEVICE) == BURST
    t1 = int(time.time()) + 1

    # Paged by size: ten pages hold every alarm once, the eleventh none.
    pages = [alarms(plat, device_id=DEVICE, page=n, size=100) for n in range(1, 12)]
    ids = [a["id"] for p in pages for a in p["items"]]
    assert len(ids) == BURST and len(set(ids)) == BURST, (len(ids), len(set(ids)))
    assert pages[-1]["items"] == [] and pages[-1]["total"] == BURST
    items = [a for p in pages for a in p["items"]]
    a = items[0]
    assert (a["device_id"], a["channel_id"], a["type"], a["priority"], a["method"], a["event_type"],
            a["alarm_time"], a["AlarmDescription"]) == (DEVICE, CAM, "5-2", 1, 5, 1, "2026-01-02T03:04:05",
                                                        "motion at the gate"), a
    assert (a["longitude"], a["latitude"]) == (121.5, 31.25), a
    assert len(alarms(plat, device_id=DEVICE)["items"]) == 10  # no size: ten

    # Filters.
    for query, want in [({"priority": 1}, BURST), ({"priority": 2}, 0), ({"method": 5}, BURST), ({"method": 2}, 0),
                        ({"type": 2}, BURST), ({"type": 3}, 0), ({"start_at": t0, "end_at": t1}, BURST),
                        ({"start_at": t1 + 60}, 0), ({"end_at": t0 - 60}, 0)]:
        assert total(plat, device_id=DEVICE, **query) == want, query
    assert total(plat, device_id="34020000001320000099") == 0
    info = plat.call("GET", "/alarms/info?top=3")
    assert info.code == 200 and info.json["Total"] == BURST, info
    assert info.json["DeviceTop"] == [{"DeviceID": DEVICE, "Count": BURST}], info

    # One key frame for the burst, under the ids' own folders, a JPEG that ffmpeg decodes.
    def snapped():
        got = [x["snap_path"] for p in range(1, 11) for x in alarms(plat, device_id=DEVICE, page=p, size=100)["items"]
               if x["snap_path"]]
        return got or None
    snaps = wait_until(snapped, 60, "the alarm's key frame")
    assert len(snaps) == 1, snaps
    assert snaps[0].startswith("alarm/snaps/") and f"/{DEVICE}/{CHANNEL}/" in snaps[0], snaps
    assert snaps[0].endswith(".jpg.kf") and ".." not in snaps[0], snaps
    code, headers, body = fetch(plat, "/" + urllib.parse.quote(snaps[0]))
    # The picture is a JPEG and is answered as one.
    assert code == 200 and body["type"] == "image/jpeg" and headers["X-Content-Type"] == "image/jpeg", (code, body)
    jpeg = tmp_path / "snap.jpg"
    jpeg.write_bytes(base64.b64decode(body["img"]))
    assert jpeg.read_bytes()[:2] == b"\xff\xd8"
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "json",
                            str(jpeg)], capture_output=True, text=True, timeout=60)
    stream = json.loads(probe.stdout)["streams"][0]
    assert stream["codec_name"] == "mjpeg" and stream["width"] > 0, probe
    decoded = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(jpeg), "-f", "null", "-"],
                             capture_output=True, text=True, timeout=60)
    assert decoded.returncode == 0 and not decoded.stderr.strip(), decoded.stderr

    # The image route stays inside the alarm folder.
    for path in ["/alarm/snaps/none.jpg.kf", "/alarm/snaps/..%2F..%2F..%2Fconfigs%2Fconfig.toml",
                 "/alarm/..%2F..%2Fconfigs%2Fconfig.toml"]:
        code, _, body = fetch(plat, path)
        assert code == 400 and "img" not in (body or {}), (path, code, body)

    text = plat.shown_text()
    assert "GB28181 event dropped" not in text
    assert "[Abort]" not in text
    assert plat.device_status(DEVICE) is True


def test_notification_route_admits_loopback_senders_and_secret_and_keeps_sender_paths_as_text(ombrino):
    plat = AlarmPlatform(ombrino)
    try:
        start(plat)
        body = {"sn": "N1", "channel_id": "c1", "priority": 3, "method": 2, "type": 1, "snap_paths": "/etc/passwd",
                "video_path": "../../configs/config.toml", "log_path": "/var/log/syslog", "template": "t"}
        cases = [  # (headers, status)
            ({}, 200),  # loopback
            ({"X-Forwarded-For": "192.0.2.7"}, 403),
            ({"X-Forwarded-For": "192.0.2.7", "X-Alarm-Secret": "wrong"}, 403),
            ({"X-Forwarded-For": "192.0.2.7", "X-Alarm-Secret": SECRET[:-1]}, 403),
            ({"X-Forwarded-For": "192.0.2.7", "X-Alarm-Secret": SECRET}, 200),
            ({"X-Forwarded-For": "198.51.100.9"}, 200),  # a configured sender
        ]
        for headers, status in cases:
            r = plat.call("POST", "/alarms/notify", body, token="", headers=headers)
            assert r.code == status, (headers, r)
            if status == 403:
                assert r.json == {"msg": "forbidden"}, r
            else:
                assert r.json["type"] == "2-1" and r.json["device_id"] == "N1", r
                assert (r.json["snap_path"], r.json["video_path"], r.json["log_path"], r.json["snapshots"]) == \
                    ("", "../../configs/config.toml", "/var/log/syslog", ["/etc/passwd"]), r
        stored = alarms(plat, device_id="N1", size=100)
        assert stored["total"] == 3, stored
        for a in stored["items"]:
            assert (a["snap_path"], a["video_path"], a["log_path"], a["snapshots"]) == \
                ("", "../../configs/config.toml", "/var/log/syslog", ["/etc/passwd"]), a
        # Kept as text only: the picture route never opens what a sender named.
        for path in ["/alarm//etc/passwd", "/alarm/" + urllib.parse.quote("../../configs/config.toml", safe="")]:
            code, _, got = fetch(plat, path)
            assert code == 400 and "img" not in (got or {}), (path, code, got)
        assert "alarm notification refused" in plat.shown_text()
        assert SECRET not in plat.shown_text()

        r = plat.call("POST", "/alarms/notify", b"", token="")
        assert r.code == 400 and r.says("正文不能为空"), r
        r = plat.call("POST", "/alarms/notify", {"channel_id": "c1"}, token="")
        assert r.code == 400 and r.says("设备编码不能为空"), r
        assert plat.call("GET", "/alarms", token="").code == 401
        assert plat.call("GET", "/alarms/plans", token="").code == 401
    finally:
        stop_all(plat, [])


def test_plans_keep_their_enabled_flag_and_are_rebound_as_a_whole(ombrino):
    plat = AlarmPlatform(ombrino)
    try:
        start(plat)
        on, off = plan(plat, enable=True), plan(plat, name="night", enable=False)
        assert (on["enabled"], off["enabled"]) == (True, False)
        listed = plat.call("GET", "/alarms/plans?size=10")
        assert listed.code == 200 and listed.json["total"] == 2, listed
        assert [p["enabled"] for p in listed.json["items"]] == [False, True], listed  # newest first
        edited = plat.call("PUT", f"/alarms/plans/{off['id']}", {"id": on["id"], "name": "night", "enabled": True})
        assert edited.code == 200 and edited.json["id"] == off["id"] and edited.json["enabled"] is True, edited

        assert bound(plat, on["id"]) == []
        assert bind(plat, on["id"], ["a_1", "a_2"]).code == 200
        assert bind(plat, on["id"], ["b_1"]).code == 200
        assert bound(plat, on["id"]) == ["b_1"]
        # Refused rebinds leave the bindings.
        r = bind(plat, on["id"], [])
        assert r.code == 400 and r.says("channelIDs is empty"), r
        r = bind(plat, "nosuchplan", ["b_2"])
        assert r.code == 400 and r.says("报警预案不存在"), r
        assert bound(plat, on["id"]) == ["b_1"] and bound(plat, "nosuchplan") == []

        gone = plat.call("DELETE", f"/alarms/plans/{on['id']}")
        assert gone.code == 200 and gone.json["id"] == on["id"], gone
        assert bound(plat, on["id"]) == []
    finally:
        stop_all(plat, [])


def dict_rows(plat, **query):
    r = plat.call("GET", "/dicts/datas?" + urllib.parse.urlencode(query))
    assert r.code == 200, r
    return r.json


@pytest.mark.parametrize("db", ["sqlite", "postgres"])
def test_dictionary_seeds_and_edit_rules(ombrino, db, request):
    conf = {"Dsn": request.getfixturevalue("pg").dsn()} if db == "postgres" else {}
    plat = Platform(ombrino)
    try:
        plat.start(conf=conf)
        types = plat.call("GET", "/dicts/types?size=2")
        assert types.code == 200 and types.json["total"] == 7 and len(types.json["items"]) == 2, types
        every = plat.call("GET", "/dicts/types?size=10").json["items"]
        assert {t["code"]: t["is_default"] for t in every} == {
            "alarm_event": False, "alarm_level": True, "alarm_method": True, "alarm_type": True, "cloud": True,
            "device_type": True, "ptz_type": True}
        assert all(t["id"] == t["code"] for t in every)
        assert dict_rows(plat)["total"] == 46
        counts = {c: dict_rows(plat, code=c)["total"] for c in
                  ("alarm_type", "alarm_method", "alarm_level", "alarm_event", "cloud", "device_type", "ptz_type")}
        assert counts == {"alarm_type": 20, "alarm_method": 8, "alarm_level": 5, "alarm_event": 2, "cloud": 2,
                          "device_type": 4, "ptz_type": 5}, counts
        levels = dict_rows(plat, code="alarm_level")["items"]
        assert [(x["value"], x["sort"]) for x in levels] == [(str(i), i) for i in range(5)], levels
        alarm_types = {x["id"]: x["value"] for x in dict_rows(plat, code="alarm_type")["items"]}
        assert alarm_types["alarm_type_52"] == "5-2" and alarm_types["alarm_type_2-0"] == "2-0"
        assert dict_rows(plat, code="device_type", flag="none") == {"items": [], "total": 4}

        # Default types and rows are protected.
        for method, path, body, text in [
            ("PUT", "/dicts/types/alarm_level", {"name": "x"}, "系统默认参数无法修改"),
            ("DELETE", "/dicts/types/alarm_level", None, "系统默认参数无法删除"),
            ("PUT", "/dicts/datas/alarm_level_1", {"code": "alarm_level", "label": "x", "value": "1"},
             "系统默认参数无法修改"),
            ("DELETE", "/dicts/datas/alarm_level_1", None, "系统字典不可删除"),
            ("POST", "/dicts/types", {"code": "  ", "name": "x"}, "编码不能为空"),
            ("POST", "/dicts/types", {"code": "y", "name": "  "}, "名称不能为空"),
            ("POST", "/dicts/datas", {"code": "nosuch", "label": "x", "value": "1"}, "编码不存在"),
            ("DELETE", "/dicts/types/nosuch", None, "字典不存在"),
        ]:
            r = plat.call(method, path, body)
            assert r.code == 400 and r.says(text), (method, path, r)

        made = plat.call("POST", "/dicts/types", {"code": " road ", "name": "Road"})
        assert made.code == 200 and (made.json["id"], made.json["code"]) == ("road", "road"), made
        assert plat.call("POST", "/dicts/types", {"code": "road", "name": "Again"}).says("编码已存在")
        renamed = plat.call("PUT", "/dicts/types/road", {"name": "Street"})
        assert renamed.code == 200 and renamed.json == {"id": "road"}, renamed
        row = plat.call("POST", "/dicts/datas", {"code": "road", "label": "one", "value": " 1 ", "sort": 3,
                                                 "enabled": False, "flag": "f"})
        assert row.code == 200 and (row.json["id"], row.json["value"], row.json["enabled"], row.json["flag"]) == (
            "road_1", "1", False, "f"), row
        dup = plat.call("POST", "/dicts/datas", {"code": "road", "label": "uno", "value": "1"})
        assert dup.code == 400 and dup.json["reason"] == "ErrAccountDisabled" and dup.says("字典重复"), dup
        edited = plat.call("PUT", "/dicts/datas/road_1", {"code": "road", "label": "two", "value": "2", "flag": "f",
                                                          "enabled": True})
        assert edited.code == 200 and (edited.json["id"], edited.json["value"]) == ("road_1", "2"), edited
        assert dict_rows(plat, code="road", flag="f")["items"][0]["label"] == "two"
        assert dict_rows(plat, code="road") == {"items": [], "total": 1}  # no flag: only rows without one

        # A type that is not default goes with its rows; so does a seed row that is not default.
        assert plat.call("DELETE", "/dicts/types/alarm_event").json == {"id": "alarm_event"}
        assert dict_rows(plat, code="alarm_event")["total"] == 0
        assert plat.call("DELETE", "/dicts/datas/alarm_type_21").json == {"id": "alarm_type_21"}
        assert plat.call("DELETE", "/dicts/datas/alarm_type_21").says("字典不存在")
        assert plat.call("DELETE", "/dicts/types/road").code == 200 and dict_rows(plat, code="road")["total"] == 0

        # A start without a schema change does not seed again.
        assert plat.o.stop(signal.SIGTERM) == 0
        plat.restart()
        assert dict_rows(plat, code="alarm_type")["total"] == 19
        assert dict_rows(plat, code="alarm_event")["total"] == 0
    finally:
        stop_all(plat, [])
