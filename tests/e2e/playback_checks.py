"""What the playback page's driver (ui/ui_playback.js) saw, checked the same way wherever the
browser runs."""
import time

SIZE = (320, 240)  # what the test cameras send


def check_playback(got, channel_id, secure):
    """What ui_playback.js saw: sources, zoom, the play from the clicked second, the download's
    name and road (the server's own address; in a secure context the service worker's road as
    well, on the same file)."""
    assert got["sources"] == ["平台录像"], got  # no recordings on a pushed camera itself
    z = got["zoom"]
    assert z["dayLen"] == 86_400_000 and z["notches"] and z["notches"][-1]["len"] <= 120_000, z
    # The moment under the pointer stays there, to a pixel, at every notch.
    assert all(n["driftMs"] <= n["msPerPx"] + 2 for n in z["notches"]), z
    # A 4 s segment: a pixel of the day, a wide target once zoomed.
    assert got["spanPx"]["day"] <= 2 and got["spanPx"]["zoomed"] >= 40, got["spanPx"]
    b = got["buttons"]
    assert abs(b["out"] - 2 * b["before"]) <= 2 and abs(b["back"] - b["before"]) <= 2, b
    # Dragged 100 px left and back: the window moves 100 px of time later, then back.
    there, back = got["drag"]
    assert abs(there["shiftMs"] - 100 * there["msPerPx"]) <= 2 * there["msPerPx"], got["drag"]
    assert abs(back["shiftMs"] + there["shiftMs"]) <= 2 * back["msPerPx"], got["drag"]
    s = got["seek"]
    assert abs(s["asked"] - s["clicked"]) <= 1000, s
    assert s["expected"] is not None and abs(s["shownAt"] - s["expected"]) <= 1.5, s
    v = got["video"]
    assert (v["width"], v["height"]) == SIZE and v["t"] >= v["t0"] + 2, v
    digits = lambda ms: time.strftime("%Y%m%d%H%M%S", time.localtime(ms // 1000))
    span = got["downloadSpan"]
    assert got["downloadName"] == f"{channel_id}_{digits(span['start'])}_{digits(span['end'])}.mp4", got
    assert got["secure"] is secure, got
    # The browser's own download of the server's address: flat memory in the browser.
    assert "/records/cloud/download/" in got["downloadUrl"], got["downloadUrl"]
    if secure:  # the worker's road, which a file behind sign-in takes, saves the same bytes
        w = got["worker"]
        assert w["failure"] is None and "/sw-download/" in w["url"], w
        assert w["name"] == got["downloadName"] and w["size"] == got["savedSize"], (w, got["savedSize"])
