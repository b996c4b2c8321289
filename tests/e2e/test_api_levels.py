"""Who may do what through the HTTP API. A level-3 account granted one channel lists and plays
that channel only and changes no device; a level-2 administrator manages devices and accounts
but not the server's tasks; the built-in administrator reaches everything; without a token
nothing is served. Refused requests change nothing."""
import pytest

from devices_support import camera_world as world  # noqa: F401  (fixture)
from devices_support import password_digest, wait_until

DENIED = "权限不足"
VIEWER, VIEWER_PW = "viewer3", "viewer-pw-3"
OPERATOR, OPERATOR_PW = "operator", "operator-pw-2"
MADE_PW = "made-pw-1"


@pytest.fixture
def accounts(world):
    """Two PULL devices on the camera (the viewer is granted the first one's channel), a
    level-3 viewer and a level-2 operator: (plat, {"admin"|"viewer"|"operator": token}, ids)."""
    plat, cam = world
    ids = [plat.add_pull(f"rtsp://127.0.0.1:{cam}/open", name=n) for n in ("granted", "other")]
    for did in ids:
        wait_until(lambda: plat.devices(id=did)["items"][0]["status"] is True, 60, f"{did} online")
    tokens = {"admin": plat.token, "viewer": plat.add_user(VIEWER, VIEWER_PW),
              "operator": plat.add_user(OPERATOR, OPERATOR_PW, is_admin=True)}
    r = plat.call("PUT", f"/channels/users/{VIEWER}", {"channel_ids": [ids[0] + "_01"]})
    assert r.code == 200 and r.json == {"result": "ok"}, r
    yield plat, tokens, ids


def refused(r):
    return r.code == 400 and r.json and r.json.get("reason") == "ErrBadRequest" and r.json.get("msg") == DENIED


def test_each_level_reaches_its_routes_and_no_further(accounts):
    plat, tokens, (granted, other) = accounts
    new_pull = {"name": "by {who}", "protocol": "PULL", "network": "LAN", "url": "rtsp://127.0.0.1:9/x"}
    made = {"password": password_digest(MADE_PW), "enabled": True}
    # (who, method, path, body, allowed); a body's name may hold {who}.
    cases = [
        ("viewer", "POST", f"/channels/{granted}_01/play", {}, True),
        ("viewer", "POST", f"/channels/{other}_01/play", {}, False),
        ("viewer", "POST", "/devices", new_pull, False),
        ("viewer", "PUT", f"/devices/{granted}", {"name": "renamed by viewer"}, False),
        ("viewer", "DELETE", "/devices", {"ids": [granted]}, False),
        ("viewer", "GET", f"/channels/users/{VIEWER}", None, False),
        ("viewer", "PUT", f"/channels/users/{VIEWER}", {"channel_ids": [f"{other}_01"]}, False),
        ("viewer", "POST", "/users", dict(made, username="madebyviewer"), False),
        ("viewer", "GET", "/ext/crontab", None, False),
        ("viewer", "POST", "/ext/crontab/reload", {}, False),
        ("operator", "POST", f"/channels/{other}_01/play", {}, True),
        ("operator", "POST", "/devices", new_pull, True),
        ("operator", "GET", f"/channels/users/{VIEWER}", None, True),
        ("operator", "POST", "/users", dict(made, username="madebyoperator"), True),
        ("operator", "GET", "/ext/crontab", None, False),
        ("admin", "GET", "/ext/crontab", None, True),
        ("admin", "POST", "/devices", new_pull, True),
    ]
    faults = []
    for who, method, path, body, allowed in cases:
        if isinstance(body, dict) and "name" in body:
            body = dict(body, name=body["name"].format(who=who))
        r = plat.call(method, path, body, token=tokens[who])
        if allowed and r.code != 200 or not allowed and not refused(r):
            faults.append((who, method, path, r))
    assert not faults, faults

    # Nothing the refusals asked for happened.
    names = sorted(d["name"] for d in plat.devices(size=100)["items"])
    assert names == ["by admin", "by operator", "granted", "other"], names
    assert plat.login("madebyoperator", MADE_PW)
    r = plat.call("POST", "/login", {"username": "madebyviewer", "password": password_digest(MADE_PW)}, token="")
    assert r.code != 200, r
    grants = plat.call("GET", f"/channels/users/{VIEWER}")
    assert grants.code == 200 and grants.json == [f"{granted}_01"], grants


def test_a_viewer_lists_only_what_it_was_granted(accounts):
    plat, tokens, (granted, other) = accounts
    mine = plat.channels(token=tokens["viewer"], size=100)
    assert [c["id"] for c in mine["items"]] == [f"{granted}_01"] and mine["total"] == 1, mine
    assert plat.channels(token=tokens["viewer"], device_id=other)["total"] == 0
    everything = plat.channels(token=tokens["operator"], size=100)
    assert {c["id"] for c in everything["items"]} == {f"{granted}_01", f"{other}_01"}, everything
    # Granting nothing takes the channel away again.
    r = plat.call("PUT", f"/channels/users/{VIEWER}", {"channel_ids": []})
    assert r.code == 200, r
    assert plat.channels(token=tokens["viewer"])["total"] == 0
    assert refused(plat.play(f"{granted}_01", token=tokens["viewer"]))


# (method, path): routes behind the sign-in, asked without a token or with a forged one.
SIGNED_IN = [("GET", "/devices"), ("GET", "/channels"), ("POST", "/devices"), ("DELETE", "/devices"),
             ("POST", "/channels/x_01/play"), ("DELETE", "/channels/x_01/play"), ("GET", "/users"),
             ("GET", "/ext/crontab")]


def test_without_a_valid_token_nothing_is_served(accounts):
    plat, tokens, _ = accounts
    forged = tokens["viewer"][:-4] + ("AAAA" if not tokens["viewer"].endswith("AAAA") else "BBBB")
    faults = []
    for method, path in SIGNED_IN:
        for token in ("", forged):
            r = plat.call(method, path, {} if method != "GET" else None, token=token)
            if r.code != 401 or not r.json or not r.json.get("reason"):
                faults.append((method, path, bool(token), r))
    assert not faults, faults
    assert plat.devices()["total"] == 2
