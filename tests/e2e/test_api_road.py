"""The HTTP API's main road for each way a camera comes in: sign in, add the device (PUSH, PULL)
or let it register (GB28181), find it and its channel online in the lists, play the channel,
read the addresses it answers with ffprobe (HTTP-FLV, RTMP, RTSP, HLS) and the FLV ones in
headless Chromium (mpegts.js over WebSocket and over HTTP: the clock advances and a frame is not
blank), stop it. The PUSH road runs on SQLite and on PostgreSQL; everything goes through the
routes, nothing reads the database."""
import urllib.parse

import pytest

from conftest import need_playwright
from devices_gb import GbCamera, gb_platform, play_until_flowing
from devices_support import Platform, probe_codecs, q, relay_running, rtsp_camera, stop_all, wait_until
from pg_cluster import PgCluster
from test_devices_gb28181 import CAM1, DEVICE, FIRST, rtp_range

PROBED = ("http_flv", "rtmp", "rtsp", "hls")
BROWSER = ("ws_flv", "http_flv")
SIZE = (320, 240)  # every camera of these tests


def chromium_flv(url):
    """mpegts.js in headless Chromium on an FLV address (http:// or ws://): the page's result."""
    from test_outputs import PageServer
    from test_stream_server import play_page
    need_playwright()
    src = urllib.parse.quote(url, safe="")
    return play_page(PageServer, f"outputs_player.html?kind=mpegts&type=flv&advance=2&src={src}", 60000)


def wait_listed_online(plat, did, channel_id, timeout=90):
    """The device and its channel both online in GET /devices and GET /channels."""
    def online():
        devs = plat.devices(id=did)["items"]
        chans = {c["id"]: c for c in plat.channels(device_id=did, size=100)["items"]}
        return (len(devs) == 1 and devs[0]["status"] is True and channel_id in chans
                and chans[channel_id]["status"] is True and chans[channel_id])
    return wait_until(online, timeout, f"{did} and {channel_id} listed online", step=0.5)


def play_everywhere(plat, channel_id, played=None):
    """POST play (unless played is its reply already), every address read, DELETE play; the
    addresses."""
    r = played or plat.play(channel_id, active_second=180)
    assert r.code == 200, r
    assert r.json["channel_id"] == channel_id, r
    addr = r.json["address"]
    assert set(PROBED) | set(BROWSER) <= set(addr), addr
    for key in PROBED:
        wait_until(lambda: probe_codecs(addr[key]) == ["aac", "h264"], 90, f"{key} reads h264+aac")
    faults = {}
    for key in BROWSER:
        # As the browser's cell does on opening: play first (a relay without viewers may have
        # ended since the last reader left), then read the address.
        again = plat.play(channel_id, active_second=180)
        assert again.code == 200, again
        live = again.json["address"]
        wait_until(lambda: probe_codecs(live["http_flv"]) == ["aac", "h264"], 90, "the stream is live again")
        got = chromium_flv(live[key])
        if not (got.get("ok") and (got["width"], got["height"]) == SIZE and got["t"] >= got["t0"] + 2
                and got["variance"] > 100):
            faults[key] = got
    assert not faults, faults
    assert any(c["playing"] for c in plat.channels(device_id=channel_id.split("_")[0])["items"]
               if c["id"] == channel_id)
    stopped = plat.stop_play(channel_id)
    assert stopped.code == 200 and stopped.json == {"id": channel_id}, stopped
    return addr


@pytest.fixture
def pg():
    cluster = PgCluster().start()
    try:
        yield cluster
    finally:
        cluster.stop()


@pytest.mark.parametrize("db", ["sqlite", "postgres"])
def test_push_device_road(ombrino, db, request):
    conf = {"Dsn": request.getfixturevalue("pg").dsn()} if db == "postgres" else {}
    plat = Platform(ombrino)
    try:
        plat.start(conf=conf)
        r = plat.add_device(name="road pusher", protocol="PUSH", network="LAN")
        assert r.code == 200, r
        did = r.json["device"]["id"]
        assert r.json["rtmp_addr"].startswith(f"rtmp://127.0.0.1:{plat.rtmp_port}/live/{did}_"), r
        plat.push(r.json["rtmp_addr"])
        wait_listed_online(plat, did, did + "_01")
        play_everywhere(plat, did + "_01")
    finally:
        stop_all(plat, [])


def test_pull_device_road(ombrino):
    plat = Platform(ombrino)
    procs = []
    try:
        plat.start(conf={"Sip": {"MaxKeepaliveDuration": q("5s")}})
        cam, port = rtsp_camera(["/open=h264+aac"])
        procs.append(cam)
        r = plat.add_device(name="road camera", protocol="PULL", network="LAN", url=f"rtsp://127.0.0.1:{port}/open")
        assert r.code == 200 and r.json["rtmp_addr"] == "", r
        did = r.json["device"]["id"]
        ch = did + "_01"
        wait_listed_online(plat, did, ch)
        addr = play_everywhere(plat, ch)
        # Stopped by the route: the relay goes without waiting for the viewers' time-out.
        name = urllib.parse.urlsplit(addr["http_flv"]).path.rsplit("/", 1)[1].removesuffix(".flv")
        wait_until(lambda: relay_running(plat, name) is False, 60, "the relay stopped")
    finally:
        stop_all(plat, procs)


def test_gb28181_camera_road(ombrino, tmp_path):
    with gb_platform(ombrino, "12345678", rtp_range()[0]) as (plat, procs):
        cam = GbCamera(str(tmp_path), plat.sip_port, DEVICE, "12345678", FIRST)
        procs.append(cam)
        ch = f"{DEVICE}_{CAM1}"
        wait_listed_online(plat, DEVICE, ch)
        r = play_until_flowing(plat, cam, ch, str(tmp_path), procs, active_second=180)
        play_everywhere(plat, ch, played=r)
