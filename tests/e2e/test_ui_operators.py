"""Ordinary operators in headless Chromium against the real server with two PULL cameras: an
administrator grants an account one channel on the users page and shares a group with it with an
expiry from the channel tree; the account signs in and sees only that channel, only the menus and
buttons its level may use, and the pages it may not use lead back to the device list. No page
logs a console error or loses a request. Screenshots are kept in the test's build folder
(ui_operators/). With a device of 10,000 channels: the tree's search (and the live page's) finds its
last channel by asking the server, its channel page searches by name and picks its page size, and
a channel filed into a group shows in the group's count. In the live grid a cell whose channel
sends no video says so and offers retry and diagnosis and tries again by itself, a refused play
is worded in Chinese, switching 4 -> 1 -> 4 keeps the cells and at 16 cells the toolbars show on
hover only."""
import json
import os
import re
import sqlite3
import subprocess

from conftest import free_port, run_ui_driver
from devices_support import ADMIN, ADMIN_PASSWORD, Platform, stop_all

USER, PASSWORD = "op_zhang", "Op-pass-4321"
GROUP = "北门"


def many_channels(plat, device_id, n):
    """n channels cam-00000 ... of the device, copies of its one channel written into the store."""
    db = sqlite3.connect(os.path.join(plat.o.configs, "data.db"), timeout=30)
    try:
        cols = [r[1] for r in db.execute("PRAGMA table_info(channels)")]
        made = {"id": "printf('%s_%05d', id, n)", "name": "printf('cam-%05d', n)", "bid": "printf('%s%05d', bid, n)"}
        pick = ", ".join(made.get(c, c) for c in cols)
        db.execute(f"WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n < {n - 1}) "
                   f"INSERT INTO channels ({', '.join(cols)}) SELECT {pick} FROM channels, seq WHERE device_id = ?",
                   (device_id,))
        db.execute("DELETE FROM channels WHERE device_id = ? AND name NOT LIKE 'cam-%'", (device_id,))
        db.commit()
    finally:
        db.close()


def run_driver(plat, shots, plan):
    return run_ui_driver("ui_operators.js", f"http://127.0.0.1:{plat.app_port}/cloud/", shots, json.dumps(plan))


def test_ui_ordinary_operator(ombrino):
    shots = os.path.join(os.getcwd(), "ui_operators")
    os.makedirs(shots, exist_ok=True)
    plat = Platform(ombrino)
    plat.start()
    try:
        kept = plat.add_pull(f"rtsp://127.0.0.1:{free_port()}/a", name="东门相机")
        other = plat.add_pull(f"rtsp://127.0.0.1:{free_port()}/b", name="西门相机")
        channel = plat.channels(device_id=kept)["items"][0]
        r = plat.add_device(name="无画面推流", protocol="PUSH", network="LAN")
        assert r.code == 200, r
        silent = plat.channels(device_id=r.json["device"]["id"])["items"][0]
        # Sound only: the stream is there, a picture never comes.
        plat.procs.append(subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "sine=sample_rate=44100",
                                            "-c:a", "aac", "-f", "flv", r.json["rtmp_addr"]],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        many = plat.add_pull(f"rtsp://127.0.0.1:{free_port()}/c", name="仓库NVR")
        many_channels(plat, many, 10000)
        assert plat.channels(device_id=many, size=1)["total"] == 10000
        plat.add_user(USER, PASSWORD)
        r = plat.call("POST", "/groups", {"name": GROUP, "pid": 1})
        assert r.code == 200, r
        group_id = r.json["id"]

        got = run_driver(plat, shots, {"admin": ADMIN, "adminPassword": ADMIN_PASSWORD, "user": USER, "password": PASSWORD,
                                       "channel": {"id": channel["id"], "name": channel["name"]}, "group": GROUP,
                                       "silent": {"id": silent["id"], "name": silent["name"], "device_id": silent["device_id"]},
                                       "many": {"device": many, "name": "仓库NVR", "find": "cam-09999"}})
        assert got["ok"], got.get("why", got)
        plat.token = plat.login(ADMIN, ADMIN_PASSWORD)  # signing out in the browser ended the account's earlier sessions
        assert not got["consoleErrors"] and not got["failedRequests"], (got["consoleErrors"], got["failedRequests"])

        # The administrator's pages.
        assert "用户" in got["adminMenu"] and "系统" in got["adminMenu"], got
        assert got["grantStatus"] == 200 and got["grantBody"] == {"channel_ids": [channel["id"]]}, got
        assert got["shareStatus"] == 200 and got["shareBody"]["username"] == USER, got
        assert "2030" in got["shareRow"], got
        r = plat.call("GET", f"/groups/{group_id}/share/users")
        assert r.code == 200 and [(s["username"], s["expire_time"] > 0) for s in r.json["items"]] == [(USER, True)], r
        assert plat.call("GET", f"/channels/users/{USER}").json == [channel["id"]]

        # Ten thousand channels.
        assert got["treeFound"] >= 1 and got["liveFound"] >= 1, got
        assert len(got["pageFound"]) == 1 and "cam-09999" in got["pageFound"][0], got
        assert got["pageRows"] == 100 and "10000" in got["pageTotal"], got
        assert got["fileStatus"] == 200 and "(0/1)" in got["groupCount"], got

        # The live grid.
        assert got["silentStatus"] and got["silentDiagnose"] == 1 and got["retriedAlone"], got
        assert "未收到视频数据" in got["silentStatus"] or "没有可播放的视频" in got["silentStatus"], got
        assert re.search(r"[\u4e00-\u9fff]", got["refusedStatus"]) and "device" not in got["refusedStatus"], got
        assert got["afterLayouts"] == [silent["id"], channel["id"], "", ""], got
        assert (got["toolsAway"], got["toolsHover"]) == ("0", "1"), got
        assert "diagnosis" in got["diagnosisUrl"] and silent["id"] in got["diagnosisUrl"], got

        # The operator: one channel, no administration.
        assert got["userMenu"] == ["设备", "通道分组", "实时预览", "录像回放", "运维", "帮助"], got
        assert got["userOpsMenu"] == ["告警记录", "通道诊断"], got
        assert got["addDevice"] == 0 and got["deviceEdit"] == 0 and got["treeShare"] == 0, got
        assert got["deviceRows"] == 1, got
        assert len(got["channelRows"]) == 1 and channel["id"] in got["channelRows"][0], got
        assert got["treeGroup"] == 1, got
        assert other not in json.dumps(got)
    finally:
        stop_all(plat, [])
