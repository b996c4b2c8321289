"""GET /events end to end: it needs a signed-in caller (header or "token" query value) or the
address the server handed out for one stream; two subscribers of one stream keep receiving when
one leaves; what a stream carried before its subscriber came is handed to it; the SIP trace
stream carries no credentials; a page of another origin in headless Chromium follows a stream
and talks over a signalling socket."""
import http.server
import json
import os
import subprocess
import threading
import time
import urllib.parse

import pytest

from devices_gb import GbCamera, gb_platform
from devices_support import wait_until
from events_support import Stream, events_url

HERE = os.path.dirname(os.path.abspath(__file__))
SOCKETS = os.path.join(HERE, "sockets")
DEVICE = "34020000001320000021"
PASSWORD = "Sip-pw-4events"


@pytest.fixture
def world(ombrino):
    with gb_platform(ombrino, PASSWORD) as w:
        yield w


def status_of(url, headers=None):
    s = Stream(url, headers)
    wait_until(lambda: s.status is not None, 30, f"an answer from {url}")
    s.close()
    return s.status


def diagnosis_url(plat):
    """A finished diagnosis of a PULL channel whose source is away: its stream address."""
    did = plat.add_pull("rtsp://127.0.0.1:9/none")
    r = plat.call("POST", f"/explain/channels/{did}_01/play")
    assert r.code == 200, r
    return r.json["url"]


def test_events_need_a_signed_in_caller_or_the_address_made_for_the_stream(world):
    plat, _ = world
    url = diagnosis_url(plat)
    own = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)["token"][0]
    login = "Bearer " + plat.token
    cases = [
        ("nobody", events_url(plat, "stats"), None, 401),
        ("login token in the header", events_url(plat, "stats"), {"Authorization": login}, 200),
        ("login token in the query", events_url(plat, "stats", login), None, 200),
        ("the address handed out", url, None, 200),
        ("its token for another stream", events_url(plat, "stats", own), None, 401),
        ("its token for the SIP traces", events_url(plat, "protracted-sip-logs", own), None, 401),
    ]
    for name, target, headers, want in cases:
        assert status_of(target, headers) == want, name
    # A stream's token signs nobody in anywhere else.
    assert plat.call("GET", "/devices", token=own).code == 401
    assert plat.call("GET", "/stats", token="").code == 401


def test_two_subscribers_keep_receiving_when_one_leaves(world):
    plat, _ = world
    token = "Bearer " + plat.token
    a, b = Stream(events_url(plat, "stats", token)), Stream(events_url(plat, "stats", token))
    wait_until(lambda: a.data and b.data, 30, "both subscribers' first statistics")
    a.close()
    seen = len(b.data)
    wait_until(lambda: len(b.data) >= seen + 3, 30, "the other subscriber's next statistics")
    c = Stream(events_url(plat, "stats", token))
    wait_until(lambda: c.data, 30, "a later subscriber's statistics")
    b.close()
    c.close()


def test_what_a_stream_carried_before_its_subscriber_came_is_handed_to_it(world):
    plat, _ = world
    url = diagnosis_url(plat)
    # The run (status of an offline device, then the end) is over before anybody follows it.
    time.sleep(3)
    s = Stream(url)
    wait_until(lambda: s.data and s.data[-1]["type"] == "END", 30, "the run's events")
    s.close()
    assert [e["type"] for e in s.data] == ["TITLE", "STATUS", "END"], s.data
    assert s.data[1]["is_online"] is False, s.data[1]


def test_sip_trace_stream_carries_no_credentials(world, tmp_path):
    plat, procs = world
    s = Stream(events_url(plat, "protracted-sip-logs", "Bearer " + plat.token))
    wait_until(lambda: s.status == 200, 30, "the trace stream")
    cam = GbCamera(str(tmp_path), plat.sip_port, DEVICE, PASSWORD, [])
    procs.append(cam)
    plat.wait_device_status(DEVICE, True)
    wait_until(lambda: any("Authorization" in e["content"] for e in s.data), 30, "the camera's signed REGISTER")
    s.close()
    texts = [e["content"] for e in s.data]
    registers = [t for t in texts if t.startswith("REGISTER ") and "Authorization" in t]
    assert registers and all("Authorization: <redacted>" in t for t in registers), registers[:1]
    for t in texts:
        assert PASSWORD not in t and "response=" not in t, t
    # The camera did sign its REGISTER: its own record has the digest.
    assert "response=" in cam.text()


class Page(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=SOCKETS, **kw)

    def log_message(self, *a):
        pass


def test_page_of_another_origin_follows_a_stream_and_talks_over_a_socket(world):
    plat, _ = world
    if not os.path.isdir(os.path.join(SOCKETS, "node_modules", "playwright-core")):
        pytest.fail("tests/e2e/sockets/node_modules missing: run scripts/setup.sh")
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        query = urllib.parse.urlencode({"api": f"http://127.0.0.1:{plat.app_port}", "stream": "stats",
                                        "socket": "/devices/d1/rtc/s1", "token": plat.token})
        page = f"http://127.0.0.1:{srv.server_address[1]}/cross_origin.html?{query}"
        p = subprocess.run(["node", os.path.join(SOCKETS, "cross_origin.js"), page], capture_output=True, text=True,
                           timeout=120, env=dict(os.environ, NODE_PATH=os.path.join(SOCKETS, "node_modules")))
    finally:
        srv.shutdown()
    out = json.loads(p.stdout.strip().splitlines()[-1])
    assert "error" not in out, (out, p.stderr[-2000:])
    assert out["origin"] != f"http://127.0.0.1:{plat.app_port}", out
    r = out["result"]
    assert len(r["events"]) >= 2 and all(set(e) == {"mem", "cpu", "netup", "netdown", "disk"} for e in r["events"]), r
    assert r["refused"] is True, r
    assert r["socket"][0] == {"type": "webrtc"} and {"type": "pong"} in r["socket"], r
