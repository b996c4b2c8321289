"""An operator's browser on another machine of the LAN, with the shipped settings: the server runs
in one network namespace (its only device beside loopback is one end of a veth pair, so it finds
its LAN address as a host with one interface does) and the viewer in another. A PUSH camera
(ffmpeg over RTMP) and an RTSP camera publish from the viewer's side; from there the operator
signs in, plays every live address the play route hands out with ffmpeg and the browser player
page with mpegts.js, has the playback page (hls.js in Chromium) paint a plan, record and play
the recording, and plays the recorded span's playlist with ffmpeg. Without a signed address
nobody reads a segment; the interface's origin gets its cross-origin answers."""
import hashlib
import json
import os
import re
import subprocess
import tempfile
import time
import urllib.parse

import pytest

from conftest import PAIR_ADDRS, need_playwright, run_ui_driver
from devices_support import PUSH_ARGS, SUPPORT
from playback_checks import check_playback
from test_stream_server import SHIPPED_VAZ_TOML

SRV, VIEWER = PAIR_ADDRS
APP = f"http://{SRV}:10000"  # the shipped HTTP port; also the interface's origin
SIZE = (320, 240)

WS_READ = """
import asyncio, sys, time, websockets
async def main(url, out, secs):
    end = time.monotonic() + secs
    async with websockets.connect(url, max_size=None, open_timeout=10) as ws:
        with open(out, 'wb') as f:
            while time.monotonic() < end:
                try:
                    m = await asyncio.wait_for(ws.recv(), timeout=max(0.1, end - time.monotonic()))
                except asyncio.TimeoutError:
                    break
                f.write(m if isinstance(m, bytes) else m.encode())
asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
"""


def in_ns(ns, argv):
    return ["ip", "netns", "exec", ns, *argv]


def fetch(ns, url, method="GET", headers=None, data=None, max_time=20):
    """curl inside the namespace: (status, lower-case headers, body)."""
    with tempfile.TemporaryDirectory() as d:
        hf, bf = os.path.join(d, "h"), os.path.join(d, "b")
        argv = ["curl", "-sS", "--max-time", str(max_time), "-X", method, "-D", hf, "-o", bf, "-w", "%{http_code}"]
        for k, v in (headers or {}).items():
            argv += ["-H", f"{k}: {v}"]
        if data is not None:
            argv += ["--data-binary", "@-"]
        r = subprocess.run(in_ns(ns, argv + [url]), input=data, capture_output=True, timeout=max_time + 10)
        code = int(r.stdout.decode().strip() or 0)
        heads = {}
        if os.path.exists(hf):
            with open(hf, encoding="latin-1") as f:
                block = f.read().strip().split("\r\n\r\n")[-1]
            for line in block.splitlines()[1:]:
                k, _, v = line.partition(":")
                heads[k.strip().lower()] = v.strip()
        body = open(bf, "rb").read() if os.path.exists(bf) else b""
    return code, heads, body


class Viewer:
    """The application's API as the browser on the viewer's machine calls it."""

    def __init__(self, ns):
        self.ns, self.token = ns, None

    def call(self, method, path, body=None):
        h = {"Content-Type": "application/json"}
        if self.token:
            h["Authorization"] = "Bearer " + self.token
        code, _, b = fetch(self.ns, APP + path, method, h, json.dumps(body).encode() if body is not None else None, 60)
        try:
            return code, json.loads(b)
        except ValueError:
            return code, b.decode("utf-8", "replace")


def decode(ns, url, seconds=8, before=()):
    """ffmpeg in the namespace reads seconds of url and decodes them: (frames, error lines)."""
    r = subprocess.run(in_ns(ns, ["ffmpeg", "-nostdin", "-v", "error", "-nostats", "-progress", "pipe:1", *before,
                                  "-i", url, "-t", str(seconds), "-f", "null", "-"]),
                       capture_output=True, text=True, timeout=seconds + 60)
    frames = [int(m) for m in re.findall(r"^frame=(\d+)", r.stdout, re.M)]
    errors = [l for l in r.stderr.splitlines() if l.strip()]
    if r.returncode != 0:
        errors.append(f"exit {r.returncode}")
    return (frames[-1] if frames else 0), errors


def wait_for(what, fn, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = fn()
        if got:
            return got
        time.sleep(0.5)
    raise AssertionError(f"{what}: not within {timeout}s")


def host_of(url):
    return urllib.parse.urlsplit(url.replace("webrtc://", "http://", 1)).hostname


def node(ns, script, *args, timeout=600):
    return run_ui_driver(script, *args, timeout=timeout, ns=ns)


@pytest.fixture
def world(ombrino, netns):
    """The server on its shipped settings in its namespace, signed in from the viewer's."""
    need_playwright()
    srv, viewer = netns.pair()
    os.makedirs(ombrino.configs, exist_ok=True)
    with open(SHIPPED_VAZ_TOML, encoding="utf-8") as f:
        shipped = f.read()
    with open(os.path.join(ombrino.configs, "vaz.toml"), "w", encoding="utf-8") as f:
        f.write(shipped)
    # Short segments, kept on a disk that other tests fill: the recording settings only.
    with open(os.path.join(ombrino.configs, "release.vaz.toml"), "w", encoding="utf-8") as f:
        f.write(f'[Storage]\nPath = "{os.path.join(ombrino.root, "r")}"\nDays = 7\nFragmentDurationS = 4\n'
                'Format = "mp4"\nDiskUsageRatio = 100\n')
    # A fresh install writes its defaults and the administrator's password; the slide captcha is
    # switched off for the browser driver, nothing else is changed.
    ombrino.start(netns=srv)
    conf = os.path.join(ombrino.configs, "config.toml")
    wait_for("the first start's password", lambda: "管理员初始密码" in ombrino.stdout(), 90)
    assert ombrino.stop() == 0, ombrino.stderr()[-3000:]
    text = open(conf, encoding="utf-8").read()
    password = re.search(r"^DefaultPassword = '([^']+)'", text, re.M).group(1)
    assert re.search(r"^DisabledCaptcha = false$", text, re.M), text
    text = re.sub(r"^DisabledCaptcha = false$", "DisabledCaptcha = true", text, flags=re.M)
    with open(conf, "w", encoding="utf-8") as f:
        f.write(text)
    ombrino.start(netns=srv)
    wait_for("the API from the viewer", lambda: fetch(viewer, APP + "/health", max_time=2)[0] == 200, 90)
    v = Viewer(viewer)
    code, out = v.call("POST", "/login", {"username": "admin", "password": hashlib.sha256(password.encode()).hexdigest()})
    assert code == 200, out
    v.token, v.password = out["token"], password
    procs = []
    try:
        yield ombrino, v, procs
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        rc = ombrino.stop()
        crash = os.path.join(ombrino.root, "logs", "crash.log")
        assert not os.path.exists(crash) or os.path.getsize(crash) == 0, open(crash).read()[-3000:]
        assert rc == 0, ombrino.stderr()[-3000:]


def online_channel(v, device_id, timeout=60):
    def get():
        code, out = v.call("GET", "/channels?" + urllib.parse.urlencode({"device_id": device_id}))
        items = (out or {}).get("items") or [] if code == 200 else []
        return items[0] if items and items[0]["status"] else None
    return wait_for(f"channel of {device_id} online", get, timeout)


def play(v, channel_id, network="LAN"):
    code, out = v.call("POST", f"/channels/{urllib.parse.quote(channel_id, safe='')}/play",
                       {"active_second": 120, "network": network})
    assert code == 200, out
    return out["address"]


def test_operator_elsewhere_plays_live_and_recorded(world):
    ombrino, v, procs = world
    ns = v.ns
    # A PUSH camera on the viewer's machine publishes to the address the platform gives it.
    code, out = v.call("POST", "/devices", {"name": "推流相机", "protocol": "PUSH", "network": "LAN"})
    assert code == 200, out
    push_addr = out["rtmp_addr"]
    assert host_of(push_addr) == SRV, push_addr
    procs.append(subprocess.Popen(in_ns(ns, ["ffmpeg", "-nostdin", "-v", "error", *PUSH_ARGS, push_addr]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    push = online_channel(v, out["device"]["id"])
    # An RTSP camera there too, pulled by the server.
    cam = subprocess.Popen(in_ns(ns, ["/usr/bin/python3", os.path.join(SUPPORT, "gst_rtsp_camera.py"), "--port", "0",
                                      "--address", VIEWER, "--mount", "/open=h264+aac"]),
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    procs.append(cam)
    line = cam.stdout.readline()
    assert line.startswith("ready "), line
    code, out = v.call("POST", "/devices", {"name": "拉流相机", "protocol": "PULL", "network": "LAN",
                                             "url": f"rtsp://{VIEWER}:{int(line.split()[1])}/open"})
    assert code == 200, out
    pull = online_channel(v, out["device"]["id"], timeout=90)

    # Every live address of both: the server's own LAN address, only what it serves (WebRTC is
    # off in the shipped vaz.toml), each decoded from the viewer for 8 s.
    for ch in (push, pull):
        for network in ("WAN", "LAN"):
            addrs = play(v, ch["id"], network)
            assert set(addrs) == {"hls", "http_flv", "ws_flv", "rtmp", "rtsp"}, addrs
            assert all(host_of(a) == SRV for a in addrs.values()), addrs
        for kind in ("http_flv", "rtmp", "rtsp", "hls"):
            before = ("-rtsp_transport", "tcp") if kind == "rtsp" else ()
            frames, errors = decode(ns, addrs[kind], before=before)
            assert errors == [] and frames >= 100, (ch["name"], kind, addrs[kind], frames, errors)
        with tempfile.TemporaryDirectory() as d:
            got = os.path.join(d, "ws.flv")
            r = subprocess.run(in_ns(ns, ["/usr/bin/python3", "-c", WS_READ, addrs["ws_flv"], got, "8"]),
                               capture_output=True, text=True, timeout=60)
            assert r.returncode == 0, r.stderr[-2000:]
            frames, errors = decode(ns, got, seconds=60)
            assert errors == [] and frames >= 100, (ch["name"], "ws_flv", frames, errors)

    # The browser player page with mpegts.js, from the viewer's machine.
    addrs = play(v, push["id"])
    got = node(ns, "ui_player.js", APP + "/cloud/player.html", "10", addrs["http_flv"], addrs["ws_flv"], timeout=300)
    assert got["ok"], got
    for r in got["results"]:
        assert r["pageErrors"] == [] and r["width"] == SIZE[0] and r["time"] > 2, r

    # The interface's playback page paints a plan for now, binds the camera, waits for the
    # recording, plays it with hls.js and downloads it: every request from the viewer's browser.
    shots = os.path.join(os.getcwd(), "viewer_elsewhere")
    os.makedirs(shots, exist_ok=True)
    save = os.path.join(shots, "download.mp4")
    got = node(ns, "ui_playback.js", APP + "/cloud/", shots,
               json.dumps({"user": "admin", "password": v.password, "channel_id": push["id"], "save": save}))
    assert got.get("ok"), (got.get("why"), got.get("videoState"), got.get("shown"), got.get("failedRequests"))
    assert got["consoleErrors"] == [] and got["failedRequests"] == [], got
    # Plain http from another machine is no secure context: the download is the server's own
    # address, named the same way by its attachment header.
    check_playback(got, push["id"], secure=False)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height", "-of", "json", save],
                           capture_output=True, text=True, timeout=60)
    assert probe.returncode == 0, probe.stderr
    assert any(s["codec_type"] == "video" and (s["width"], s["height"]) == SIZE
               for s in json.loads(probe.stdout)["streams"]), probe.stdout

    # The recorded span's playlist, as the page is given it.
    now = int(time.time() * 1000)
    q = {"channel_id": push["id"], "start": now - 3600_000, "end": now, "source": "CLOUD"}
    code, tl = v.call("GET", "/records/timeline?" + urllib.parse.urlencode(q))
    assert code == 200 and tl["items"], tl
    q["start"] = tl["items"][0]["start"]
    code, rec = v.call("GET", "/records?" + urllib.parse.urlencode(q))
    assert code == 200, rec
    url = rec["url"]
    assert host_of(url) == SRV and "sign=" in url, url
    code, heads, body = fetch(ns, url, headers={"Origin": APP})
    assert code == 200 and body.startswith(b"#EXTM3U"), (code, body[:300])
    assert heads.get("access-control-allow-origin") in ("*", APP), heads
    segs = [l for l in body.decode().splitlines() if l and not l.startswith("#")]
    assert segs and all(s.startswith(f"http://{SRV}:28080/api/records/hls/") for s in segs), segs
    frames, errors = decode(ns, url, seconds=600)
    assert errors == [] and frames >= 50, (frames, errors)

    # Cross-origin answers for the interface's origin: preflights, the playlist, a segment.
    for target in (url, segs[0]):
        code, heads, _ = fetch(ns, target, "OPTIONS", {"Origin": APP, "Access-Control-Request-Method": "GET"})
        assert code == 204 and heads.get("access-control-allow-origin") in ("*", APP), (target, code, heads)
    code, heads, body = fetch(ns, segs[0], headers={"Origin": APP})
    assert code == 200 and len(body) > 1000 and heads.get("access-control-allow-origin") in ("*", APP), (code, heads)

    # Without a session or a signature: no playlist, no segment.
    unsigned = re.sub(r"[?&]sign=[^&]*", "", url)
    code, _, body = fetch(ns, unsigned)
    assert code == 400 and b"ErrPermissionDenied" in body and not body.startswith(b"#EXTM3U"), (code, body[:200])
    for s in segs[:3]:
        bare = s.split("?", 1)[0]
        code, _, body = fetch(ns, bare, headers={"Origin": APP})
        assert code == 403 and len(body) < 200, (bare, code, body[:200])
        forged = re.sub(r"sign=([0-9a-f])", lambda m: "sign=" + ("0" if m.group(1) != "0" else "1"), s)
        assert fetch(ns, forged)[0] == 403, forged
    anon = Viewer(ns)
    assert anon.call("GET", "/records?" + urllib.parse.urlencode(q))[0] == 401
