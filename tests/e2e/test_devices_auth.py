"""Pull-stream authentication on: the play addresses carry a token signed with the configured
secret; a player on the HTTP-FLV address without it, with a token of another stream or with a
forged one is dropped at once, a player with the token of its stream keeps reading."""
import urllib.parse

import pytest

from devices_support import Platform, curl_bytes, probe_codecs, q, rtsp_camera, stop_all, wait_until

SECRET = "e2e-vaz-secret-7"


@pytest.fixture
def world(ombrino):
    plat = Platform(ombrino)
    procs = []
    try:
        plat.start(conf={"Server": {"EnabledPullStreamAuth": "true", "VazSecret": q(SECRET)}})
        cam, port = rtsp_camera(["/open=h264+aac"])
        procs.append(cam)
        yield plat, port
    finally:
        stop_all(plat, procs)


def with_query(url, **changes):
    parts = urllib.parse.urlsplit(url)
    query = dict(urllib.parse.parse_qsl(parts.query))
    for k, v in changes.items():
        if v is None:
            query.pop(k, None)
        else:
            query[k] = v
    return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))


def test_player_without_a_valid_token_is_dropped_and_one_with_it_keeps_reading(world):
    plat, cam = world
    one = plat.add_pull(f"rtsp://127.0.0.1:{cam}/open", name="one")
    other = plat.add_pull(f"rtsp://127.0.0.1:{cam}/open", name="other")
    for did in (one, other):
        plat.wait_remark(did, "鉴权通过")
    played = {did: plat.play(did + "_01", active_second=120) for did in (one, other)}
    for did, r in played.items():
        assert r.code == 200, r
        for key, url in r.json["address"].items():
            assert "?token=" in url and "&expired=" in url, (key, url)
    flv = played[one].json["address"]["http_flv"]
    token = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(flv).query))["token"]
    other_token = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(
        played[other].json["address"]["http_flv"]).query))["token"]
    wait_until(lambda: probe_codecs(flv) == ["aac", "h264"], 60, "the relay with its token")

    # With its own token the player keeps reading until curl itself gives up (exit 28).
    rc, full, took = curl_bytes(flv, 8)
    print(f"with token: {full} bytes in {took:.1f}s")
    assert rc == 28 and full > 100_000, (rc, full)

    # Without it, with another stream's token or a forged one: dropped well before curl gives
    # up (the stream server is told within about a second; 8 s leaves room for the sanitizer).
    forged = token[:-4] + ("AAAA" if not token.endswith("AAAA") else "BBBB")
    for name, url in [("none", with_query(flv, token=None)), ("other stream", with_query(flv, token=other_token)),
                      ("forged", with_query(flv, token=forged)), ("empty", with_query(flv, token=""))]:
        rc, got, took = curl_bytes(url, 8)
        print(f"{name}: {got} bytes in {took:.1f}s, curl exit {rc}")
        assert rc != 28, (name, rc, got, took)
        assert got < full / 2, (name, got, full)
    logs = [l for l in plat.o.log_lines() if l.get("msg") == "无权访问流"]
    assert logs and all(l.get("streamName") == f"{one}_{one}_01" for l in logs), logs
    assert SECRET not in plat.shown_text()
