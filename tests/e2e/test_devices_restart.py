"""A restart keeps the devices, their channels and their status: the store holds them across
the stop, and the bridges take the stored devices up again at start, without the start waiting
on sources that never answer."""
import concurrent.futures
import time


from conftest import free_port
from devices_support import camera_world as world  # noqa: F401  (fixture)
from devices_support import BlackHole, Platform, rtsp_camera, stop_all, wait_until



def listing(plat):
    devices = {d["id"]: d for d in plat.devices(size=100)["items"]}
    channels = {c["id"]: c for c in plat.channels(size=100)["items"]}
    return devices, channels


def test_restart_keeps_devices_channels_and_status(world):
    plat, cam = world
    up = plat.add_pull(f"rtsp://127.0.0.1:{cam}/open", name="up")
    down = plat.add_pull(f"rtsp://127.0.0.1:{free_port()}/open", name="down")
    r = plat.add_device(name="pusher", protocol="PUSH", network="LAN")
    assert r.code == 200, r
    push = r.json["device"]["id"]
    plat.wait_remark(up, "鉴权通过")
    plat.wait_remark(down, "设备被添加")
    devices, channels = listing(plat)
    assert {up, down, push} <= set(devices)
    assert {up + "_01", down + "_01", push + "_01"} <= set(channels)

    assert plat.o.stop() == 0, plat.o.stderr()[-3000:]
    stored = dict(plat.rows("SELECT id, status FROM devices"))
    assert stored[up] == 1 and stored[down] == 0 and stored[push] == 0, stored
    plat.o.close()
    plat.restart()

    again, again_channels = listing(plat)
    assert set(again) == set(devices)
    assert set(again_channels) == set(channels)
    for did in devices:
        for key in ("name", "protocol", "url", "network"):
            assert again[did].get(key) == devices[did].get(key), (did, key)
    # The start-up pass reports the stored devices again; the reachable one is online again.
    plat.wait_remark(up, "服务重启")
    plat.wait_device_status(up, True)
    wait_until(lambda: plat.channel_status(up + "_01") is True, 60, "channel of the reachable device online")
    assert plat.device_status(down) is False
    assert plat.device_status(push) is False
    assert plat.play(up + "_01").code == 200


def test_restart_with_unanswering_pull_sources_serves_at_once(world):
    plat, cam = world
    hole = BlackHole()
    try:
        # Reachable sources stored before and after the silent ones: whatever order the start
        # takes them in, one of them comes after the silent ones.
        ups = [plat.add_pull(f"rtsp://127.0.0.1:{cam}/open", name="up-first")]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda i: plat.add_pull(f"rtsp://127.0.0.1:{hole.port}/h{i}", name=f"hole{i}"), range(30)))
        ups.append(plat.add_pull(f"rtsp://127.0.0.1:{cam}/open", name="up-last"))
        for up in ups:
            plat.wait_remark(up, "鉴权通过")
        assert plat.o.stop() == 0, plat.o.stderr()[-3000:]
        plat.o.close()
        t0 = time.monotonic()
        # Each of the 30 sources holds its probes for their line limits (about 4 s): handed over
        # one after another they would keep the start, or the sources behind them, waiting two
        # minutes; a start that does not wait on them serves within seconds, and 60 s leaves
        # room for the sanitizer build.
        plat.restart(timeout=300)
        took = time.monotonic() - t0
        print(f"HTTP port answered {took:.1f}s after the start with 30 unanswering PULL sources")
        assert took < 60, took
        for up in ups:
            wait_until(lambda: [m for _, _, m in plat.log_remarks(up)].count("鉴权通过") >= 2, 60 - took,
                       f"{up} probed and online again after the restart")
            assert plat.device_status(up) is True
    finally:
        hole.close()
