"""Every page of the browser interface in headless Chromium at 1440x900 against the real server
with an ffmpeg camera pushing (key frame every 2 s, B-frames, 44.1 kHz AAC): the channel tree
(status, drag into a group, search), the live grid (9 cells, HTTP-FLV, HLS, WebRTC and WS-FLV in
one cell, snapshot, the grid kept over a reload), playback, a recording plan painted by dragging
and bound to the channel, users, application credentials (the secret shown once), the password
change, the operation log with a filter; forms show the server's refusals as it words them; a
refused token leads back to sign-in; player.html plays the HTTP-FLV, HLS and WHEP addresses the
server gives; shared.html's QR code decodes to its link. No page logs a console error or loses a
request. Screenshots are kept in the test's build folder (ui_pages/)."""
import json
import os
import subprocess
import time

import pytest

from conftest import run_ui_driver, start_ui_driver
from devices_support import ADMIN, ADMIN_PASSWORD, Platform, q, stop_all
from playback_checks import check_playback
from rtsp_camera import rtspvaz  # noqa: F401 (fixture)
from test_stream_server import probe_codecs, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
JSQR = os.path.join(HERE, "..", "..", "web", "node_modules", "jsqr", "dist", "jsQR.js")
SIZE = (320, 240)  # what Platform.push sends
PAGES = ["devices", "tree", "live", "playback", "plans", "users", "apps", "password", "logs",
         "player-flv", "player-hls", "player-whep", "shared"]


class PrefixedPlatform(Platform):
    """The platform's API calls under its public prefix."""
    prefix = ""

    def call(self, method, path, *args, **kwargs):
        return super().call(method, self.prefix + path, *args, **kwargs)


def server_text(body):
    """The error as the page words it: the server's msg, then its details."""
    details = [d for d in body.get("details") or [] if d]
    return f"{body['msg']}：{'；'.join(details)}" if details else body["msg"]


def online_channel(plat, device_id, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        items = plat.channels(device_id=device_id)["items"]
        if items and items[0]["status"]:
            return items[0]
        time.sleep(0.5)
    raise AssertionError("the pushed channel never came online")


def run_driver(plat, shots, plan, prefix=""):
    if not os.path.exists(JSQR):
        pytest.fail("web/node_modules is missing jsqr: run scripts/setup.sh (npm ci in web/)")
    return run_ui_driver("ui_pages.js", f"http://127.0.0.1:{plat.app_port}{prefix}/cloud/", shots, json.dumps(plan))


# Served at the root and behind a public prefix (the pages find their files and routes under it).
@pytest.mark.parametrize("prefix", ["", "/vms"])
def test_ui_pages(ombrino, prefix):
    shots = os.path.join(os.getcwd(), "ui_pages" + prefix.replace("/", "_"))
    os.makedirs(shots, exist_ok=True)
    plat = PrefixedPlatform(ombrino)
    plat.prefix = prefix
    try:
        plat.start(vaz_changes={"RtcConfig": {"Enable": "true", "ICEHostNATToIPs": q(["127.0.0.1"])}},
                   conf={"Server": {"PublicPrefix": q(prefix)}} if prefix else None)
        r = plat.add_device(name="界面相机", protocol="PUSH", network="LAN")
        assert r.code == 200, r
        device = r.json["device"]
        plat.push(r.json["rtmp_addr"])
        channel = online_channel(plat, device["id"])
        played = plat.play(channel["id"], active_second=600)
        assert played.code == 200, played
        addresses = played.json["address"]
        records = plat.call("GET", f"/records/months?channel_id={channel['id']}&source=CLOUD&dates=202601").code != 404
        got = run_driver(plat, shots, {
            "user": ADMIN, "password": ADMIN_PASSWORD, "device_name": device["name"],
            "channel": {"id": channel["id"], "name": channel["name"], "device_id": device["id"]},
            "addresses": addresses, "jsqr": JSQR, "records": records,
        }, prefix)
        assert got.get("ok"), got.get("why")
        assert got["consoleErrors"] == [] and got["failedRequests"] == [], got
        assert got["pages"] == PAGES, got["pages"]
        for name in PAGES:
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0

        # Forms: the refusal as the server words it (status 400 each).
        for form, f in got["forms"].items():
            assert f["status"] == 400 and f["body"]["msg"], (form, f)
            # Store and password failures are shown without their libraries' detail texts.
            quiet = f["body"].get("reason") in ("ErrStore", "ErrNameOrPasswd")
            want = f["body"]["msg"] if quiet else server_text(f["body"])
            assert f["shown"] == want.strip(), (form, f)
        assert set(got["forms"]) == {"device", "plan", "user", "app", "password"}, got["forms"]
        assert got["forms"]["app"]["body"]["msg"] == "AppID 长度不能小于 5 "

        assert got["editStatus"] == 200 and plat.devices(id=device["id"])["items"][0]["name"] == device["name"] + "·改", got

        # The tree: the channel online under its device, filed into the root group by the drag.
        assert got["treeChannel"] == channel["name"] and got["treeChannelOnline"] == 1, got
        assert got["bindStatus"] == 200 and [c["channel_id"] for c in got["bindBody"]] == [channel["id"]], got
        assert got["groupEmpty"] == "请输入分组名称", got
        assert got["groupMade"]["status"] == 200 and got["groupMade"]["body"]["pid"] == 1, got
        filed = plat.call("GET", "/groups?id=1").json
        assert [g["name"] for g in filed if not g["channel_id"]] == ["界面分组"], filed
        assert [g["channel_id"] for g in filed if g["channel_id"]] == [channel["id"]], filed

        # The grid: every engine plays the source's picture; the layout and the channel survive a reload.
        live = got["live"]
        # Auto takes WS-FLV: a grid of HTTP-FLV reads would stall past the browser's six
        # connections to a host.
        assert live["engine"] == "wsflv", live
        for engine in ("auto", "flv", "hls", "webrtc", "wsflv", "reloaded"):
            v = live[engine]
            assert (v["width"], v["height"]) == SIZE and v["t"] >= v["t0"] + 2, (engine, v)
        assert got["cells9"] == 9 and got["cellsAfterReload"] == 9, got
        assert live["reloadedEngine"] == "wsflv", live  # the cell's chosen engine is kept too
        assert got["snapshotName"].startswith(channel["id"] + "_") and got["snapshotName"].endswith(".png"), got
        assert "该通道不支持云台控制" in got["ptzNote"], got  # a pushed stream has no head to steer

        # The plan: Monday 01:00-03:00 painted by the drag, 05:00 by one half-hour; bound, unbound.
        saved = got["planSaved"]
        assert saved["status"] == 200, saved
        want = ["0"] * 168
        for h in (1, 2, 5):
            want[h] = "1"
        assert saved["body"]["plans"] == "".join(want) and saved["body"]["name"] == "界面计划", saved
        assert got["planBound"] == 200 and got["planUnbound"] == 200, got
        plan_id = saved["body"]["id"]
        assert plat.call("GET", f"/records/plans/{plan_id}/channels").json["items"] == [], "unbound"

        # The secret: shown once, as the server made it, gone from the page once closed.
        assert len(got["appSecretReply"]) == 24 and got["appSecretShown"] == got["appSecretReply"], got
        assert got["secretAfter"] is False, got

        # The log filtered by the operation's text lists only those entries.
        assert got["logRows"] and all("编辑录像计划" in row for row in got["logRows"]), got["logRows"]

        if records:  # the playback page asks the record routes and shows what they answer
            assert got["timelineStatus"] == 200, got
            assert got["sources"] == ["平台录像"], got

        assert "#/login" in got["unauthorized"]["url"] and got["unauthorized"]["message"] == "身份验证失败", got

        for kind in ("flv", "hls", "whep"):
            v = got["player_" + kind]
            assert (v["width"], v["height"]) == SIZE and v["t"] >= v["t0"] + 2, (kind, v)

        # The share page: its QR code is its link; the link carries the stream's address only.
        v = got["shared"]
        assert (v["width"], v["height"]) == SIZE, v
        assert got["sharedQr"] == got["sharedLink"], got
        assert got["sharedLink"].startswith(f"http://127.0.0.1:{plat.app_port}{prefix}/cloud/shared.html?live_url="), got
        assert plat.token not in got["sharedLink"] and "token" not in got["sharedLink"].lower(), got
    finally:
        stop_all(plat, [])


def test_ui_playback_plays_and_downloads_a_recording(ombrino):
    """A plan painted for the current hour in the weekly editor and bound to the channel there
    records it; the playback page marks today, shows the recorded spans and offers only the
    platform's recordings for this pushed channel; the wheel zooms the day timeline down to two
    minutes about the pointer and the buttons zoom it; a click plays from the second clicked; the
    merged download is named after channel and span and is an MP4 that ffprobe reads; the service
    worker (127.0.0.1 is a secure context) saves the same file under the same name."""
    shots = os.path.join(os.getcwd(), "ui_pages")
    os.makedirs(shots, exist_ok=True)
    plat = Platform(ombrino)
    try:
        plat.write()
        # The record service keeps 4 s MP4 fragments in the test's folder.
        plat.write_storage(Path=os.path.join(ombrino.root, "recordings"), Days=7, FragmentDurationS=4, Format="mp4")
        plat.restart()
        r = plat.add_device(name="录像相机", protocol="PUSH", network="LAN")
        assert r.code == 200, r
        plat.push(r.json["rtmp_addr"])
        channel = online_channel(plat, r.json["device"]["id"])
        save = os.path.join(shots, "download.mp4")
        got = run_ui_driver("ui_playback.js", f"http://127.0.0.1:{plat.app_port}/cloud/", shots,
                            json.dumps({"user": ADMIN, "password": ADMIN_PASSWORD, "channel_id": channel["id"], "save": save}))
        assert got.get("ok"), (got.get("why"), got.get("videoState"), got.get("shown"))
        assert got["consoleErrors"] == [] and got["failedRequests"] == [], got
        saved = got["planSaved"]
        assert saved["status"] == 200 and got["planBound"] == 200, got
        assert all(saved["body"]["plans"][h] == "1" for h in saved["hours"]), saved
        assert saved["body"]["plans"].count("1") == 2, saved
        bound = plat.call("GET", f"/records/plans/{saved['body']['id']}/channels").json["items"]
        assert [c["channel_id"] for c in bound] == [channel["id"]], bound
        assert time.localtime().tm_mday in got["marked"] and got["spans"] >= 1, got
        check_playback(got, channel["id"], secure=True)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height", "-of", "json", save],
                               capture_output=True, text=True, timeout=60)
        assert probe.returncode == 0, probe.stderr
        streams = json.loads(probe.stdout)["streams"]
        assert any(s["codec_type"] == "video" and (s["width"], s["height"]) == SIZE for s in streams), streams
    finally:
        stop_all(plat, [])


def test_ui_ptz_pad_steers_a_gb28181_camera(ombrino, tmp_path):
    """The live page's PTZ pad for a sipp GB28181 camera's channel: its presets listed as the
    camera answers them; holding LEFT at the pad's speed (50) sends the move and, let go, the
    stop; ZOOM_IN the same; a preset's "转到" sends the preset call; each PTZCmd as the camera must
    receive it. The playback page offers the camera's own recordings beside the platform's."""
    from test_api_ptz import CAM, CHANNEL, DEVICE, PtzCamera, ptz_cmd
    shots = os.path.join(os.getcwd(), "ui_pages")
    os.makedirs(shots, exist_ok=True)
    plat = Platform(ombrino)
    procs = []
    p = None
    try:
        plat.start(conf={"Sip": {"Password": q("12345678")}})
        plat.o.wait_port(plat.sip_port)
        cam = PtzCamera(str(tmp_path), plat.sip_port, "12345678")
        procs.append(cam)
        wait_until(lambda: plat.channel_status(CHANNEL) is True, 60, "the camera's channel online")
        ch = plat.channels(device_id=DEVICE)["items"][0]
        plan = {"user": ADMIN, "password": ADMIN_PASSWORD,
                "channel": {"id": ch["id"], "name": ch["name"], "device_id": DEVICE, "protocol": ch["protocol"]}}
        p = start_ui_driver("ui_ptz.js", f"http://127.0.0.1:{plat.app_port}/cloud/", shots, json.dumps(plan))
        want = {"LEFT": [ptz_cmd(0x02, 0x80, 0x80, 0x80), ptz_cmd(0x00)],
                "ZOOM_IN": [ptz_cmd(0x10, 0x80, 0x80, 0x80), ptz_cmd(0x00)],
                "goto Gate": [ptz_cmd(0x82, 0x00, 0x01)]}
        seen = 0
        got = None
        for line in p.stdout:
            if not line.startswith("{"):
                continue
            msg = json.loads(line)
            if "step" not in msg:
                got = msg
                break
            cmds = wait_until(lambda: (c := cam.ptz_cmds()[seen:]) and len(c) >= len(want[msg["step"]]) and c, 30,
                              "the camera's MESSAGEs for " + msg["step"])
            assert cmds == [(CAM, c) for c in want[msg["step"]]], (msg["step"], cmds)
            seen += len(cmds)
            p.stdin.write("checked\n")
            p.stdin.flush()
        p.wait(timeout=60)
        assert got and got.get("ok"), (got, p.stderr.read()[-3000:])
        assert got["consoleErrors"] == [] and got["failedRequests"] == [], got
        assert got["presets"][0].startswith("Gate") and got["presets"][1].startswith("预置位1"), got
        assert got["sources"] == ["平台录像", "设备录像"], got
    finally:
        if p and p.poll() is None:
            p.kill()
            p.wait()
        stop_all(plat, procs)


def test_player_says_when_the_browser_cannot_decode_h265(rtspvaz):
    """An H.265 camera published over RTSP, played by player.html as HTTP-FLV and HLS: neither
    brings a picture to this browser, and the page says so in words naming H.265 instead of
    showing a black picture."""
    rtspvaz.start_rtsp()
    enc = ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "bframes=2:keyint=50:open-gop=0:log-level=error",
           "-c:a", "aac", "-ar", "48000"]
    p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                          "-f", "lavfi", "-i", "sine=sample_rate=48000", *enc, "-f", "rtsp", "-rtsp_transport", "tcp",
                          rtspvaz.rtsp("live/hevc")], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    rtspvaz.procs.append(p)
    wait_until(lambda: "hevc" in (probe_codecs(rtspvaz.rtsp("live/hevc")) or []), 40, "the H.265 stream")
    got = run_ui_driver("ui_player.js", f"http://127.0.0.1:{rtspvaz.app_port}/cloud/player.html", "10",
                        rtspvaz.flv("hevc"), rtspvaz.hls("hevc"), timeout=300)
    assert got["ok"], got
    for r in got["results"]:
        assert r["pageErrors"] == [], r
        # No picture, and the page says why (the server's FLV carries no H.265, and hls.js reads
        # none from MPEG-TS), instead of a black screen.
        assert r["width"] == 0 and "H.265" in r["status"], got
        if r["address"].endswith(".m3u8"):
            assert r["status"].startswith(("浏览器不支持 H.265 解码", "HLS 播放方式不支持 H.265")), got
