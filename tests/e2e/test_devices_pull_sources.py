"""PULL devices of every protocol the stream server pulls come online by what their source
answers (the RTMP handshake, an HTTP GET of the FLV stream or the HLS playlist, the SRT
handshake) and play; a port that speaks something else stays offline. The no-viewer limit
changed through PUT /configs/base applies to a running relay at once; the channel's log lists
its live entries; deleting the device answers success."""
import http.server
import subprocess
import threading
import time
import urllib.parse

import pytest

from devices_support import Platform, probe_codecs, q, relay_running, stop_all, wait_until
from test_srt import SRT_PUBLISH_ARGS, free_udp_port


@pytest.fixture
def world(ombrino):
    plat = Platform(ombrino)
    procs = []
    try:
        # 300 s without viewers as configured: only a change at run time can stop a relay sooner.
        plat.start({"HlsConfig": {"FragmentDurationMs": "1000"}}, conf={"Sip": {"MaxKeepaliveDuration": q("300s")}})
        yield plat, procs
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        stop_all(plat, [])


def published(plat, procs, name):
    """A camera pushing RTMP into the server's own stream server: its RTMP, HTTP-FLV and HLS
    outputs are the sources the PULL devices below fetch."""
    procs.append(plat.push(f"rtmp://127.0.0.1:{plat.rtmp_port}/live/{name}"))
    wait_until(lambda: relay_running(plat, name), 60, f"{name} published")


def srt_source(procs):
    """An SRT listener fed by ffmpeg over UDP."""
    udp, port = free_udp_port(), free_udp_port()
    procs.append(subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *SRT_PUBLISH_ARGS,
                                   f"udp://127.0.0.1:{udp}?pkt_size=1316"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    procs.append(subprocess.Popen(["srt-live-transmit", "-q", f"udp://127.0.0.1:{udp}",
                                   f"srt://127.0.0.1:{port}?mode=listener"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return port


def channel_logs(plat, channel_id):
    start, end = int(time.time()) - 600, int(time.time()) + 600
    r = plat.call("GET", f"/channels/{urllib.parse.quote(channel_id, safe='')}/logs?start_at={start}&end_at={end}")
    assert r.code == 200, r
    return [(i["bid"], i["status"]) for i in (r.json["items"] or [])]


def test_sources_of_each_protocol_come_online_and_play(world):
    plat, procs = world
    published(plat, procs, "src")
    srt = srt_source(procs)
    vaz = plat.http_port
    # An HTTP server that answers every GET with an error status.
    refusing = http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
    threading.Thread(target=refusing.serve_forever, daemon=True).start()
    # (name, address, online): what answers the protocol's first exchange comes online.
    cases = [
        ("rtmp", f"rtmp://127.0.0.1:{plat.rtmp_port}/live/src", True),
        ("http-flv", f"http://127.0.0.1:{vaz}/live/src.flv", True),
        ("hls", f"http://127.0.0.1:{vaz}/hls/src.m3u8", True),
        ("srt", f"srt://127.0.0.1:{srt}", True),
        ("rtmp to an http port", f"rtmp://127.0.0.1:{vaz}/live/src", False),
        ("flv refused", f"http://127.0.0.1:{refusing.server_port}/live/src.flv", False),
        ("srt where nobody listens", f"srt://127.0.0.1:{free_udp_port()}", False),
    ]
    ids = {name: plat.add_pull(url, name=name) for name, url, _ in cases}
    for name, url, online in cases:
        did = ids[name]
        if online:
            plat.wait_device_status(did, True, timeout=60)
            wait_until(lambda: plat.channel_status(did + "_01") is True, 60, f"{name}: channel online")
        else:
            plat.wait_remark(did, "设备被添加")
            assert plat.device_status(did) is False, name
            r = plat.play(did + "_01")
            assert r.code != 200 and r.says("device not online"), (name, r)
    for name, url, online in cases:
        if not online:
            continue
        did = ids[name]
        r = plat.play(did + "_01", active_second=1)
        assert r.code == 200, (name, r)
        flv = r.json["address"]["http_flv"]
        wait_until(lambda: "h264" in (probe_codecs(flv) or []), 90, f"{name}: the relay plays")
        # The channel's own live entry is in its log listing.
        wait_until(lambda: (did + "_01", "LIVE:ON") in channel_logs(plat, did + "_01"), 30, f"{name}: LIVE:ON listed")
    refusing.shutdown()


def test_changed_keepalive_applies_to_a_running_relay_and_delete_answers_success(world):
    plat, procs = world
    published(plat, procs, "cam")
    did = plat.add_pull(f"rtmp://127.0.0.1:{plat.rtmp_port}/live/cam")
    plat.wait_device_status(did, True, timeout=60)
    wait_until(lambda: plat.channel_status(did + "_01") is True, 60, "channel online")
    ch = did + "_01"
    name = f"{did}_{ch}"
    r = plat.play(ch, active_second=1)
    assert r.code == 200, r
    wait_until(lambda: relay_running(plat, name), 60, "relay started")
    # Unwatched, at 300 s it would run on; 3 s from now on stops it.
    base = plat.call("PUT", "/configs/base", {"max_keepalive_duration": 3})
    assert base.code == 200, base
    params = plat.call("GET", "/configs/params")
    assert params.code == 200 and params.json["base"]["max_keepalive_duration"] == 3, params
    wait_until(lambda: relay_running(plat, name) is False, 90, "relay stopped at the new limit", step=0.5)
    plat.wait_remark(did, "流断开，超过最大无人观看时间")
    assert (ch, "LIVE:OFF") in channel_logs(plat, ch)

    gone = plat.delete_device(did)
    assert gone.code == 200, gone
    assert gone.json["success"] == 1 and gone.json["failure"] == 0, gone
    assert "error" not in gone.json["result"][0], gone
    assert plat.devices(id=did)["total"] == 0
    assert plat.channels(device_id=did)["total"] == 0
