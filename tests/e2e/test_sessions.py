"""Session tokens end with their account and at logout; a wrong-password lock refuses only the
address that failed. The server runs on its shipped login settings (captcha on); the captcha's
answer is read from the database as a person would read it off the picture."""
import hashlib
import json
import os
import sqlite3
import subprocess
import time

from conftest import PAIR_ADDRS, curl, free_port, login_token, toml_text


def digest(password):
    return hashlib.sha256(password.encode()).hexdigest()


class Api:
    """The HTTP API at base, called with curl on the host or inside a LanPeer's namespace."""

    def __init__(self, base, configs, curl_fn=curl):
        self.base, self.configs, self.curl = base, configs, curl_fn

    def call(self, method, path, body=None, token=None):
        args = ["-X", method, "-w", "\n%{http_code}"]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        if token:
            args += ["-H", "Authorization: Bearer " + token]
        text, code = self.curl(*args, self.base + path).rsplit("\n", 1)
        return int(code), json.loads(text) if text else None

    def login(self, username, password):
        code, cap = self.call("POST", "/captcha", {"username": ""})
        assert code == 200, cap
        db = sqlite3.connect(os.path.join(self.configs, "data.db"))
        answer = db.execute("SELECT answer FROM vcodes WHERE id = ?", (cap["captcha_id"],)).fetchone()[0]
        db.close()
        return self.call("POST", "/login", {"username": username, "password": digest(password), "captcha": answer,
                                            "captcha_id": cap["captcha_id"]})

    def token(self, username, password):
        code, out = self.login(username, password)
        assert code == 200, out
        return out["token"]


def test_tokens_end_with_their_account_and_at_logout(running):
    base = f"http://127.0.0.1:{running.http_port}"
    api = Api(base, running.configs)
    admin = login_token(base, running.configs)
    for name in ("viewer_one", "viewer_two"):
        code, out = api.call("POST", "/users", {"username": name, "name": name, "password": digest("viewer-pw"),
                                                "enabled": True}, token=admin)
        assert code == 200, out
    one, two = api.token("viewer_one", "viewer-pw"), api.token("viewer_two", "viewer-pw")
    for t in (one, two):
        assert api.call("GET", "/users", token=t)[0] == 200
        assert api.call("POST", "/refresh-token", token=t)[0] == 200

    def refused(t):
        return api.call("GET", "/users", token=t)[0] == 401 and api.call("POST", "/refresh-token", token=t)[0] == 401

    # A deleted account's token, and one refreshed from it before.
    code, renewed = api.call("POST", "/refresh-token", token=one)
    assert code == 200
    assert api.call("DELETE", "/users/viewer_one", token=admin)[0] == 200
    assert refused(one) and refused(renewed["token"])
    # A disabled account's token; enabling it again does not bring the old token back.
    update = {"name": "viewer_two", "role": "", "enabled": False}
    assert api.call("PUT", "/users/viewer_two", update, token=admin)[0] == 200
    assert refused(two)
    assert api.call("PUT", "/users/viewer_two", dict(update, enabled=True), token=admin)[0] == 200
    assert refused(two)
    assert api.call("GET", "/users", token=api.token("viewer_two", "viewer-pw"))[0] == 200

    # Logout ends the token it is given (and the account's older ones); a new login works at once.
    session = api.token("admin", "owner-set-pw")
    assert api.call("POST", "/logout", token=session) == (200, {"url": "/cloud"})
    assert refused(session) and refused(admin)
    fresh = api.token("admin", "owner-set-pw")
    assert api.call("GET", "/users", token=fresh)[0] == 200
    assert api.call("POST", "/logout") == (200, {"url": "/cloud"})  # no token: nothing ends
    assert api.call("GET", "/users", token=fresh)[0] == 200


def in_ns(ns):
    """curl inside the network namespace ns."""
    def run(*args, timeout=20):
        r = subprocess.run(["ip", "netns", "exec", ns, "curl", "-sS", "--max-time", "10", *args], capture_output=True,
                           timeout=timeout)
        assert r.returncode == 0, r.stderr.decode()
        return r.stdout.decode("utf-8")
    return run


def wait_in(ombrino, ns, host, port, timeout=90):
    probe = f"import socket; socket.create_connection(({host!r}, {port}), 0.5)"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert ombrino.proc.poll() is None, ombrino.stderr()[-3000:]
        if subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", probe], capture_output=True).returncode == 0:
            return
        time.sleep(0.1)
    raise AssertionError(f"{host}:{port} not served in {ns} within {timeout}s")


def test_a_lock_refuses_only_the_address_that_failed(ombrino, netns):
    srv, viewer = netns.pair()
    port = free_port()
    ombrino.write_config(toml_text(port).replace(f"Port = '127.0.0.1:{port}'", f"Port = '0.0.0.0:{port}'"))
    ombrino.start(netns=srv)
    wait_in(ombrino, srv, "127.0.0.1", port)
    # Someone on another address of the LAN, and the administrator at the server itself.
    elsewhere = Api(f"http://{PAIR_ADDRS[0]}:{port}", ombrino.configs, in_ns(viewer))
    here = Api(f"http://127.0.0.1:{port}", ombrino.configs, in_ns(srv))
    # The one elsewhere fails the administrator's password three times and is locked out.
    msgs = [elsewhere.login("admin", "guess")[1]["msg"] for _ in range(3)]
    assert msgs[-1] == "账号或密码错误，已锁定 1 分钟", msgs
    code, out = elsewhere.login("admin", "owner-set-pw")
    assert code == 400 and out["msg"].startswith("账号已锁定至 "), out
    # The administrator still signs in from its own address.
    code, out = here.login("admin", "owner-set-pw")
    assert code == 200 and out["token"], out
    assert ombrino.stop() == 0
