"""ONVIF devices end to end: the ONVIF stand-in in front of a GStreamer RTSP camera is added with
its address and credentials; each media profile becomes a channel, and Play has the stream
server pull the camera's RTSP address with those credentials so that HTTP-FLV reads it."""
import os

import pytest

from devices_support import SUPPORT, Platform, Proc, probe_codecs, rtsp_camera, stop_all, wait_until

PASSWORD = "Onvif-pw:7@z"


@pytest.fixture
def world(ombrino):
    plat = Platform(ombrino)
    procs = []
    try:
        plat.start()
        cam, rtsp_port = rtsp_camera([f"/cam=h264+aac,auth=admin:{PASSWORD}"])
        procs.append(cam)
        onvif = Proc(["/usr/bin/python3", os.path.join(SUPPORT, "onvif_camera.py"), "--user", "admin", "--password",
                      PASSWORD, "--profiles", "2", "--rtsp", f"rtsp://127.0.0.1:{rtsp_port}/cam"])
        procs.append(onvif)
        yield plat, int(onvif.line("ready ").split()[0])
    finally:
        stop_all(plat, procs)


def test_onvif_device_gets_a_channel_per_profile_and_plays_through_the_relay(world):
    plat, onvif_port = world
    r = plat.add_device(name="gate", protocol="ONVIF", network="WAN", ip="127.0.0.1", port=onvif_port,
                        username="admin", password=PASSWORD, media_transport="TCP")
    assert r.code == 200, r
    dev = r.json["device"]
    did = dev["id"]
    assert did.startswith("O") and dev["network"] == "LAN", dev
    assert dev.get("password") in ("******", None, ""), dev
    chans = wait_until(lambda: (c := plat.channels(device_id=did)) and c["total"] == 2 and c, 60,
                       "one channel per profile")
    assert sorted(c["bid"] for c in chans["items"]) == ["profile_1", "profile_2"], chans
    assert sorted(c["id"] for c in chans["items"]) == [f"{did}_profile_1", f"{did}_profile_2"], chans
    plat.wait_device_status(did, True)

    played = plat.play(f"{did}_profile_1")
    assert played.code == 200, played
    flv = played.json["address"]["http_flv"]
    assert f"/live/{did}_profile_1.flv?" in flv, flv
    wait_until(lambda: probe_codecs(flv) == ["aac", "h264"], 90, "the ONVIF channel over HTTP-FLV")
    assert any(c["playing"] for c in plat.channels(device_id=did)["items"])
    shown = plat.shown_text()
    for secret in (PASSWORD, "Onvif-pw%3A7%40z"):
        assert secret not in shown
