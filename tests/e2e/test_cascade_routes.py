"""Superior platforms over the HTTP API of the running server: a platform is added, listed,
edited and deleted; channels of PUSH devices are shared with it, withdrawn and shared again;
the refusals answer as they should; a restart brings platforms and shares back from
the database; a deleted device's channels leave every platform. Only GB28181 channels are
shared: a superior's catalog holds no other kind, so a PUSH channel is refused with the reason. The superior's password is
shown masked in every reply and appears in no log, output or operation-log row. Registration
on the wire is not looked at: no superior answers on the configured port."""

import os
import sqlite3

from conftest import free_port


SECRET = "superior-Pw-7731"
DENIED = "权限不足"


def ok(r):
    assert r.code == 200, r
    return r.json


def superior(server_id, **changes):
    # The password first: the request log of a debug build keeps the start of a body.
    body = {"password": SECRET, "server_id": server_id, "name": "上级平台", "server_domain": "3402000000", "server_ip": "127.0.0.1",
            "server_port": str(free_port()), "heartbeat": 60, "register": 3600,
            "transport": "UDP", "enabled": True, "directory_size": 20}
    body.update(changes)
    return body


def push_channel(plat, name):
    r = plat.add_device(name=name, protocol="PUSH", network="LAN")
    assert r.code == 200, r
    return r.json["device"]["id"], r.json["device"]["id"] + "_01"


def gb_channel(plat, code, bid):
    """A GB28181 device added over the API with one channel as its catalog would store it
    (written into the table: no camera registers here)."""
    r = plat.add_device(name="gb-" + code[-4:], protocol="GB28181", code=code)
    assert r.code == 200, r
    db = sqlite3.connect(os.path.join(plat.o.configs, "data.db"), timeout=30)
    try:
        db.execute("INSERT INTO channels (id, device_id, bid, name, protocol) VALUES (?, ?, ?, ?, 'GB28181')",
                   (f"{code}_{bid}", code, bid, "cam-" + bid[-4:]))
        db.commit()
    finally:
        db.close()
    return code, f"{code}_{bid}"


def platforms(plat, token=None):
    return {p["server_id"]: p for p in ok(plat.call("GET", "/cascades", token=token))["items"]}


def shares(plat, cascade_id):
    out = ok(plat.call("GET", f"/cascades/{cascade_id}/channels?page=1&size=100"))
    return out["total"], {c["channel_id"]: c for c in out["items"]}


def test_platforms_are_added_edited_and_deleted_with_the_password_masked(plat):
    assert ok(plat.call("GET", "/cascades")) == {"items": []}
    added = ok(plat.call("POST", "/cascades", superior("  34020000002000000099 ", username="")))
    assert added["server_id"] == "34020000002000000099", added
    assert added["username"] == "34020000002000000001", added  # the server's own GB28181 id
    assert added["password"] == "******", added

    listed = platforms(plat)["34020000002000000099"]
    assert (listed["password"], listed["transport"], listed["directory_size"]) == ("******", "UDP", 20), listed
    assert plat.rows("SELECT password FROM cascades") == [(SECRET,)]

    for body, msg in ((superior("34020000002000000099"), "上级平台已存在，禁止重复添加"),
                      (superior("   "), "级联ID不能为空"),
                      (superior("34020000002000000098", directory_size=0), "目录大小不能小于 1")):
        r = plat.call("POST", "/cascades", body)
        assert r.code == 400 and r.json["msg"] == msg, r

    # The masked password sent back keeps the stored one.
    edited = ok(plat.call("PUT", "/cascades/34020000002000000099",
                          superior("34020000002000000099", name="改名", password="******", transport="tcp")))
    assert edited["password"] == "******"
    listed = platforms(plat)["34020000002000000099"]
    assert (listed["name"], listed["transport"]) == ("改名", "TCP"), listed
    assert plat.rows("SELECT password FROM cascades") == [(SECRET,)]
    missing = plat.call("PUT", "/cascades/nope", superior("nope"))
    assert missing.code == 400 and missing.json["reason"] == "ErrNotFound", missing

    blank = plat.call("DELETE", "/cascades/%20")
    assert blank.code == 400 and blank.json["msg"] == "级联ID不能为空", blank
    assert ok(plat.call("DELETE", "/cascades/34020000002000000099")) == {"cascade_id": "34020000002000000099"}
    assert platforms(plat) == {}

    plat.o.stop()
    assert SECRET not in plat.shown_text()
    assert SECRET not in repr(plat.rows("SELECT * FROM logs"))
    remarks = [r for (r,) in plat.rows("SELECT remark FROM logs")]
    for remark in ("添加 GB28181 上级平台", "修改 GB28181 上级平台", "删除 GB28181 上级平台"):
        assert remark in remarks, remarks


def test_channels_are_shared_withdrawn_and_kept_over_a_restart(plat):
    ok(plat.call("POST", "/cascades", superior("34020000002000000099")))
    dev_a, ch_a = gb_channel(plat, "34020000001320000071", "34020000001310000071")
    _, ch_b = gb_channel(plat, "34020000001320000072", "34020000001310000072")
    _, pushed = push_channel(plat, "cam-push")

    total, rows = shares(plat, "34020000002000000099")
    assert total == 3 and rows[ch_a]["cascade_id"] == "" and rows[ch_a]["custom_id"] == ch_a.split("_")[1], rows
    assert (rows[ch_a]["protocol"], rows[pushed]["protocol"]) == ("GB28181", "PUSH"), rows
    for ids in ([pushed], [ch_a, pushed]):
        r = plat.call("POST", "/cascades/34020000002000000099/channels", {"channel_ids": ids})
        assert r.code == 400 and r.json["msg"] == "只有国标（GB28181）通道可以共享给上级平台", r
        assert len(r.json["details"]) == 1 and pushed in r.json["details"][0], r
    assert plat.rows("SELECT channel_id FROM cascade_with_channels") == []
    body = {"channel_ids": [ch_a, ch_b]}
    assert ok(plat.call("POST", "/cascades/34020000002000000099/channels", body)) == body
    _, rows = shares(plat, "34020000002000000099")
    assert all(rows[c]["enable"] and rows[c]["cascade_id"] == "34020000002000000099" for c in body["channel_ids"])
    missing = plat.call("POST", "/cascades/34020000002000000099/channels", {"channel_ids": ["no-such-channel"]})
    assert missing.code == 400 and missing.json["reason"] == "ErrStore", missing

    # Custom ids: 20 characters exactly (the accepted form is the handler tests' part).
    for cid in ("34020000001320000007" + "1", "short"):
        r = plat.call("PUT", "/cascades/34020000002000000099/customid", {"channel_id": ch_a, "custom_id": cid})
        assert r.code == 400 and r.json["details"] == ["CustomID 长度不能小于 20"], r

    # Withdrawn rows stay, not shared, and can be shared again.
    assert ok(plat.call("DELETE", "/cascades/34020000002000000099/channels", {"channel_ids": [ch_a]}))
    _, rows = shares(plat, "34020000002000000099")
    assert not rows[ch_a]["enable"] and rows[ch_b]["enable"], rows
    ok(plat.call("POST", "/cascades/34020000002000000099/channels", {"channel_ids": [ch_a]}))
    ok(plat.call("DELETE", "/cascades/34020000002000000099/channels", {"channel_ids": [ch_b]}))
    assert ok(plat.call("POST", "/cascades/34020000002000000099/all", {"all_share_channels": True})) == \
        {"all_share_channels": True}
    offline = plat.call("POST", "/cascades/34020000002000000099/push")
    assert offline.code == 400 and offline.json["msg"] == "推送通道失败", offline

    # The channel list of the device API marks what is shared with the platform.
    listed = {c["id"]: c for c in plat.channels(cascade_id="34020000002000000099")["items"]}
    assert listed[ch_a]["cascade_share_enabled"], listed[ch_a]

    plat.o.stop()
    plat.restart()
    p = platforms(plat)["34020000002000000099"]
    assert p["all_share_channels"] and p["password"] == "******", p
    _, rows = shares(plat, "34020000002000000099")
    assert rows[ch_a]["enable"] and rows[ch_a]["custom_id"] == ch_a.split("_")[1] and not rows[ch_b]["enable"], rows

    # A deleted device's channels leave the platform.
    ok(plat.delete_devices([dev_a]))
    assert plat.rows("SELECT channel_id FROM cascade_with_channels") == [(ch_b,)]


def test_ordinary_users_manage_no_platform(plat):
    ok(plat.call("POST", "/cascades", superior("34020000002000000099")))
    viewer = plat.add_user("cascadeviewer", "cascade-viewer-pw")
    for method, path, body in (("GET", "/cascades", None), ("POST", "/cascades", superior("34020000002000000097")),
                               ("DELETE", "/cascades/34020000002000000099", None),
                               ("GET", "/cascades/34020000002000000099/channels", None),
                               ("POST", "/cascades/34020000002000000099/channels", {"channel_ids": ["x"]})):
        r = plat.call(method, path, body, token=viewer)
        assert r.code == 400 and r.json["msg"] == DENIED, (method, path, r)
    assert plat.call("GET", "/cascades", token="").code == 401
    assert list(platforms(plat)) == ["34020000002000000099"]
