"""Device logs end to end: entries written by the core's own events and posted by the stream
server's senders are listed by device and by channel, a time window with only a start finds
entries, and the cron job of the shipped task format deletes what is older than its expiry."""
import os
import sqlite3
import time

import pytest

from devices_support import Platform, stop_all, wait_until

CRONTAB = """
[[Tasks]]
Key = "devlogs"
Cron = "0 0 3 * * *"
Func = { Name = "CleanDeviceLogs", Expired = "1h" }
"""


@pytest.fixture
def plat(ombrino):
    p = Platform(ombrino)
    try:
        p.write()
        with open(os.path.join(ombrino.configs, "crontab.toml"), "w", encoding="utf-8") as f:
            f.write(CRONTAB)
        p.restart()
        yield p
    finally:
        stop_all(p, [])


def post_log(plat, device_id, bid, status, remark):
    r = plat.call("POST", "/brisal/channels/logs",
                  {"device_id": device_id, "bid": bid, "status": status, "remark": remark, "ext": {}}, token="")
    assert r.code == 200, r
    return r.json


def remarks(reply):
    assert reply.code == 200, reply
    return sorted(i["remark"] for i in (reply.json["items"] or []))


def test_logs_by_device_and_channel_in_a_window_and_cleaned_by_cron(plat):
    r = plat.add_device(name="yard", protocol="PUSH", network="LAN")
    assert r.code == 200, r
    did = r.json["device"]["id"]
    plat.push(r.json["rtmp_addr"])
    plat.wait_remark(did, "推流上线", timeout=90)  # written by the core's status event

    post_log(plat, did, "", "info", "device-wide")
    post_log(plat, did, "01", "info", "first channel")
    post_log(plat, did, "02", "info", "second channel")
    # Ids the store would not take are refused before anything is written.
    bad = plat.call("POST", "/brisal/channels/logs", {"device_id": "../x", "status": "s"}, token="")
    assert bad.code == 400, bad

    start = int(time.time()) - 60
    by_device = plat.call("GET", f"/devices/logs?device_id={did}&start_at={start}&size=100")
    assert {"device-wide", "first channel", "second channel", "推流上线"} <= set(remarks(by_device))
    # A window in the future finds nothing; a start alone (no end) finds the entries.
    later = plat.call("GET", f"/devices/logs?device_id={did}&start_at={start + 3600}")
    assert remarks(later) == []

    end = start + 3600
    ch = plat.call("GET", f"/channels/{did}_01/logs?start_at={start}&end_at={end}&size=100")
    got = remarks(ch)
    assert "first channel" in got and "device-wide" in got and "second channel" not in got, got

    # An old entry (the insert stamps its own time, so it is aged in the file).
    db = sqlite3.connect(os.path.join(plat.o.configs, "data.db"), timeout=30)
    try:
        db.execute("UPDATE device_logs SET created_at = '2000-01-01 00:00:00+00:00' WHERE remark = 'second channel'")
        db.commit()
    finally:
        db.close()
    ran = plat.call("POST", "/ext/crontab/devlogs/exec")
    assert ran.code == 200, ran
    wait_until(lambda: not any(m == "second channel" for _, _, m in plat.log_remarks(did)), 30,
               "the aged entry deleted by the cron job")
    kept = [m for _, _, m in plat.log_remarks(did)]
    assert "first channel" in kept and "device-wide" in kept, kept
