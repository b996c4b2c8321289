"""The browser interface's main road in headless Chromium against the real server: sign in
through the page (a wrong password first, its message shown), add a PUSH device through the
form, push to the address the form shows, find the device and its channel online in the lists,
play the channel in the live grid (auto: WS-FLV; the clock advances, the picture has the source's
size), stop the cell, delete the device, sign out; a token the server refuses leads back to
sign-in. Then sign-in with the slide captcha on and behind a public prefix: a missed slide, the
wrong-password count up to the lock and the lock itself, each shown in the server's words. No
page logs a console error or loses a request; a screenshot of each page is kept in the test's
build folder (ui_road/)."""
import json
import os
import signal
import subprocess

import pytest

from devices_support import ADMIN, ADMIN_PASSWORD, Platform, q, stop_all
from test_stream_server import STREAM_DIR

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "ui", "ui_road.js")
SIZE = (320, 240)  # what Platform.push sends


def run_driver(plat, shots, wrong_password):
    """The driver, with the push started when it has added the device; its result."""
    if not os.path.isdir(os.path.join(STREAM_DIR, "node_modules", "playwright-core")):
        pytest.fail("npm packages missing: run scripts/setup.sh (npm install in tests/e2e/stream)")
    url = f"http://127.0.0.1:{plat.app_port}/cloud/"
    env = dict(os.environ, NODE_PATH=os.path.join(STREAM_DIR, "node_modules"))
    p = subprocess.Popen(["node", DRIVER, url, shots, ADMIN, ADMIN_PASSWORD, wrong_password],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        results = []
        for line in p.stdout:
            if not line.startswith("{"):
                continue
            msg = json.loads(line)
            if "rtmp" in msg:
                assert msg["rtmp"].startswith(f"rtmp://127.0.0.1:{plat.rtmp_port}/live/"), msg
                plat.push(msg["rtmp"])
                p.stdin.write("pushed\n")
                p.stdin.flush()
            else:
                results.append(msg)
        p.wait(timeout=60)
        assert results, p.stderr.read()
        return results[-1]
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def test_ui_road(ombrino):
    shots = os.path.join(os.getcwd(), "ui_road")
    os.makedirs(shots, exist_ok=True)
    plat = Platform(ombrino)
    try:
        plat.start()
        # The embedded entry page, gzipped on request like every file under /cloud.
        r = plat.call("GET", "/cloud/", token="", headers={"Accept-Encoding": "identity"})
        assert r.code == 200 and '<div id="app">' in r.text, r
        got = run_driver(plat, shots, "not-the-password")
        assert got.get("ok"), got.get("why")
        assert got["consoleErrors"] == [] and got["failedRequests"] == [], got
        # The server's own message for the refused sign-in, shown as it came.
        refused = got["badLoginReply"]
        assert refused["status"] == 400 and refused["body"]["msg"], refused
        assert got["badLoginMessage"] == refused["body"]["msg"], (got["badLoginMessage"], refused)
        assert got["storedToken"] is True and got["tokenAfterSignOut"] is None, got
        assert got["unauthorizedMessage"] == "身份验证失败", got
        did = got["deviceId"]
        assert all(t in got["deviceRow"] for t in ("在线", "PUSH", "界面推流设备", did)), got
        assert did + "_01" in got["channelRow"], got
        v = got["video"]
        assert (v["width"], v["height"]) == SIZE and v["t"] >= v["t0"] + 2, v
        assert got["cells"] == 4 and got["stoppedSrc"] == "", got
        assert got["pages"] == ["login", "devices", "channels", "live", "signed-out"], got
        for name in got["pages"]:
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0
        # Deleted from the list: gone from the server too.
        assert got["deleted"] is True and plat.devices(id=did)["items"] == [], got
    finally:
        stop_all(plat, [])


class LoginPage:
    """ui_login.js: one sign-in attempt at a time, the captcha solved from the server's record
    (off by `miss` pixels when asked)."""

    def __init__(self, plat, shot, prefix=""):
        env = dict(os.environ, NODE_PATH=os.path.join(STREAM_DIR, "node_modules"))
        self.plat = plat
        self.p = subprocess.Popen(["node", os.path.join(HERE, "ui", "ui_login.js"),
                                   f"http://127.0.0.1:{plat.app_port}{prefix}/cloud/", shot],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=env)

    def send(self, msg):
        self.p.stdin.write(json.dumps(msg) + "\n")
        self.p.stdin.flush()

    def read(self):
        for line in self.p.stdout:
            if line.startswith("{"):
                return json.loads(line)
        raise AssertionError("the driver ended: " + self.p.stderr.read())

    def attempt(self, user, password, miss=0):
        self.send({"user": user, "password": password, "captcha": True})
        asked = self.read()
        assert "captcha_id" in asked, asked
        (answer,), = self.plat.rows("SELECT answer FROM vcodes WHERE id = ?", asked["captcha_id"])
        x, y = (int(v) for v in answer.split(","))
        self.send({"x": x + miss, "y": y})
        got = self.read()
        got["answer"] = answer
        return got

    def close(self):
        try:
            self.send({"done": True})
            out = self.read()
            self.p.wait(timeout=60)
            return out
        finally:
            if self.p.poll() is None:
                self.p.kill()
                self.p.wait()


def test_ui_sign_in_with_captcha_and_lockout(ombrino):
    shots = os.path.join(os.getcwd(), "ui_road")
    os.makedirs(shots, exist_ok=True)
    plat = Platform(ombrino)
    page = None
    try:
        plat.start()
        plat.add_user("operator", "op-pass-1")
        # Started again with the captcha on (the accounts stay in the database), and behind a
        # public prefix: the page must find its files and the routes under it.
        assert plat.o.stop(signal.SIGTERM) == 0
        plat.write(conf={"Server": {"DisabledCaptcha": "false", "PublicPrefix": q("/vms")}})
        plat.o.start()
        plat.o.wait_port(plat.app_port, timeout=90)
        page = LoginPage(plat, os.path.join(shots, "login-captcha.png"), prefix="/vms")
        # (user, password, captcha miss in pixels, what the server answers)
        attempts = [
            ("operator", "op-pass-1", 20, "验证码不匹配"),
            ("operator", "wrong-1", 0, None),  # the first wrong password: the plain refusal
            ("operator", "wrong-2", 0, "再错误 1 次锁定账号"),
            ("operator", "wrong-3", 0, "账号或密码错误，已锁定 1 分钟"),
            ("operator", "op-pass-1", 0, "账号已锁定至"),  # the right password, refused while locked
        ]
        for user, password, miss, want in attempts:
            got = page.attempt(user, password, miss)
            assert got["signed_in"] is False and got["status"] == 400, (user, password, got)
            # The page shows the server's message as it came.
            assert got["message"] == got["reply"]["msg"], got
            if want:
                assert got["message"].startswith(want), f"{want}: {got}"
        # A slide within the tolerance, another account: in.
        got = page.attempt(ADMIN, ADMIN_PASSWORD, miss=3)
        assert got["signed_in"] is True, got
        out = page.close()
        page = None
        assert out.get("ok"), out.get("why")
        assert out["consoleErrors"] == [] and out["failedRequests"] == [], out
    finally:
        if page:
            page.close()
        stop_all(plat, [])
