"""Groups end to end over the HTTP API: a tree of groups is built, renamed and cut back,
channels of PUSH devices are filed into groups, and a group shared with a level-3 account
shows that account only the shared groups and the channels granted with them; a channel that
was not granted is refused to its play request."""


DENIED = "权限不足"
VIEWER, VIEWER_PW = "groupviewer", "group-viewer-pw"


def ok(r):
    assert r.code == 200, r
    return r.json


def refused(r, msg):
    return r.code == 400 and r.json and r.json.get("msg") == msg


def add_group(plat, name, pid, token=None):
    return ok(plat.call("POST", "/groups", {"name": name, "pid": pid}, token=token))


def push_channel(plat, name):
    """A PUSH device's channel id (the device answers with channel did_01)."""
    r = plat.add_device(name=name, protocol="PUSH", network="LAN")
    assert r.code == 200, r
    return r.json["device"]["id"] + "_01"


def listing(plat, gid, token=None):
    return ok(plat.call("GET", f"/groups?id={gid}", token=token))


def test_a_tree_is_built_renamed_filled_and_cut_back(plat):
    east = add_group(plat, "east", 1)
    west = add_group(plat, "west", 1)
    sub = add_group(plat, "sub", east["id"])
    assert (east["level"], sub["level"], sub["pid"]) == (1, 2, east["id"]), (east, sub)
    deep = sub
    for i in range(2):
        deep = add_group(plat, f"deep{i}", deep["id"])
    assert deep["level"] == 4
    too_deep = plat.call("POST", "/groups", {"name": "five", "pid": deep["id"]})
    assert refused(too_deep, "分组层级不能超过4层"), too_deep

    # An edit renames; the parent stays where it was.
    renamed = ok(plat.call("PUT", f"/groups/{sub['id']}", {"name": "sub2", "pid": west["id"]}))
    assert (renamed["name"], renamed["pid"]) == ("sub2", east["id"]), renamed

    c1, c2 = push_channel(plat, "cam1"), push_channel(plat, "cam2")
    bound = ok(plat.call("POST", f"/groups/{sub['id']}", {"channels": [c1, c2]}))
    assert [b["channel_id"] for b in bound] == [c1, c2], bound
    missing = plat.call("POST", f"/groups/{sub['id']}", {"channels": [c1, "R000000000_01"]})
    assert refused(missing, "通道不存在"), missing
    rows = listing(plat, sub["id"])
    assert [r.get("channel_id") for r in rows if r.get("channel_id")] == [c1, c2], rows
    top = listing(plat, east["id"])
    assert [(r["name"], r["sub_count_device"]) for r in top] == [("sub2", 2)], top
    assert [r["name"] for r in listing(plat, 1)] == ["east", "west"]

    gone = ok(plat.call("DELETE", f"/groups/{east['id']}"))
    assert sorted(gone) == sorted([east["id"], sub["id"], deep["id"], deep["pid"]]), gone
    assert [r["name"] for r in listing(plat, 1)] == ["west"]
    assert plat.rows("SELECT count(*) FROM group_with_channels") == [(0,)]
    assert refused(plat.call("DELETE", "/groups/1"), "根分组不能删除")
    assert refused(plat.call("DELETE", "/groups/abc"), "ID格式有误")
    assert refused(plat.call("DELETE", "/groups/0"), "ID不能为空")
    assert [r["name"] for r in listing(plat, 0)] == ["本域"]


def test_a_shared_group_is_all_a_viewer_sees_and_plays(plat):
    viewer = plat.add_user(VIEWER, VIEWER_PW)
    a = add_group(plat, "a", 1)
    a1 = add_group(plat, "a1", a["id"])
    b = add_group(plat, "b", 1)
    mine, theirs = push_channel(plat, "mine"), push_channel(plat, "theirs")
    ok(plat.call("POST", f"/groups/{a1['id']}", {"channels": [mine]}))
    ok(plat.call("POST", f"/groups/{b['id']}", {"channels": [theirs]}))
    assert listing(plat, 1, token=viewer) == []
    assert plat.channels(token=viewer)["total"] == 0

    share = {"username": VIEWER, "is_share": True, "include_children": True}
    shared = ok(plat.call("POST", f"/groups/{a1['id']}/share", share))
    assert (shared["group_id"], shared["username"]) == (a1["id"], VIEWER), shared
    # The ancestors are shared along, so the path to the group shows; the sibling does not.
    assert [r["name"] for r in listing(plat, 1, token=viewer)] == ["a"]
    assert [r["name"] for r in listing(plat, a["id"], token=viewer)] == ["a1"]
    rows = listing(plat, a1["id"], token=viewer)
    assert [r["channel_id"] for r in rows] == [mine], rows
    assert listing(plat, b["id"], token=viewer) == []
    seen = plat.channels(token=viewer, size=100)
    assert [c["id"] for c in seen["items"]] == [mine], seen

    # The granted channel gets past the grant check (its device is not pushing yet).
    played = plat.play(mine, token=viewer)
    assert not refused(played, DENIED) and played.says("设备未推流"), played
    assert refused(plat.play(theirs, token=viewer), DENIED)
    # The viewer changes no group.
    assert refused(plat.call("POST", "/groups", {"name": "x", "pid": 1}, token=viewer), DENIED)
    assert refused(plat.call("POST", f"/groups/{a1['id']}/share", share, token=viewer), DENIED)

    users = ok(plat.call("GET", f"/groups/{a1['id']}/share/users"))
    assert users["total"] == 1 and users["items"][0]["username"] == VIEWER, users
    page = ok(plat.call("GET", "/groups/share/list?page=1&size=10"))
    assert page["total"] == 3 and sorted(s["group_id"] for s in page["item"]) == sorted([1, a["id"], a1["id"]]), page
    edited = ok(plat.call("PUT", f"/groups/share/{a1['id']}", {"username": VIEWER, "expire_time": 1900000000}))
    assert edited["expire_time"] == 1900000000, edited
    assert refused(plat.call("PUT", f"/groups/share/{b['id']}", {"username": VIEWER, "expire_time": 1}),
                   "分组共享不存在")

    # Unsharing takes the group and its grants back; the ancestors stay shared.
    ok(plat.call("POST", f"/groups/{a1['id']}/share", dict(share, is_share=False)))
    assert listing(plat, a["id"], token=viewer) == []
    assert plat.channels(token=viewer)["total"] == 0
    assert refused(plat.play(mine, token=viewer), DENIED)
