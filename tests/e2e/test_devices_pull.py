"""PULL devices end to end: the RTSP probe decides online, authenticated or offline for a
GStreamer camera with an open and a Digest-protected mount, a closed port and a port that never
answers; Play answers the six addresses and the relay plays in four of them; with no viewer the
relay stops after the keep-alive time, unless the channel records; addresses the stream server
cannot pull are refused; the credentials appear nowhere. Sources of the other schemes:
test_devices_pull_sources.py."""
import time

import pytest

from conftest import free_port
from devices_support import BlackHole, Platform, probe_codecs, q, relay_running, rtsp_camera, stop_all, wait_until

USER, PASSWORD = "camuser", "Pw4pull-9x7"
# WebRTC is off in the shipped vaz.toml: the play route names only what the stream server serves.
ADDRESS_KEYS = {"hls", "http_flv", "ws_flv", "rtmp", "rtsp"}


@pytest.fixture
def world(ombrino):
    plat = Platform(ombrino)
    procs = []
    try:
        plat.start({"HlsConfig": {"FragmentDurationMs": "1000"}},
                   conf={"Sip": {"MaxKeepaliveDuration": q("5s")}})
        cam, port = rtsp_camera(["/open=h264+aac", f"/auth=h264+aac,auth={USER}:{PASSWORD}"])
        procs.append(cam)
        yield plat, port, procs
    finally:
        stop_all(plat, procs)


def test_probe_sets_status_and_play_follows_it_for_each_kind_of_source(world):
    plat, cam, procs = world
    hole = BlackHole()
    procs.append(hole)
    closed = free_port()
    # (name, address, device online, channel online, reason logged, play error)
    cases = [
        ("closed", f"rtsp://{USER}:{PASSWORD}@127.0.0.1:{closed}/auth", False, False, "设备被添加",
         "device not online"),
        ("black hole", f"rtsp://{USER}:{PASSWORD}@127.0.0.1:{hole.port}/auth", False, False, "设备被添加",
         "device not online"),
        ("wrong password", f"rtsp://{USER}:not-{PASSWORD}@127.0.0.1:{cam}/auth", True, False,
         "鉴权未通过(用户名/密码错误)", "鉴权未通过(用户名/密码错误)"),
        ("right password", f"rtsp://{USER}:{PASSWORD}@127.0.0.1:{cam}/auth", True, True, "鉴权通过", None),
        ("open mount", f"rtsp://127.0.0.1:{cam}/open", True, True, "鉴权通过", None),
    ]
    ids = {}
    for name, url, *_ in cases:
        # The add probes the source before it answers; the black hole must not hold it for long.
        ids[name] = plat.add_pull(url, name=name)
        assert ids[name].startswith("P"), ids[name]
    for name, url, dev_on, ch_on, reason, play_err in cases:
        did = ids[name]
        plat.wait_remark(did, reason)
        plat.wait_device_status(did, dev_on)
        wait_until(lambda: plat.channel_status(did + "_01") is ch_on, 30, f"{name}: channel status {ch_on}")
        chans = plat.channels(device_id=did)
        assert chans["total"] == 1 and chans["items"][0]["id"] == did + "_01", (name, chans)
        r = plat.play(did + "_01")
        if play_err is None:
            assert r.code == 200, (name, r)
            assert set(r.json["address"]) == ADDRESS_KEYS, (name, r)
        else:
            assert r.code != 200 and r.says(play_err), (name, r)
    # Offline sources stay offline: no "online" report ever came for them.
    for name in ("closed", "black hole"):
        assert "设备上线" not in [m for _, _, m in plat.log_remarks(ids[name])], name
        assert plat.device_status(ids[name]) is False
    # The wrong password: the device is reachable, its channel is not.
    assert plat.device_status(ids["wrong password"]) is True
    assert plat.channel_status(ids["wrong password"] + "_01") is False
    # Neither password is in a log line, a device log or a reply.
    assert PASSWORD not in plat.shown_text()


def test_played_relay_reads_in_four_outputs_then_stops_without_viewers(world):
    plat, cam, procs = world
    did = plat.add_pull(f"rtsp://{USER}:{PASSWORD}@127.0.0.1:{cam}/auth")
    plat.wait_remark(did, "鉴权通过")
    ch = did + "_01"
    # Alive for 45 s whatever the viewers do, so that gaps between the probes below stop nothing.
    r = plat.play(ch, active_second=45)
    assert r.code == 200, r
    assert r.json["channel_id"] == ch
    addr = r.json["address"]
    assert set(addr) == ADDRESS_KEYS, addr
    # A PULL channel's key is its own id: the stream is the device id and the channel id joined.
    name = f"{did}_{ch}"
    for key in ADDRESS_KEYS:
        assert f"/{name}" in addr[key] and "?expired=" in addr[key], (key, addr[key])
    assert addr["rtmp"].startswith(f"rtmp://127.0.0.1:{plat.rtmp_port}/live/{name}?"), addr
    assert addr["rtsp"].startswith(f"rtsp://127.0.0.1:{plat.rtsp_port}/live/{name}?"), addr
    assert addr["http_flv"].startswith(f"http://127.0.0.1:{plat.http_port}/live/{name}.flv?"), addr
    for key in ("http_flv", "rtmp", "rtsp", "hls"):
        # The relay comes up within the stream server's pull time-out; HLS needs segments.
        wait_until(lambda: probe_codecs(addr[key]) == ["aac", "h264"], 60, f"{key} reads h264+aac")
    # A second Play of the running stream answers the addresses and starts nothing new.
    again = plat.play(ch, active_second=1)
    assert again.code == 200, again
    assert any(c["playing"] for c in plat.channels(device_id=did)["items"])

    # Nobody watches: past the active time and the keep-alive time (5 s here) the relay stops.
    t0 = time.monotonic()
    wait_until(lambda: relay_running(plat, name) is False, 180, "relay stopped without viewers", step=0.5)
    print(f"relay stopped {time.monotonic() - t0:.1f}s after the last player")
    plat.wait_remark(did, "流断开，超过最大无人观看时间")
    # One start only: the second Play found the stream running.
    assert [s for _, s, _ in plat.log_remarks(did) if s.startswith("LIVE")] == ["LIVE:ON", "LIVE:OFF"]
    assert not any(c["playing"] for c in plat.channels(device_id=did)["items"])

    # The address's password is nowhere the server shows it.
    edited = plat.edit_device(did, name="renamed", password="", url=f"rtsp://{USER}:{PASSWORD}@127.0.0.1:{cam}/auth")
    assert edited.code == 200, edited
    listed = plat.devices(id=did)
    assert listed["total"] == 1 and listed["items"][0]["name"] == "renamed"
    assert PASSWORD not in plat.shown_text()


@pytest.fixture
def slow_idle_world(ombrino):
    """An idle limit longer than the stream server's report interval (10 s), so that only the
    idle rule can stop a stream nobody watches."""
    plat = Platform(ombrino)
    procs = []
    try:
        plat.start({"HlsConfig": {"FragmentDurationMs": "1000"}}, conf={"Sip": {"MaxKeepaliveDuration": q("15s")}})
        cam, port = rtsp_camera(["/open=h264+aac"])
        procs.append(cam)
        yield plat, port, procs
    finally:
        stop_all(plat, procs)


def test_a_channel_bound_to_a_plan_after_an_idle_spell_is_not_stopped_as_idle(slow_idle_world):
    plat, cam, procs = slow_idle_world
    did = plat.add_pull(f"rtsp://127.0.0.1:{cam}/open")
    plat.wait_remark(did, "鉴权通过")
    ch, name = did + "_01", f"{did}_{did}_01"
    # Played and never watched: its active time (25 s) outlasts the idle limit (15 s).
    r = plat.play(ch, active_second=25)
    assert r.code == 200, r
    started = time.monotonic()
    wait_until(lambda: relay_running(plat, name) is True, 60, "the pull")
    time.sleep(max(0.0, 18 - (time.monotonic() - started)))
    # Now bound to a plan that records all week: the next report switches recording on while
    # the stream is still idle since its start.
    plan = plat.call("POST", "/records/plans", {"name": "全周", "enabled": True, "plans": "1" * 168})
    assert plan.code == 200, plan
    bound = plat.call("POST", f"/records/plans/{plan.json['id']}/channels", {"channel_ids": [ch]})
    assert bound.code == 200, bound
    # Past the active time, the idle limit and several reports and keep-alive passes.
    deadline = time.monotonic() + 40
    while time.monotonic() < deadline:
        assert relay_running(plat, name) is not False, "the recording pull was stopped as idle"
        time.sleep(0.5)
    assert [s for _, s, _ in plat.log_remarks(did) if s.startswith("LIVE")] == ["LIVE:ON"], plat.log_remarks(did)


# (address, accepted): the schemes the stream server can pull, and what it must never be handed.
ADDRESSES = [
    ("file:///etc/passwd", False),
    ("gopher://x", False),
    ("/tmp/a", False),
    ("", False),
    ("ftp://127.0.0.1/a.flv", False),
    ("javascript:alert(1)", False),
    ("rtsp://127.0.0.1:{p}/a", True),
    ("rtsps://127.0.0.1:{p}/a", False),  # the relay pull has no TLS client: refused, not accepted and never played
    ("rtmp://127.0.0.1:{p}/live/a", True),
    ("rtmps://127.0.0.1:{p}/live/a", False),
    ("http://127.0.0.1:{p}/live/a.flv", True),
    ("https://127.0.0.1:{p}/hls/a.m3u8", True),
    ("srt://127.0.0.1:{p}?streamid=a", True),
]


def test_pull_address_is_checked_against_the_schemes_the_stream_server_pulls(world):
    plat, _, _ = world
    for template, accepted in ADDRESSES:
        url = template.format(p=free_port())
        before = plat.rows("SELECT count(*) FROM devices")[0][0]
        r = plat.add_device(name="x", protocol="PULL", network="LAN", url=url)
        after = plat.rows("SELECT count(*) FROM devices")[0][0]
        if accepted:
            assert r.code == 200, (url, r)
            assert after == before + 1, url
        else:
            assert r.code == 400, (url, r)
            # A clear refusal: more than the bare "bad request" text.
            assert r.json and r.json.get("reason") == "ErrBadRequest", (url, r)
            assert r.json.get("details") or r.json.get("msg") not in ("", "请求参数有误"), (url, r)
            assert after == before, f"{url!r} was refused but left a device behind"
