"""The administration routes against the running server: config.toml over /configs, the
base settings and the HTTPS files (served after a restart), /health, the version and the
log level, the help desk streaming from a loopback stand-in of the chat service, and the
upgrade route with a loopback HTTP/3 stand-in of the supervising daemon."""
import json
import os
import socket
import stat
import subprocess
import threading
import time
import tomllib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from conftest import curl, free_port, login_token, toml_text

SECRET_KEY = b"0123456789abcdef0123456789abcdef"  # the test deployment's deciphering key
API_KEY = "svc-account.loopback-test-key"


def call(method, url, token=None, body=None, headers=(), timeout=20, data_file=None):
    args = ["-sS", "--max-time", str(timeout), "-X", method, "-w", "\n%{http_code}"]
    if token:
        args += ["-H", "Authorization: Bearer " + token]
    for h in headers:
        args += ["-H", h]
    if body is not None:
        args += ["--data-binary", body]
    if data_file:
        args += ["--data-binary", "@" + data_file]
    r = subprocess.run(["curl", *args, url], capture_output=True, timeout=timeout + 10)
    assert r.returncode == 0, r.stderr.decode()
    text, code = r.stdout.decode("utf-8").rsplit("\n", 1)
    return int(code), text


def j(text):
    return json.loads(text)


def start(ombrino, extra="", https_port=0, *args, edit=lambda t: t):
    port = free_port()
    ombrino.write_config(edit(toml_text(port, https_port=https_port, extra=extra)))
    ombrino.http_port = port
    ombrino.start(*args)
    ombrino.wait_port(port)
    base = f"http://127.0.0.1:{port}"
    return base, login_token(base, ombrino.configs)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_configs_round_trip_masks_secrets_and_refuses_partial_files(ombrino):
    base, token = start(ombrino, edit=lambda t: t.replace("[Sip]\n", "[Sip]\nPassword = 'sip-e2e-pass'\n"))
    path = os.path.join(ombrino.configs, "config.toml")
    code, text = call("GET", base + "/configs", token)
    assert code == 200
    cfg = tomllib.loads(text)
    for section in ("Server", "Data", "Sip", "VAZ", "Log", "NTD", "Plugin"):
        assert section in cfg, section
    assert cfg["Server"]["HTTP"]["JwtSecret"] == "******"
    assert cfg["Server"]["DefaultPassword"] == "******"
    assert cfg["Sip"]["Password"] == "******"
    assert "owner-set-pw" not in text and "sip-e2e-pass" not in text

    before = read(path)
    refused = [
        ('"[Log]"', "错误的文件"),
        (text, "invalid syntax"),
        (json.dumps("[Log]\nDir = './logs'\nLevel = 'warn'\n"), "missing section"),
        (json.dumps(text.replace("[Sip]", "[Sip")), "toml: line"),
    ]
    for body, msg in refused:
        code, out = call("PUT", base + "/configs", token, body)
        assert code == 400, out
        assert msg in j(out)["msg"], out
    assert read(path) == before

    # Two good writes in the same second: each keeps the file before it.
    old = set(os.listdir(ombrino.configs))
    for level in ("warn", "error"):
        new = text.replace("Level = 'debug'", f"Level = '{level}'")
        code, out = call("PUT", base + "/configs", token, json.dumps(new))
        assert code == 200 and j(out) == {"msg": "ok"}, out
    backups = sorted(n for n in set(os.listdir(ombrino.configs)) - old if n.startswith("config.toml."))
    assert len(backups) == 2 and all(n[len("config.toml."):].isdigit() for n in backups), backups
    levels = {tomllib.loads(read(os.path.join(ombrino.configs, n)).decode())["Log"]["Level"] for n in backups}
    assert levels == {"debug", "warn"}
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    saved = tomllib.loads(read(path).decode())
    assert saved["Log"]["Level"] == "error"
    assert saved["Server"]["DefaultPassword"] == "owner-set-pw"  # the mask kept the secret
    assert saved["Sip"]["Password"] == "sip-e2e-pass"
    secret = saved["Server"]["HTTP"]["JwtSecret"]
    assert len(secret) >= 16

    # The operation log has the change, and no log holds the secrets.
    for _ in range(100):  # the operation log is written in the background
        code, out = call("GET", base + "/logs?page=1&size=50", token)
        assert code == 200, out
        if "修改 toml 配置" in out:
            break
        time.sleep(0.1)
    assert "修改 toml 配置" in out
    logs = "".join(read(os.path.join(ombrino.root, "logs", n)).decode("utf-8", "replace")
                   for n in os.listdir(os.path.join(ombrino.root, "logs")))
    for s in (secret, "owner-set-pw", "sip-e2e-pass"):
        assert s not in logs and s not in out
    assert ombrino.stop() == 0


def openssl(*args, data=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout


def upload_file(base, token, what, path):
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", "-H", "Authorization: Bearer " + token,
                        "-F", "file=@" + path, f"{base}/configs/upload/{what}"], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr.decode()
    text, code = r.stdout.decode().rsplit("\n", 1)
    return int(code), j(text)


def test_https_files_are_checked_and_served_after_a_restart(ombrino, tmp_path):
    base, token = start(ombrino)
    key, cert = str(tmp_path / "k.pem"), str(tmp_path / "c.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
            "-subj", "/CN=ombrino-e2e-upload")
    other = str(tmp_path / "other.pem")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", other)
    ec = str(tmp_path / "ec.pem")
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ec)
    big = str(tmp_path / "big.pem")
    with open(big, "wb") as f:
        f.write(b"x" * 10241)

    assert upload_file(base, token, "cert", cert) == (200, {"path": "cert.pem"})
    for path, msg in ((other, "私钥与证书不匹配"), (ec, "解析私钥失败"), (big, "文件超过限制")):
        code, out = upload_file(base, token, "key", path)
        assert code == 400 and out["msg"] == msg, (path, out)
    assert upload_file(base, token, "key", key) == (200, {"path": "key.pem"})
    assert stat.S_IMODE(os.stat(os.path.join(ombrino.configs, "key.pem")).st_mode) == 0o600

    # Base settings without "https" keep the HTTPS port and files.
    code, out = call("PUT", base + "/configs/base", token, json.dumps({"domain": "cams.example"}))
    assert code == 200, out
    assert j(out)["domain"] == "https://cams.example"
    assert tomllib.loads(read(os.path.join(ombrino.configs, "config.toml")).decode())["Server"]["HTTPS"]["Port"] == 0

    https_port = free_port()
    code, out = call("PUT", base + "/configs/base", token,
                     json.dumps({"https": {"port": https_port, "cert": "cert.pem", "key": "key.pem"}}))
    assert code == 400 and j(out)["msg"] == "启动方式不支持重启", out  # saved; no daemon to restart
    assert ombrino.stop() == 0

    ombrino.start()
    ombrino.wait_port(https_port)
    shown = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{https_port}", "-servername", "localhost"],
                           input=b"", capture_output=True, timeout=30).stdout
    served = openssl("x509", "-noout", "-fingerprint", "-sha256", data=shown)
    assert served == openssl("x509", "-noout", "-fingerprint", "-sha256", "-in", cert)
    assert ombrino.stop() == 0


def test_health_version_and_log_level(ombrino):
    base, token = start(ombrino)
    code, out = call("GET", base + "/health")
    assert code == 200
    h = j(out)
    assert list(h) == ["version", "start_at", "git_branch", "git_hash", "company", "build_at"]
    assert h["version"] == "v7.3.6" and h["company"] == "hi"
    code, out = call("GET", base + "/app/version", token)
    assert code == 200, out
    assert list(j(out)) == ["server_time", "version", "launch_time", "platfrom", "build_at", "build_info", "product_name"]
    assert j(out)["platfrom"] == "linux"
    code, out = call("PUT", base + "/system/logs", token, '{"level":"error"}', headers=("Content-Type: application/json",))
    assert code == 200 and j(out) == {"level": "error"}
    assert j(call("GET", base + "/system/logs", token)[1]) == {"level": "error"}
    assert ombrino.stop() == 0


class ChatStandIn(BaseHTTPRequestHandler):
    """Streams each answer as delta pieces, one every 100 ms; an empty piece in the middle."""
    pieces = ["GB28181 ", "", "设备先发 ", "REGISTER"]
    seen = []

    def log_message(self, *a):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        ChatStandIn.seen.append((self.headers.get("Authorization"), json.loads(body)))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for p in self.pieces + [None]:
            line = "data: [DONE]\n\n" if p is None else \
                "data: " + json.dumps({"choices": [{"index": 0, "delta": {"content": p}}]}) + "\n\n"
            data = line.encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
            time.sleep(0.1)
        self.wfile.write(b"0\r\n\r\n")


def serve(handler):
    srv = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def encipher(text):
    iv = os.urandom(16)
    enc = Cipher(algorithms.AES(SECRET_KEY), modes.CFB(iv)).encryptor()
    return (iv + enc.update(text.encode()) + enc.finalize()).hex()


def events(url, seconds, last_id=None):
    """What an event-source client reads in the given time (the stream stays open)."""
    args = ["curl", "-sS", "-N", "--max-time", str(seconds), url]
    if last_id is not None:
        args[1:1] = ["-H", f"Last-Event-ID: {last_id}"]
    r = subprocess.run(args, capture_output=True, timeout=seconds + 10)
    assert r.returncode == 28, r.stderr.decode()  # cut by the time limit: the answer did not end
    return r.stdout.decode()


def test_help_desk_streams_answers_from_the_chat_service(ombrino):
    chat = serve(ChatStandIn)
    try:
        extra = f"""
[AI]
Endpoint = 'http://127.0.0.1:{chat.server_address[1]}/api/paas/v4/chat/completions'
Model = 'glm-4-flash'
Key = '{encipher(API_KEY)}'
KeySecret = '{SECRET_KEY.decode()}'
"""
        base, token = start(ombrino, extra)
        ask = json.dumps({"msgs": [{"role": "assistant", "content": "你好"}, {"role": "user", "content": "注册怎么做?"}]})
        code, out = call("POST", base + "/app/chat", token, ask, headers=("Content-Type: application/json", "Host: evil.example"))
        assert code == 200, out
        url = j(out)["event_url"]
        assert url.startswith(base + "/chat/events?stream="), url
        time.sleep(1.5)  # the browser comes late: every piece is replayed from id 0
        got = events(url, 3)
        assert got == "id: 0\ndata: GB28181 \n\nid: 1\ndata: 设备先发 \n\nid: 2\ndata: REGISTER\n\n", got
        auth, body = ChatStandIn.seen[-1]
        assert auth == "Bearer " + API_KEY
        assert [m["role"] for m in body["messages"]] == ["system", "assistant", "user"]
        assert body["model"] == "glm-4-flash" and body["stream"] is True

        code, out = call("POST", base + "/app/chat", token, ask, headers=("Content-Type: application/json",))
        time.sleep(1.5)
        got = events(j(out)["event_url"], 2, last_id=1)
        assert got == "id: 1\ndata: 设备先发 \n\nid: 2\ndata: REGISTER\n\n", got

        code, out = call("GET", base + "/chat/events")
        assert code == 500 and "Please specify a stream!" in out
        assert ombrino.stop() == 0
    finally:
        chat.shutdown()


H3_DAEMON = os.environ.get("OMBRINO_H3_DAEMON", "")


class DaemonStandIn:
    """The supervising daemon: h3_daemon_standin on a loopback UDP port, HTTP/3 with a
    certificate from an authority of the test's own (ca, for -daemon-ca)."""

    def __init__(self, folder):
        os.makedirs(folder)
        at = lambda name: os.path.join(folder, name)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "1",
                "-subj", "/CN=e2e daemon authority", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign")
        openssl("req", *ec, "-keyout", at("key.pem"), "-out", at("cert.csr"), "-subj", "/CN=127.0.0.1")
        with open(at("ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", at("cert.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial",
                "-CAserial", at("ca.srl"), "-days", "1", "-extfile", at("ext.cnf"), "-out", at("cert.pem"))
        self.ca = at("ca.pem")
        self.record = os.path.join(folder, "calls.jsonl")
        self.proc = subprocess.Popen([H3_DAEMON, "-cert", at("cert.pem"), "-key", at("key.pem"), "-record", self.record],
                                     stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        assert line.strip().isdigit(), f"stand-in daemon did not start: {line!r}"
        self.port = int(line)

    def calls(self):
        """Every request so far; each one is recorded before it is answered."""
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def multipart_file(path, size, boundary="e2e-upgrade-boundary"):
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"bin\"; filename=\"ombrino\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    with open(path, "wb") as f:
        f.write(head)
        chunk = bytes(range(256)) * 4096
        left = size
        while left:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n
        f.write(f"\r\n--{boundary}--\r\n".encode())
    return "Content-Type: multipart/form-data; boundary=" + boundary


def vm_peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def test_upgrade_is_bounded_stored_without_exec_and_forwarded(ombrino, tmp_path):
    daemon = DaemonStandIn(str(tmp_path / "daemon"))
    try:
        base, token = start(ombrino, "", 0, "-daemon", f"127.0.0.1:{daemon.port}", "-daemon-ca", daemon.ca)
        limit = 209715200
        form = str(tmp_path / "form.bin")
        ct = multipart_file(form, limit)
        peak_before = vm_peak_kib(ombrino.proc.pid)
        code, out = call("POST", base + "/app/upgrade", token, headers=(ct, "Expect:"), data_file=form, timeout=120)
        assert code == 200 and j(out) == {"msg": "ok"}, out
        grown_mib = (vm_peak_kib(ombrino.proc.pid) - peak_before) / 1024
        assert grown_mib < 100, grown_mib  # the 200 MiB went to disk, not into memory
        saved = os.path.join(ombrino.root, "upgrade.bin")
        assert os.path.getsize(saved) == limit
        assert stat.S_IMODE(os.stat(saved).st_mode) & 0o111 == 0
        assert daemon.calls()[-1] == {"method": "POST", "path": "/app/upgrade", "content_type": "application/json",
                                      "body": json.dumps({"path": saved}, separators=(",", ":"))}

        ct = multipart_file(form, limit + 1)
        code, out = call("POST", base + "/app/upgrade", token, headers=(ct, "Expect:"), data_file=form, timeout=120)
        assert code == 400 and j(out)["msg"] == "文件大小不能超过200M", out
        assert os.path.getsize(saved) == limit  # the refused upload left the stored one alone
        assert len(daemon.calls()) == 1
        os.unlink(form)
        assert ombrino.stop() == 0
    finally:
        daemon.stop()
