"""Diagnosis end to end: the status diagnosis of a registered GB28181 camera and the video
diagnosis of its channel and of a PULL channel walk their steps on the run's event stream,
titles first, each step's finding after, and end with the verdict and the end; the device's
signed REGISTER is not shown."""
import json

import pytest

from conftest import free_ports
from devices_gb import GbCamera, gb_platform, play_until_flowing
from devices_support import rtsp_camera, wait_until
from events_support import Stream

DEVICE = "34020000001320000031"
CH = "34020000001310000031"
PASSWORD = "Sip-pw-4diag"


@pytest.fixture
def world(ombrino):
    with gb_platform(ombrino, PASSWORD, free_ports(40)) as w:
        yield w


def follow(url):
    """The run's events, from its address, until its end."""
    s = Stream(url)
    try:
        wait_until(lambda: s.data and s.data[-1]["type"] == "END", 90, f"the end of the run at {url}")
    finally:
        s.close()
    return s.data


def run(plat, path):
    r = plat.call("POST", path)
    assert r.code == 200, r
    assert "&token=" in r.json["url"], r.json
    return follow(r.json["url"])


def types(events):
    return [e["type"] for e in events]


def test_gb28181_device_and_channel_diagnoses_walk_to_their_verdicts(world, tmp_path):
    plat, procs = world
    cam = GbCamera(str(tmp_path), plat.sip_port, DEVICE, PASSWORD, [(CH, "Door", DEVICE, 0)])
    procs.append(cam)
    wait_until(lambda: plat.channel_status(f"{DEVICE}_{CH}") is True, 60, "the camera's channel")

    ev = run(plat, f"/explain/devices/{DEVICE}/status")
    assert types(ev) == ["TITLE", "STATUS", "TITLE", "DEVICE_INFO", "END"], ev
    status = ev[1]
    assert status["is_online"] is True and status["register_err"] == "OK", status
    assert status["register_history"], status
    assert "REGISTER" in status["last_register_sip"], status
    assert "response=" not in status["last_register_sip"] and PASSWORD not in json.dumps(ev), status
    assert "<CmdType>DeviceInfo</CmdType>" in ev[3]["last_device_info"], ev[3]

    play_until_flowing(plat, cam, f"{DEVICE}_{CH}", str(tmp_path), procs, 120)
    ev = run(plat, f"/explain/channels/{DEVICE}_{CH}/play")
    assert types(ev) == ["TITLE", "STATUS", "TITLE", "PLAYSIP", "TITLE", "STREAM", "RESULT", "END"], ev
    assert [e["title"] for e in ev if e["type"] == "TITLE"] == ["诊断设备状态", "诊断信令交互", "诊断视频流"], ev
    assert ev[3]["status"] == "OK" and ev[3]["logs"], ev[3]
    assert ev[5]["read_bytes_sum"] > 0 and ev[5]["video_codec"], ev[5]


def test_pull_channel_diagnosis_walks_to_its_verdict(world):
    plat, procs = world
    cam, port = rtsp_camera(["/open=h264+aac"])
    procs.append(cam)
    did = plat.add_pull(f"rtsp://127.0.0.1:{port}/open")
    plat.wait_device_status(did, True)
    ev = run(plat, f"/explain/channels/{did}_01/play")
    assert types(ev) == ["TITLE", "STATUS", "TITLE", "PLAYSIP", "TITLE", "STREAM", "RESULT", "END"], ev
    assert ev[1]["is_online"] is True, ev[1]
    assert ev[3]["status"] == "OK", ev[3]
    # The relay's input is the server's own pull of the source: its bytes count.
    assert ev[5]["publish_type"] == "PULL" and ev[5]["read_bytes_sum"] > 0, ev[5]
    # A source that is away: the walk stops at the device's state.
    away = plat.add_pull("rtsp://127.0.0.1:9/none", name="away")
    ev = run(plat, f"/explain/channels/{away}_01/play")
    assert types(ev) == ["TITLE", "STATUS", "END"] and ev[1]["is_online"] is False, ev
