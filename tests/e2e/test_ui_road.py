"""The browser interface's main road in headless Chromium against the real server: sign in
through the page (a wrong password first, its message shown; the built-in account's first
sign-in shows the account-reset banner), add a PUSH device through the form and push to the
address it shows, add a PULL device for a GStreamer RTSP camera, find both online in the lists,
play both in the live grid (each clock moves on for 5 s, each picture has the source's size, and
each cell's screenshot is a picture, not one colour), stop the cells; paint a plan for now in the
weekly editor and bind the PUSH channel: it records, the playback page marks today and plays the
span; delete the devices; reset the account through the banner's form (its refusals shown), sign
in under the new name, sign out; a token the server refuses leads back to sign-in. Then sign-in with the slide captcha on and behind a public prefix: a missed slide, the
wrong-password count up to the lock and the lock itself, each shown in the server's words. No
page logs a console error or loses a request; a screenshot of each page is kept in the test's
build folder (ui_road/)."""
import json
import os
import signal
import struct
import time
import zlib

from conftest import start_ui_driver
from devices_support import ADMIN, ADMIN_PASSWORD, Platform, password_digest, q, rtsp_camera, stop_all

SIZE = (320, 240)  # what Platform.push and the RTSP camera send
NEW_USER, NEW_PASSWORD = "uiowner1", "ui-owner-pass-2026"


def png_luma(path):
    """The 8-bit luma of each pixel of a PNG as Chromium writes it (8-bit RGB or RGBA, not
    interlaced)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, head = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    width, height, depth, colour, _, _, interlace = head
    assert depth == 8 and colour in (2, 6) and interlace == 0, head
    bpp = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * bpp
    prev, luma = bytearray(stride), []
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        luma += [(299 * line[i] + 587 * line[i + 1] + 114 * line[i + 2]) // 1000 for i in range(0, stride, bpp)]
        prev = line
    return luma


def run_driver(plat, shots, wrong_password, pull_url):
    """The driver, with the push started when it has added the device; its result."""
    url = f"http://127.0.0.1:{plat.app_port}/cloud/"
    plan = {"user": ADMIN, "password": ADMIN_PASSWORD, "wrong_password": wrong_password, "pull_url": pull_url,
            "new_user": NEW_USER, "new_password": NEW_PASSWORD}
    p = start_ui_driver("ui_road.js", url, shots, json.dumps(plan))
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
        p.wait(timeout=120)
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
    procs = []
    try:
        plat.write()
        # Recordings in 4 s MP4 fragments in the test's folder.
        plat.write_storage(Path=os.path.join(ombrino.root, "recordings"), Days=7, FragmentDurationS=4, Format="mp4")
        plat.restart()
        cam, cam_port = rtsp_camera(["/open=h264+aac"])
        procs.append(cam)
        pull_url = f"rtsp://127.0.0.1:{cam_port}/open"
        # The embedded entry page, gzipped on request like every file under /cloud.
        r = plat.call("GET", "/cloud/", token="", headers={"Accept-Encoding": "identity"})
        assert r.code == 200 and '<div id="app">' in r.text, r
        got = run_driver(plat, shots, "not-the-password", pull_url)
        assert got.get("ok"), got.get("why")
        assert got["consoleErrors"] == [] and got["failedRequests"] == [], got
        # The browser's sign-out ended the account's sessions, this test's own among them: the
        # renamed administrator signs in again.
        plat.token = plat.login(NEW_USER, NEW_PASSWORD)
        # The server's own message for the refused sign-in, shown as it came.
        refused = got["badLoginReply"]
        assert refused["status"] == 400 and refused["body"]["msg"], refused
        assert got["badLoginMessage"] == refused["body"]["msg"], (got["badLoginMessage"], refused)
        assert got["storedToken"] is True and got["tokenAfterSignOut"] is None, got
        assert got["unauthorizedMessage"] == "身份验证失败", got
        did = got["deviceId"]
        assert all(t in got["deviceRow"] for t in ("在线", "PUSH", "界面推流设备", did)), got
        assert did + "_01" in got["channelRow"], got
        pid = got["pullId"]
        assert got["pullAdded"]["status"] == 200 and got["pullAdded"]["body"]["device"]["protocol"] == "PULL", got
        assert all(t in got["pullRow"] for t in ("在线", "PULL", "界面拉流设备", pid)), got
        assert pid + "_01" in got["pullChannelRow"] and "在线" in got["pullChannelRow"], got
        # Both in the grid: PUSH in the first cell, PULL in the second; each played 5 s of the
        # source's picture, and each cell shows a picture (a blank one is one flat colour).
        assert [c["channel"] for c in got["grid"]] == [did + "_01", pid + "_01"], got["grid"]
        for c in got["grid"]:
            assert (c["width"], c["height"]) == SIZE and c["t"] >= c["t0"] + 5 and c["status"] == "", c
            luma = png_luma(c["shot"])
            mean = sum(luma) / len(luma)
            spread = (sum((v - mean) ** 2 for v in luma) / len(luma)) ** 0.5
            assert len(set(luma)) > 16 and spread > 8, (c, mean, spread)
        assert got["cells"] == 4 and got["stoppedSrc"] == "", got
        # The plan painted for now (this hour and the next) and bound: it recorded today.
        saved = got["planSaved"]
        assert saved["status"] == 200 and saved["body"]["name"] == "界面录像计划", saved
        assert saved["body"]["plans"].count("1") == 2 and all(saved["body"]["plans"][h] == "1" for h in saved["hours"]), saved
        assert got["planBound"] == 200, got  # and listed as bound on the page
        pb = got["playback"]
        assert time.localtime().tm_mday in pb["marked"] and pb["spans"] >= 1, pb
        v = pb["video"]
        assert (v["width"], v["height"]) == SIZE and v["t"] >= v["t0"] + 2, v
        assert got["pages"] == ["login", "devices", "channels", "live", "plans", "playback", "reset", "signed-out"], got
        for name in got["pages"]:
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0
        # Deleted from the list: gone from the server too.
        assert got["deleted"] is True and plat.devices(id=did)["items"] == [] and plat.devices(id=pid)["items"] == [], got
        # The first sign-in's reset: the banner was there; the form's refusals; the own account's
        # id in the path; the new name and password sign in, the old ones no longer.
        assert got["resetBanner"].startswith("首次登录"), got
        assert got["resetShortPassword"] == "密码过于简单，不能小于 12 位", got
        refused = got["resetRefused"]
        assert refused["status"] == 400 and refused["body"]["msg"] == "账号长度不能小于 7 位", refused
        assert refused["shown"].startswith(refused["body"]["msg"]), refused
        admin_id = plat.rows("SELECT id FROM users WHERE username = ?", NEW_USER)[0][0]
        assert got["reset"]["status"] == 200 and got["reset"]["body"]["user_id"] == admin_id, got["reset"]
        assert got["reset"]["url"].endswith(f"/users/{admin_id}/reset-account"), got["reset"]
        assert got["resetNotice"] and got["reloginResetFlag"] is False and got["bannerAfterReset"] == 0, got
        assert plat.login(NEW_USER, NEW_PASSWORD)
        old = plat.call("POST", "/login", {"username": ADMIN, "password": password_digest(ADMIN_PASSWORD)}, token="")
        assert old.code == 400, old
    finally:
        stop_all(plat, procs)


class LoginPage:
    """ui_login.js: one sign-in attempt at a time, the captcha solved from the server's record
    (off by `miss` pixels when asked)."""

    def __init__(self, plat, shot, prefix=""):
        self.plat = plat
        self.p = start_ui_driver("ui_login.js", f"http://127.0.0.1:{plat.app_port}{prefix}/cloud/", shot)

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
