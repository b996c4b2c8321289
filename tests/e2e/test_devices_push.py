"""PUSH devices end to end: ffmpeg publishes RTMP (2 s GOP, B-frames, 44.1 kHz AAC) to the
address that adding the device answered; the stream server's periodic stream report brings the
device online, silence of more than 20 s takes it offline, and a second stream of the same
device keeps it online while the first one stops. A device that was pushed when the server
stopped reads offline after the restart until it pushes again."""
import signal
import time


from devices_support import stream_report, wait_until


def stop(proc):
    proc.terminate()
    proc.wait(timeout=20)
    return time.monotonic()


def test_pushed_stream_brings_the_device_online_and_silence_takes_it_offline(plat):
    r = plat.add_device(name="pusher", protocol="PUSH", network="LAN")
    assert r.code == 200, r
    did = r.json["device"]["id"]
    assert did.startswith("R"), did
    url = r.json["rtmp_addr"]
    # The stream name: the device id and the channel's key (for PUSH its own id, did_01) joined.
    assert url == f"rtmp://127.0.0.1:{plat.rtmp_port}/live/{did}_{did}_01", r
    assert plat.device_status(did) is False
    played = plat.play(did + "_01")
    assert played.code != 200 and played.says("设备未推流"), played

    t0 = time.monotonic()
    first = plat.push(url)
    # The first stream report of the group arrives about one report interval (10 s) after the
    # publisher starts; 60 s leaves room for a loaded sanitizer build.
    plat.wait_device_status(did, True, timeout=60)
    print(f"online {time.monotonic() - t0:.1f}s after the publisher started")
    # The device's row and its channel's are two writes: the channel follows a moment later.
    wait_until(lambda: plat.channel_status(did + "_01") is True, 30, "the channel online with its device")
    # The device log is written by the core's log task, a moment after the status.
    plat.wait_remark(did, "推流上线")
    assert plat.play(did + "_01").code == 200

    # A second stream of the same device keeps the device online while the first one stops.
    second = plat.push(f"rtmp://127.0.0.1:{plat.rtmp_port}/live/{did}_second")
    wait_until(lambda: any(l.get("msg") == "收到流媒体保活信息" and l.get("StreamName") == f"{did}_second"
                           for l in plat.o.log_lines()), 60, "a report of the second stream")
    stopped = stop(first)
    wait_until(lambda: plat.channel_status(did + "_01") is False, 60, "first channel offline")
    print(f"first channel offline {time.monotonic() - stopped:.1f}s after its publisher stopped")
    # Past the first stream's silence limit, several report intervals of the second stream.
    time.sleep(12)
    assert plat.device_status(did) is True, plat.log_remarks(did)

    # The last stream stops: offline 20 s after its last report (that report lies up to one
    # report interval before the stop), give or take the 2 s pass and the store's queue.
    stopped = stop(second)
    plat.wait_device_status(did, False, timeout=60)
    took = time.monotonic() - stopped
    print(f"offline {took:.1f}s after the last publisher stopped")
    assert 8 <= took <= 45, took
    # Its device log comes from the log task, a moment after the status.
    plat.wait_remark(did, "停流下线", timeout=30)


def test_many_pushed_streams_seen_at_once_all_come_online(plat):
    # The stream server's report pass names every published stream; 100 new PUSH streams in
    # one pass are 100 status changes at once, none of which may be lost: a lost one would
    # leave its device offline while it streams (later reports find the stream known).
    n = 100
    ids = []
    for i in range(n):
        r = plat.add_device(name=f"burst{i}", protocol="PUSH", network="LAN")
        assert r.code == 200, r
        ids.append(r.json["device"]["id"])
    server = f"127.0.0.1:{plat.http_port}"

    def report_pass():
        for did in ids:
            r = plat.call("POST", "/vaz/groups", stream_report(f"{did}_{did}_01", server).encode(), token="")
            assert r.code == 200, r

    def online():
        return plat.rows("SELECT count(*) FROM devices WHERE status = 1")[0][0]

    def offline_channels():
        return [c["id"] for c in plat.channels(size=n)["items"] if not c["status"]]

    # Report passes as the stream server repeats them (every few seconds): a status the full
    # queue dropped must go out with a later pass, the device's and the channel's.
    deadline = time.monotonic() + 60
    while (online() < n or offline_channels()) and time.monotonic() < deadline:
        report_pass()
        time.sleep(2)
    assert online() == n, f"{online()} of {n} pushed devices online"
    assert offline_channels() == []


def test_a_device_pushed_when_the_server_stopped_reads_offline_after_the_restart(plat):
    # The push ended with the old process (stopped or killed): no stream comes back, so only
    # the start can take the stored online status back; an encoder that pushes again brings
    # it online as before.
    r = plat.add_device(name="pusher", protocol="PUSH", network="LAN")
    assert r.code == 200, r
    did = r.json["device"]["id"]
    url = r.json["rtmp_addr"]
    encoder = plat.push(url)
    plat.wait_device_status(did, True, timeout=60)
    wait_until(lambda: plat.channel_status(did + "_01") is True, 60, "channel online")
    for sig in (signal.SIGTERM, signal.SIGKILL):
        plat.o.stop(sig)
        stop(encoder)
        # The stop itself tells nobody: the store still says online.
        assert plat.device_status(did) is True and plat.channel_status(did + "_01") is True, sig
        offline_logs = [m for _, _, m in plat.log_remarks(did)].count("停流下线")
        plat.o.close()
        plat.restart()
        # 20 s after the start, give or take the first pass (5 s) and the 2 s passes.
        t0 = time.monotonic()
        plat.wait_device_status(did, False, timeout=60)
        wait_until(lambda: plat.channel_status(did + "_01") is False, 30, "channel offline")
        print(f"offline {time.monotonic() - t0:.1f}s after the restart ({sig.name})")
        wait_until(lambda: [m for _, _, m in plat.log_remarks(did)].count("停流下线") == offline_logs + 1, 30,
                   "one offline log")
        assert plat.play(did + "_01").code != 200
        encoder = plat.push(url)
        plat.wait_device_status(did, True, timeout=60)
        wait_until(lambda: plat.channel_status(did + "_01") is True, 60, "channel online again")
        assert plat.play(did + "_01").code == 200
    stop(encoder)

