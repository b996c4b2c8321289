import json
import os
import re
import signal
import socket
import stat
import subprocess
import tomllib

import pytest

from conftest import curl, free_port, login_token, toml_text

END_LINE = "\n>>> 程序结束 >>>>>>>>>>>>>>>\n"


def test_version_prints_json_and_touches_nothing(ombrino):
    for args in (["-version"], ["-version", "-conf", "/nonexistent", "-forget-password"]):
        r = ombrino.run(*args)
        assert r.returncode == 0
        assert r.stdout == b'{"version":"v7.3.6"}\n'
    assert not os.path.exists(ombrino.configs)


def test_undefined_flag_prints_usage_and_exits_2(ombrino):
    r = ombrino.run("-nosuch")
    assert r.returncode == 2
    err = r.stderr.decode()
    assert err.startswith("flag provided but not defined: -nosuch\nUsage of ")
    assert "  -conf string\n    \tconfig dir path, eg: -conf /configs/ (default \"./configs\")\n" in err
    # The reset sets the file's password, never a fixed one.
    assert "  -forget-password\n    \t忘记账号或密码? 重置成 admin 与 config.toml 的 Server.DefaultPassword\n" in err
    assert not os.path.exists(ombrino.configs)


def test_unreadable_config_aborts_with_2_and_end_line(ombrino):
    ombrino.write_config("[Server\n")
    r = ombrino.run()
    assert r.returncode == 2
    assert r.stdout.decode().endswith(END_LINE)
    assert "toml" in r.stderr.decode()


def test_first_start_writes_default_config(ombrino):
    os.makedirs(ombrino.configs)
    ombrino.start()
    path = os.path.join(ombrino.configs, "config.toml")
    # The default file comes before logging; wait for the log folder as the sign it is done.
    import time
    deadline = time.monotonic() + 30
    while not os.path.exists(os.path.join(ombrino.root, "logs")) and time.monotonic() < deadline:
        assert ombrino.proc.poll() is None or os.path.exists(path), ombrino.stderr()
        time.sleep(0.05)
    ombrino.stop()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path, "rb") as f:
        cfg = tomllib.load(f)
    # The default build's brand changes three defaults.
    assert cfg["Server"]["HTTPS"]["Port"] == 0
    assert cfg["Sip"]["Port"] == "25060"
    assert cfg["Plugin"]["NTDEnable"] is False
    assert cfg["Server"]["HTTP"]["Port"] == "10000"
    assert cfg["Server"]["HTTP"]["Timeout"] == "1m10s"
    assert cfg["Data"]["Database"]["ConnMaxLifetime"] == "6h0m0s"
    assert cfg["VAZ"][0]["RTSPAddr"] == "25544"
    assert cfg["Log"]["MaxAge"] == "744h0m0s"
    assert cfg["Sip"]["MaxKeepaliveDuration"] == "1m0s"
    assert cfg["Server"]["DisabledCaptcha"] is False
    out = ombrino.stdout()
    assert out.startswith("配置文件路径: " + path + "\n")
    assert os.path.isdir(os.path.join(ombrino.root, "logs"))


def test_debug_vars_over_http1_and_h2c(running):
    url = f"http://127.0.0.1:{running.http_port}/debug/vars"
    for mode in ("--http1.1", "--http2-prior-knowledge"):
        out = curl(mode, "-w", "\n%{http_version} %{http_code}", url)
        body, meta = out.rsplit("\n", 1)
        assert meta == ("1.1 200" if mode == "--http1.1" else "2 200")
        v = json.loads(body)
        assert v["version"] == "v7.3.6"
        assert v["app_name"] == "Varnhold|QZT"
        # The commit and branch that git gave when the tree was configured.
        assert v["git_hash"] == os.environ["OMBRINO_EXPECT_GIT_HASH"] != ""
        assert v["git_branch"] == os.environ["OMBRINO_EXPECT_GIT_BRANCH"]
        assert v["goroutines"] >= 1
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", v["timestamp"])
        assert v["requests"] >= 0


def test_pprof_reads_a_profile_without_the_executable(running, tmp_path):
    # Started without arguments, as the README starts it: pprof names the program from
    # /debug/pprof/cmdline and takes the symbols from /debug/pprof/symbol.
    port = running.http_port
    cmdline = subprocess.run(["curl", "-sS", f"http://127.0.0.1:{port}/debug/pprof/cmdline"], capture_output=True,
                             timeout=20).stdout
    assert cmdline == running.bin.encode(), cmdline
    probe = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                            f"http://127.0.0.1:{port}/debug/pprof/profile?seconds=1"], capture_output=True, timeout=30)
    if probe.stdout == b"501":
        pytest.skip("no CPU profiler in this build")
    env = dict(os.environ, HOME=str(tmp_path), PPROF_TMPDIR=str(tmp_path))
    r = subprocess.run(["google-pprof", "--seconds=2", "--text", f"http://127.0.0.1:{port}/debug/pprof/profile"],
                       capture_output=True, timeout=120, env=env)
    out = r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")
    assert r.returncode == 0, out
    assert "Failed to get profile" not in out and "Unterminated" not in out, out
    assert "Wrote profile to" in out, out  # an idle server's profile may hold no samples to print


def test_sigterm_stops_in_order_and_exits_0(ombrino):
    port = free_port()
    ombrino.write_config(toml_text(port))
    ombrino.start()
    ombrino.wait_port(port)
    assert ombrino.stop(signal.SIGTERM) == 0
    assert ombrino.stdout().endswith(END_LINE)
    msgs = [l["msg"] for l in ombrino.log_lines()]
    assert msgs.index("开始启动流媒体服务") < msgs.index("程序依赖够构建完成") < msgs.index("<-interrupt")
    stop = [l for l in ombrino.log_lines() if l["msg"] == "<-interrupt"][0]
    assert stop["signal"] == "terminated"
    assert stop["level"] == "info" and re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}", stop["ts"])


def test_fatal_signal_leaves_its_report_in_crash_log(ombrino):
    port = free_port()
    ombrino.write_config(toml_text(port))
    ombrino.start()
    ombrino.wait_port(port)
    ombrino.proc.send_signal(signal.SIGSEGV)
    rc = ombrino.proc.wait(timeout=60)
    assert rc != 0
    with open(os.path.join(ombrino.root, "logs", "crash.log"), encoding="utf-8", errors="replace") as f:
        report = f.read()
    assert "=== crash at unix time " in report
    assert re.search(r"fatal signal 11 \(SEGV\) code 0 from pid \d+ thread \d+\n", report), report
    assert re.search(r"ombrino[[(]", report), report  # the backtrace's frames


def test_port_in_use_ends_with_failure(ombrino):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        ombrino.write_config(toml_text(port))
        ombrino.start()
        rc = ombrino.proc.wait(timeout=30)
    assert rc != 0
    out = ombrino.stdout()
    assert "\33[31merr: " in out
    assert out.endswith(END_LINE)
    assert any(l["msg"] == "<-server.Notify()" and l["level"] == "error" for l in ombrino.log_lines())


def test_bad_input_gets_the_400_envelope(running):
    base = f"http://127.0.0.1:{running.http_port}"

    def post(path, body):
        out = curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                   "-w", "\n%{http_code}", base + path)
        text, code = out.rsplit("\n", 1)
        return int(code), json.loads(text)

    cases = [
        ('{"name": "a", "size": ', "格式错误"),
        ('{"name": 5}', '正文包含不正确的格式类型 "name"'),
        ('not json', None),
    ]
    for body, detail in cases:
        code, env = post("/e2e/echo", body)
        assert code == 400, body
        assert env["reason"] == "ErrBadRequest" and env["msg"] == "请求参数有误", env
        assert re.fullmatch(r"[0-9a-f-]{36}", env["trace_id"])
        if detail:
            assert env["details"] == [detail], env
    code, env = post("/e2e/echo", '{"size": 1}')
    assert code == 400 and env["details"] == ["name 不能为空"]
    code, env = post("/e2e/echo", '{"name": "x", "size": 2}')
    assert code == 200 and env == {"name": "x", "size": 2}
    # A failure that escapes a handler is answered with the 500 envelope, not a crash.
    code, env = post("/e2e/throw", "{}")
    assert code == 500 and env["reason"] == "ErrServer" and re.fullmatch(r"[0-9a-f-]{36}", env["trace_id"])
    out = curl("-w", "\n%{http_code}", base + "/no/such/route")
    assert out == '"来到了无人的荒漠"\n404'
    # Still serving; the failure is in the log, and the bad requests have their log lines.
    curl(base + "/debug/vars")
    bad = [l for l in running.log_lines() if l["msg"] == "Bad" and l.get("path") == "/e2e/echo"]
    assert bad and bad[0]["statuscode"] == 400 and re.fullmatch(r"[0-9a-f-]{36}", bad[0]["trace_id"])
    assert bad[0]["err"].startswith("请求参数有误;")
    assert any(l["msg"] == "panic" and l["err"] == "e2e failure" for l in running.log_lines())


def test_debug_routes_refuse_addresses_outside_the_allow_list(ombrino):
    port = free_port()
    ombrino.write_config(toml_text(port).replace("AccessIps = ['::1', '127.0.0.1']", "AccessIps = ['::2']"))
    ombrino.start()
    ombrino.wait_port(port)
    out = curl("-w", "\n%{http_code}", f"http://127.0.0.1:{port}/debug/vars")
    body, code = out.rsplit("\n", 1)
    assert code == "400" and json.loads(body) == {"msg": "127.0.0.1 无权访问"}
    assert ombrino.stop() == 0


def test_https_with_self_signed_cert_negotiates_h2(ombrino):
    os.makedirs(ombrino.configs)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-keyout", os.path.join(ombrino.configs, "key.pem"),
                    "-out", os.path.join(ombrino.configs, "cert.pem")], check=True, capture_output=True)
    port, tls_port = free_port(), free_port()
    ombrino.write_config(toml_text(port, https_port=tls_port))
    ombrino.start()
    ombrino.wait_port(tls_port)
    for mode, want in (("--http2", "2"), ("--http1.1", "1.1")):
        out = curl("-k", mode, "-w", "\n%{http_version}", f"https://127.0.0.1:{tls_port}/debug/vars")
        body, version = out.rsplit("\n", 1)
        assert version == want
        assert json.loads(body)["version"] == "v7.3.6"
    assert ombrino.stop() == 0


def test_missing_certificate_ends_with_failure(ombrino):
    port, tls_port = free_port(), free_port()
    ombrino.write_config(toml_text(port, https_port=tls_port))
    ombrino.start()
    rc = ombrino.proc.wait(timeout=30)
    assert rc != 0
    assert "\33[31merr: " in ombrino.stdout()


def _admin_row(ombrino, *cols):
    import sqlite3
    db = sqlite3.connect(os.path.join(ombrino.configs, "data.db"))
    try:
        return db.execute(f"SELECT {', '.join(cols)} FROM users WHERE id = 222").fetchone()
    finally:
        db.close()


def _matches(password, stored):
    import crypt  # deprecated but present; bcrypt comes from libcrypt
    import hashlib
    stored = stored.decode() if isinstance(stored, bytes) else stored
    assert stored.startswith("$2b$10$"), stored
    return crypt.crypt(hashlib.sha256(password.encode()).hexdigest(), stored) == stored


def test_forget_password_resets_the_admin_account(ombrino):
    import sqlite3
    os.makedirs(ombrino.configs)
    ombrino.write_config(toml_text(free_port()))
    # A fresh install: the reset makes the tables and the built-in accounts, then resets.
    r = ombrino.run("-forget-password")
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    assert r.stdout.decode().endswith("\n\n>>> 账号密码已经恢复成 admin/owner-set-pw\n" + END_LINE), r.stdout.decode()
    assert "no such table" not in r.stdout.decode() + r.stderr.decode()
    username, password, first = _admin_row(ombrino, "username", "password", "first_login_info")
    assert username == "admin" and _matches("owner-set-pw", password)
    assert json.loads(first)["reset_pw"] is True
    db = sqlite3.connect(os.path.join(ombrino.configs, "data.db"))
    ids = [row[0] for row in db.execute("SELECT id FROM users ORDER BY id")]
    assert ids == [222, 223, 224]
    # A changed, locked account goes back to the file's password; other columns stay.
    db.execute("UPDATE users SET username = 'boss', password_attempts = 4, remark = 'keep',"
               " last_login_info = '{\"ip\":\"10.0.0.9\",\"limited_at\":1700000000}' WHERE id = 222")
    db.commit()
    db.close()
    r = ombrino.run("-forget-password")
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    username, attempts, remark, last = _admin_row(ombrino, "username", "password_attempts", "remark", "last_login_info")
    assert username == "admin" and attempts == 0 and remark == "keep"
    assert json.loads(last)["limited_at"] == 0 and json.loads(last)["ip"] == "10.0.0.9"
    # The reset ends the process: no log folder, no server.
    assert not os.path.exists(os.path.join(ombrino.root, "logs"))


def test_first_start_replaces_the_shipped_password_once(ombrino):
    os.makedirs(ombrino.configs)
    path = os.path.join(ombrino.configs, "config.toml")
    ombrino.write_config(toml_text(free_port()).replace("'owner-set-pw'", "'qelto'"))
    r = ombrino.run("-forget-password")
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    with open(path, "rb") as f:
        generated = tomllib.load(f)["Server"]["DefaultPassword"]
    assert generated != "qelto" and re.fullmatch(r"[A-Za-z0-9]{16}", generated)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    out = r.stdout.decode()
    assert out.count(generated) == 2  # the notice, then the reset's line
    assert _matches(generated, _admin_row(ombrino, "password")[0])
    # Shown once: the next start keeps the file's password and does not print it.
    r = ombrino.run("-forget-password")
    assert "管理员初始密码" not in r.stdout.decode()
    with open(path, "rb") as f:
        assert tomllib.load(f)["Server"]["DefaultPassword"] == generated


def test_first_start_generates_the_device_password_unless_registration_is_open(ombrino):
    os.makedirs(ombrino.configs)
    path = os.path.join(ombrino.configs, "config.toml")
    for open_registration in (False, True):
        text = toml_text(free_port()).replace("'owner-set-pw'", "'qelto'")
        text = text.replace("[Sip]\n", "[Sip]\nAllowRegisterWithoutPassword = %s\n" % str(open_registration).lower(), 1)
        for name in os.listdir(ombrino.configs):
            os.remove(os.path.join(ombrino.configs, name))
        ombrino.write_config(text)
        r = ombrino.run("-forget-password")
        assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
        with open(path, "rb") as f:
            sip = tomllib.load(f)["Sip"]
        out = r.stdout.decode()
        if open_registration:
            assert sip["Password"] == "" and "Sip.Password" not in out
            continue
        generated = sip["Password"]
        assert re.fullmatch(r"[A-Za-z0-9]{16}", generated) and generated not in out
        assert "设备注册密码已生成" in out
        # One rewrite for both generated passwords: one numbered copy.
        assert sorted(n for n in os.listdir(ombrino.configs) if n.startswith("config.toml.")) == ["config.toml.1"]
        # Kept by the next start.
        r = ombrino.run("-forget-password")
        assert "设备注册密码已生成" not in r.stdout.decode()
        with open(path, "rb") as f:
            assert tomllib.load(f)["Sip"]["Password"] == generated


def test_login_with_captcha_token_and_lockout(running):
    import hashlib
    import sqlite3
    base = f"http://127.0.0.1:{running.http_port}"

    def call(method, path, body=None, token=None):
        args = ["-X", method, "-w", "\n%{http_code}"]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        if token:
            args += ["-H", "Authorization: Bearer " + token]
        text, code = curl(*args, base + path).rsplit("\n", 1)
        return int(code), json.loads(text) if text else None

    def login(password):
        code, cap = call("POST", "/captcha", {"username": ""})
        assert code == 200 and cap["expired"] == 180 and cap["master"].startswith("data:image/jpeg;base64,")
        db = sqlite3.connect(os.path.join(running.configs, "data.db"))
        answer = db.execute("SELECT answer FROM vcodes WHERE id = ?", (cap["captcha_id"],)).fetchone()[0]
        db.close()
        return call("POST", "/login", {"username": "admin", "password": hashlib.sha256(password.encode()).hexdigest(),
                                       "captcha": answer, "captcha_id": cap["captcha_id"]})

    assert call("GET", "/users")[0] == 401
    code, out = login("owner-set-pw")
    assert code == 200, out
    token = out["token"]
    assert call("GET", "/users", token=token)[0] == 200
    code, again = call("POST", "/refresh-token", token=token)
    assert code == 200 and again["token"]
    for _ in range(2):
        assert login("wrong")[0] == 400
    code, locked = login("wrong")
    assert code == 400 and locked["msg"] == "账号或密码错误，已锁定 1 分钟", locked
    code, refused = login("owner-set-pw")
    assert code == 400 and refused["msg"].startswith("账号已锁定至 "), refused
    # Request log lines never carry the password or the token.
    text = json.dumps(running.log_lines())
    assert token not in text and hashlib.sha256(b"owner-set-pw").hexdigest() not in text


def test_cron_routes_need_a_token_and_follow_the_public_prefix(ombrino):
    port = free_port()
    ombrino.write_config(toml_text(port).replace("[Server]\n", "[Server]\nPublicPrefix = '/px'\n"))
    ombrino.start()
    ombrino.wait_port(port)
    out = curl("-w", "\n%{http_code}", f"http://127.0.0.1:{port}/px/ext/crontab")
    body, code = out.rsplit("\n", 1)
    assert code == "401"
    env = json.loads(body)
    assert env["reason"] == "ErrUnauthorizedToken" and re.fullmatch(r"[0-9a-f-]{36}", env["trace_id"])
    assert curl("-w", "\n%{http_code}", f"http://127.0.0.1:{port}/ext/crontab").endswith("\n404")
    # The administrator's session token opens them, as it opens the other protected routes.
    token = login_token(f"http://127.0.0.1:{port}/px", ombrino.configs)
    out = curl("-w", "\n%{http_code}", "-H", "Authorization: Bearer " + token, f"http://127.0.0.1:{port}/px/ext/crontab")
    assert out.endswith("\n200"), out
    # Time bounds at the end of the integer range list everything instead of failing.
    out = curl("-w", "\n%{http_code}", "-H", "Authorization: Bearer " + token,
               f"http://127.0.0.1:{port}/px/logs?end_at=9223372036854775807&start_at=-9223372036854775808")
    body, code = out.rsplit("\n", 1)
    assert code == "200", out
    assert "items" in json.loads(body)
    # The profiling routes stay at the root.
    assert json.loads(curl(f"http://127.0.0.1:{port}/debug/vars"))["version"] == "v7.3.6"
    assert ombrino.stop() == 0
    assert any(l["msg"] == "定时任务启动成功" for l in ombrino.log_lines())


def test_withdebug_copies_the_log_to_stdout_with_the_caller(ombrino):
    port = free_port()
    ombrino.write_config(toml_text(port))
    for value, copied in (("1", True), ("yes", False)):
        env = dict(os.environ, WITHDEBUG=value)
        p = subprocess.Popen([ombrino.bin], cwd=ombrino.root, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        ombrino.proc = p
        ombrino.wait_port(port)
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=20)
        assert p.returncode == 0
        lines = [json.loads(l) for l in out.decode().splitlines() if l.startswith("{\"level\"")]
        if copied:
            start = [l for l in lines if l["msg"] == "日志初始化成功"]
            assert start and re.fullmatch(r"server/main\.cc:\d+", start[0]["caller"])
            assert list(start[0].keys()) == ["level", "ts", "caller", "msg"]
        else:
            assert lines == []
    # The files carry the caller only while debug output is on (first run, not the second).
    runs = [l for l in ombrino.log_lines() if l["msg"] == "开始构建版本信息"]
    assert len(runs) == 2 and "caller" in runs[0] and "caller" not in runs[1]


def test_missing_configuration_folder_aborts_with_2(ombrino):
    r = ombrino.run("-conf", os.path.join(ombrino.root, "nowhere"))
    assert r.returncode == 2
    out = r.stdout.decode()
    assert out.startswith("配置文件路径: " + os.path.join(ombrino.root, "nowhere", "config.toml") + "\n")
    assert out.endswith(END_LINE)
    assert "config.toml" in r.stderr.decode()


def test_profiling_routes_off_when_disabled(ombrino):
    port = free_port()
    ombrino.write_config(toml_text(port).replace("Enabled = true", "Enabled = false"))
    ombrino.start()
    ombrino.wait_port(port)
    assert curl("-w", "\n%{http_code}", f"http://127.0.0.1:{port}/debug/vars") == '"来到了无人的荒漠"\n404'
    assert ombrino.stop() == 0
