"""The control API of the in-process stream server, driven over loopback with curl and ffmpeg:
statistics of a published stream, kicking its publisher, a relay pull from an ffmpeg RTMP
origin, and the storage settings written into release.vaz.toml with numbered copies."""
import json
import os
import subprocess
import tomllib

from conftest import curl, free_port
from test_stream_server import PUBLISH_ARGS, StreamServer, probe_codecs, vaz, wait_until  # noqa: F401 (fixture)


def api(vaz, method, path, body=None):
    args = ["-X", method, f"http://127.0.0.1:{vaz.http_port}{path}"]
    if body is not None:
        args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
    return json.loads(curl(*args))


def group_of(vaz, name):
    data = api(vaz, "GET", "/api/stat/all_group").get("data") or []
    return next((g for g in data if g["stream_name"] == name), None)


def test_statistics_list_the_publisher_and_a_kick_closes_it(vaz):
    vaz.start()
    pub = vaz.publish("cam1")
    g = wait_until(lambda: (x := group_of(vaz, "cam1")) and x["pub"]["session_id"] and x, 30, "cam1 in all_group")
    assert g["app_name"] == "live"
    assert g["video_codec"] == "H264"
    assert g["pub"]["base_type"] == "PUB"
    one = api(vaz, "GET", "/api/stat/group?stream_name=cam1")
    assert one["code"] == 0 and one["data"]["stream_name"] == "cam1"
    assert api(vaz, "GET", "/api/groups/cam1")["data"]["pub"]["session_id"] == g["pub"]["session_id"]
    assert api(vaz, "GET", "/api/stat/group?stream_name=none") == {"code": 11001, "msg": "group不存在"}

    wrong = api(vaz, "POST", "/api/ctrl/kick_session", {"stream_name": "cam1", "session_id": "RTMPPUBSUB999999"})
    assert wrong["code"] == 11002
    kick = api(vaz, "POST", "/api/ctrl/kick_session", {"stream_name": "cam1", "session_id": g["pub"]["session_id"]})
    assert kick == {"code": 0, "msg": "success"}
    # The publisher's connection is closed: ffmpeg ends on its own.
    pub.wait(timeout=30)
    wait_until(lambda: not (x := group_of(vaz, "cam1")) or not x["pub"]["session_id"], 30, "cam1 without publisher")


def test_relay_pull_from_an_ffmpeg_origin_plays(vaz):
    vaz.start()
    origin_port = free_port()
    origin_url = f"rtmp://127.0.0.1:{origin_port}/live/src"
    origin = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *PUBLISH_ARGS, "-listen", "1", origin_url],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    vaz.procs.append(origin)
    # The origin accepts one connection only: no probe of its port; the pull retries instead.
    r = api(vaz, "POST", "/api/ctrl/start_relay_pull",
            {"url": origin_url, "stream_name": "pulled", "pull_retry_num": 20, "pull_timeout_ms": 10000})
    assert r["code"] == 0, r
    assert r["data"]["stream_name"] == "pulled"
    vaz.wait_playable(vaz.flv("pulled"), timeout=40)
    stop = api(vaz, "POST", "/api/ctrl/stop_relay_pull?stream_name=pulled")
    assert stop["code"] == 0, stop
    assert api(vaz, "POST", "/api/ctrl/stop_relay_pull") == {"code": 10001, "msg": "请求参数错误"}


def test_storage_settings_round_trip_into_release_file(vaz):
    vaz.start()
    release = os.path.join(vaz.o.root, "configs", "release.vaz.toml")
    cfg = api(vaz, "GET", "/api/configs")
    assert cfg["storage"]["secret"] == ""
    # Storage folders must lie below HttpApiConfig.StorageRoot, the program's ./r by default.
    records = os.path.join(vaz.o.root, "r", "records")
    for days in (5, 6):
        cfg["storage"].update(path=records, days=days, disk_usage_ratio=80,
                              fragment_duration_s=20, format="ts")
        assert api(vaz, "PUT", "/api/configs", cfg) == {"msg": "OK"}
    assert api(vaz, "GET", "/api/configs")["storage"]["days"] == 6
    with open(release, "rb") as f:
        table = {k.lower(): v for k, v in tomllib.load(f)["Storage"].items()}
    assert table["days"] == 6
    assert table["path"] == records
    copies = [n for n in os.listdir(os.path.dirname(release)) if n.startswith("release.vaz.toml.")]
    assert copies, os.listdir(os.path.dirname(release))
    for path in ("/", "/etc", os.path.join(vaz.o.root, "records")):
        bad = dict(cfg["storage"], path=path)
        r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                            f"http://127.0.0.1:{vaz.http_port}/api/configs", "--data-binary",
                            json.dumps({"storage": bad})], capture_output=True, timeout=20)
        assert r.stdout.decode() == "400", path
