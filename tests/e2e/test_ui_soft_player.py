"""The browser's players in headless Chromium, which has no native H.265 and whose MSE player
(mpegts.js) reads no G.711, against the real server pulling RTSP cameras (key frame every 2 s,
B-frames): an H.265 camera plays in a live grid cell on the software player's canvas (pictures
are drawn and the picture changes), read as WS-FLV; H.265 cameras with G.711 (read as HTTP-FLV)
and with AAC are heard; an H.264 camera with G.711 A-law sound at 8 kHz plays with its sound once
the cell's sound button is pressed (the picture through MSE, the sound beside it through
WebAudio, whose analyser hears it), silent before and after, opened cold (its sound starts
seconds after its picture) and again with the relay running. Where the H.265 decoder cannot be
loaded the cell says so in its own words. No console error, no failed request. Screenshots and
what the driver saw (seen.json) in ui_soft_player/."""
import json
import os

from conftest import PAIR_ADDRS, run_ui_driver
from devices_support import ADMIN, ADMIN_PASSWORD, SUPPORT, Platform, Proc, rtsp_camera, stop_all
from test_viewer_elsewhere import APP, in_ns, node, world  # noqa: F401 (fixture)


# The camera's sine is at 0.3: heard is above LOUD[0]; above LOUD[1] the sound plays twice over
# (blocks queued on top of each other).
LOUD = (0.05, 0.4)


def check_video(got):
    """What both viewers see of the H.265 and the H.264 + G.711 cameras."""
    assert got["ok"], got.get("why", got)
    assert not got["consoleErrors"] and not got["failedRequests"], (got["consoleErrors"], got["failedRequests"])
    h = got["hevc"]
    assert h["engine"].endswith("+soft"), h
    assert all(c["to"] > c["from"] for c in h["counts"]) and h["counts"][1]["from"] >= h["counts"][0]["to"], h
    assert h["changed"] and h["size"] == [320, 240], h
    assert "播放出错" not in h["status"] and "不支持" not in h["status"], h
    f = got["hevcFlv"]
    assert f["engine"] == "flv+soft" and f["counts"][0]["to"] > f["counts"][0]["from"], f
    assert f["mutedPeak"] == 0 and LOUD[0] < f["peak"] < LOUD[1], f
    g = got["g711"]
    assert g["engine"] == "wsflv" and g["plays"]["width"] == 320, g
    assert g["mutedPeak"] == 0 and g["button"] == "静音" and LOUD[0] < g["peak"] < LOUD[1], g
    assert g["offPeak"] == 0 and g["status"] == "", g
    # Opened again while the relay runs (the sound is in the stream's first tags): heard too.
    a = got["again"]
    assert a["plays"]["width"] == 320 and LOUD[0] < a["peak"] < LOUD[1], a
    # No decoder to be had: the page's own words.
    n = got["noDecoder"]
    assert n["blocked"] and n["status"].startswith("浏览器不支持 H.265 解码"), n
    assert "MediaMSEError" not in n["status"] and "播放出错" not in n["status"], n


def run_driver(plat, shots, plan):
    return run_ui_driver("ui_soft_player.js", f"http://127.0.0.1:{plat.app_port}/cloud/", shots, json.dumps(plan))


def test_ui_soft_player(ombrino):
    shots = os.path.join(os.getcwd(), "ui_soft_player")
    os.makedirs(shots, exist_ok=True)
    plat = Platform(ombrino)
    procs = []
    try:
        plat.start()
        cam, port = rtsp_camera(["/hevc=h265", "/g711=h264+pcma", "/hevcaac=h265+aac", "/hevcg711=h265+pcma"])
        procs.append(cam)
        hevc = plat.channels(device_id=plat.add_pull(f"rtsp://127.0.0.1:{port}/hevc", name="H265相机"))["items"][0]
        g711 = plat.channels(device_id=plat.add_pull(f"rtsp://127.0.0.1:{port}/g711", name="G711相机"))["items"][0]
        hevc_aac = plat.channels(device_id=plat.add_pull(f"rtsp://127.0.0.1:{port}/hevcaac", name="H265AAC相机"))["items"][0]
        hevc_g711 = plat.channels(device_id=plat.add_pull(f"rtsp://127.0.0.1:{port}/hevcg711", name="H265G711相机"))["items"][0]
        got = run_driver(plat, shots, {"admin": ADMIN, "adminPassword": ADMIN_PASSWORD,
                                       "hevc": {"id": hevc["id"], "name": hevc["name"]},
                                       "g711": {"id": g711["id"], "name": g711["name"]},
                                       "hevcAac": {"id": hevc_aac["id"], "name": hevc_aac["name"]},
                                       "hevcG711": {"id": hevc_g711["id"], "name": hevc_g711["name"]}})
        with open(os.path.join(shots, "seen.json"), "w") as f:
            json.dump(got, f, ensure_ascii=False, indent=1)
        check_video(got)
        assert got["mseHevc"] is False, "this browser decodes H.265 itself: the software way is not what plays"
        ha = got["hevcAac"]
        assert ha["engine"].endswith("+soft") and ha["counts"][0]["to"] > ha["counts"][0]["from"] and LOUD[0] < ha["peak"] < LOUD[1], ha
    finally:
        stop_all(plat, procs)


def test_ui_soft_player_elsewhere(world):
    """The same from another machine of the LAN with the shipped settings: the page at
    http://SERVER:10000 is no secure context, so the browser offers no WebCodecs; the H.265
    picture still comes from the WebAssembly decoder and the G.711 sound from WebAudio."""
    ombrino, v, procs = world
    shots = os.path.join(os.getcwd(), "ui_soft_player_elsewhere")
    os.makedirs(shots, exist_ok=True)
    cam = Proc(in_ns(v.ns, ["/usr/bin/python3", os.path.join(SUPPORT, "gst_rtsp_camera.py"), "--port", "0",
                             "--address", PAIR_ADDRS[1], "--mount", "/hevc=h265", "--mount", "/g711=h264+pcma",
                             "--mount", "/hevcG711=h265+pcma"]))
    try:
        port = int(cam.line("ready "))
        chans = {}
        for mount, name in (("hevc", "H265相机"), ("g711", "G711相机"), ("hevcG711", "H265G711相机")):
            code, out = v.call("POST", "/devices", {"name": name, "protocol": "PULL", "network": "LAN",
                                                    "url": f"rtsp://{PAIR_ADDRS[1]}:{port}/{mount}"})
            assert code == 200, out
            code, listed = v.call("GET", "/channels?device_id=" + out["device"]["id"])
            assert code == 200 and listed["items"], listed
            chans[mount] = {"id": listed["items"][0]["id"], "name": listed["items"][0]["name"]}
        got = node(v.ns, "ui_soft_player.js", APP + "/cloud/", shots,
                   json.dumps({"admin": "admin", "adminPassword": v.password, **chans}))
        with open(os.path.join(shots, "seen.json"), "w") as f:
            json.dump(got, f, ensure_ascii=False, indent=1)
        check_video(got)
        assert got["secure"] is False, got
    finally:
        cam.stop()
