"""GB28181 devices end to end: a sipp camera that registers with the configured SIP password is
added as a device; its catalog with a nested directory becomes channels with their directory
positions, the catalog of the camera's next registration replaces the channel set, Play sends the INVITE and the camera's PS
over RTP plays as HTTP-FLV. With an empty SIP password and open registration an unknown camera
is not added."""
import os
import subprocess

import pytest

from conftest import free_port, free_ports
from devices_gb import SCENARIOS, GbCamera, RtpPsSender, gb_platform
from devices_support import Platform, probe_codecs, q, stop_all, wait_until

DEVICE = "34020000001320000001"
DIR = "34020000002160000001"  # a directory (virtual organisation) entry
CAM1, CAM2, CAM3 = "34020000001310000001", "34020000001310000002", "34020000001310000003"
FIRST = [(DIR, "Building A", DEVICE, 1), (CAM1, "Door", DIR, 0), (CAM2, "Yard", DEVICE, 0)]
SECOND = [(DIR, "Building A", DEVICE, 1), (CAM1, "Door", DIR, 0), (CAM3, "Hall", DIR, 0)]


def rtp_range():
    # RTP ports of one server, claimed for this test process so that no other test takes them.
    base = free_ports(40)
    return base, base + 39


@pytest.fixture
def world(ombrino):
    with gb_platform(ombrino, "12345678", rtp_range()[0]) as w:
        yield w


def ch_id(bid):
    return f"{DEVICE}_{bid}"


def channel_map(plat):
    return {c["bid"]: c for c in plat.channels(device_id=DEVICE, size=100)["items"]}


def catalog_applied(plat, bids, timeout, what):
    try:
        return wait_until(lambda: (m := channel_map(plat)) and set(m) == bids and m, timeout, what)
    except AssertionError as e:
        raise AssertionError(f"{e}; stored: {sorted(channel_map(plat))}") from None


def test_registered_camera_is_added_its_catalogs_become_channels_and_a_channel_plays(world, tmp_path):
    plat, procs = world
    cam = GbCamera(str(tmp_path), plat.sip_port, DEVICE, "12345678", FIRST)
    procs.append(cam)
    wait_until(lambda: plat.device_status(DEVICE) is True, 60, "the registered camera stored online")
    dev = plat.devices(id=DEVICE)["items"][0]
    assert dev["protocol"] == "GB28181" and dev["network"] == "LAN", dev

    # The first catalog: the directory holds CAM1; CAM2 hangs off the device itself.
    first = catalog_applied(plat, {DIR, CAM1, CAM2}, 30, "the first catalog's channels")
    assert first[CAM1]["pid"] == ch_id(DIR), first[CAM1]
    assert first[DIR]["child_count"] == 1 and first[DIR]["is_dir"] is True, first[DIR]
    assert first[CAM1]["child_count"] == 0 and first[CAM1]["is_dir"] is False, first[CAM1]
    groups = dict(plat.rows("SELECT id, groups FROM channels WHERE device_id = ?", DEVICE))
    assert ch_id(DIR) in str(groups[ch_id(CAM1)]), groups

    # The camera restarts from the same address with a new catalog, which replaces the set:
    # CAM2 goes, CAM3 comes under the directory.
    cam.stop()
    cam = GbCamera(str(tmp_path), plat.sip_port, DEVICE, "12345678", SECOND, port=cam.port)
    procs.append(cam)
    second = catalog_applied(plat, {DIR, CAM1, CAM3}, 60, "the second catalog's channels")
    assert second[DIR]["child_count"] == 2, second[DIR]
    assert second[CAM3]["pid"] == ch_id(DIR), second[CAM3]
    assert plat.rows("SELECT channel_count FROM devices WHERE id = ?", DEVICE) == [(3,)]

    # Play sends the INVITE; the camera's PS over RTP comes out as HTTP-FLV.
    r = plat.play(ch_id(CAM1))
    assert r.code == 200, r
    offer = wait_until(cam.invite, 30, "the INVITE at the camera")
    sender = RtpPsSender(str(tmp_path), offer).start()
    procs.append(sender)
    flv = r.json["address"]["http_flv"]
    wait_until(lambda: probe_codecs(flv) == ["aac", "h264"], 60, "the camera's stream over HTTP-FLV")
    assert any(c["playing"] for c in plat.channels(device_id=DEVICE)["items"] if c["bid"] == CAM1)


def test_open_registration_without_a_password_does_not_add_unknown_devices(ombrino, tmp_path):
    plat = Platform(ombrino)
    try:
        plat.start(conf={"Sip": {"Password": q(""), "AllowRegisterWithoutPassword": "true"}})
        plat.o.wait_port(plat.sip_port)
        r = subprocess.run(["/usr/bin/sipp", "-sf", os.path.join(SCENARIOS, "register_open.xml"), "-key", "device",
                            DEVICE, "-m", "1", "-i", "127.0.0.1", "-p", str(free_port()), "-t", "u1", "-timeout",
                            "60s", f"127.0.0.1:{plat.sip_port}"], cwd=str(tmp_path), capture_output=True,
                           timeout=120, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stdout.decode("utf-8", "replace")[-3000:]
        # The keep-alives were online reports; the store's status task had them long before
        # the listing (it handles its queue in order, and a later add of a known device shows).
        marker = plat.add_device(name="after", protocol="PULL", network="LAN", url=f"rtsp://127.0.0.1:{free_port()}/a")
        assert marker.code == 200, marker
        plat.wait_remark(marker.json["device"]["id"], "设备被添加")
        assert plat.devices(id=DEVICE)["total"] == 0
        assert plat.rows("SELECT count(*) FROM devices WHERE id = ?", DEVICE) == [(0,)]
    finally:
        stop_all(plat, [])
