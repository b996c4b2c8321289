"""Starts the built ombrino in a throwaway folder of its own and stops it again.

The binary is linked (or copied) into a temporary folder so that its default configuration folder
(./configs beside the executable) and its working folder land there. Every server listens
on a free loopback port; LAN/WAN addresses are set in the file, so no lookup leaves the host.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

OMBRINO_BIN = os.environ.get("OMBRINO_BIN", "")
E2E_DIR = os.path.dirname(os.path.abspath(__file__))
# The npm packages of the browser drivers (tests/e2e/ui) and player pages.
NODE_MODULES = os.path.join(E2E_DIR, "stream", "node_modules")


# Ports for the servers a test starts. A port the kernel picks (bind to port 0) comes from its
# ephemeral range, which every outgoing connection on the host draws from too: in a parallel run
# a client's connection took such a port before the slow sanitizer build bound it, and the
# stream server restarted on "Address already in use" until the test gave up. So ports come from
# below that range, free for TCP and UDP when handed out, each claimed for this process's life by
# an abstract socket name, so that two test processes never hand out the same one. Above the
# claim range: the shipped defaults the tests also run with (SIP 25060, RTSP 25544, stream
# server 28080, RTP 30000-30500), and the device fleet's cameras (30600-32599).
PORT_CLAIMS = range(10000, 25000)
# Inside the range, the stream server's shipped RTMP and HTTPS ports: never handed out.
SHIPPED_IN_CLAIMS = {21935, 24433}
_claims = []


def _bindable(port):
    # On every address: the SIP server listens on all of them.
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("", port))
            except OSError:
                return False
    return True


def _claim(port):
    """The claim on port, or None when another process (or this one) holds it or it is in use."""
    if port in SHIPPED_IN_CLAIMS:
        return None
    claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        claim.bind(f"\0ombrino-e2e-port-{port}")
    except OSError:
        claim.close()
        return None
    if not _bindable(port):
        claim.close()
        return None
    return claim


def free_ports(count):
    """The first of count consecutive free ports (a server's RTP range), all claimed like
    free_port's, so that no other test is handed one of them."""
    import random
    for _ in range(5000):
        start = random.randrange(PORT_CLAIMS.start, PORT_CLAIMS.stop - count + 1)
        claims = []
        for port in range(start, start + count):
            claim = _claim(port)
            if claim is None:
                break
            claims.append(claim)
        if len(claims) == count:
            _claims.extend(claims)
            return start
        for claim in claims:
            claim.close()
    raise AssertionError(f"no {count} consecutive free ports in {PORT_CLAIMS}")


def free_port():
    return free_ports(1)


def toml_text(http_port, https_port=0, extra="", vaz_http_port=28080):
    return f"""
[Server]
DefaultUsername = 'admin'
DefaultPassword = 'owner-set-pw'
EnabledOnvifDiscovery = false
[Server.HTTP]
LanIP = '127.0.0.1'
WanIP = '127.0.0.1'
Port = '127.0.0.1:{http_port}'
Timeout = '10s'
[Server.HTTP.Pprof]
Enabled = true
AccessIps = ['::1', '127.0.0.1']
[Server.HTTPS]
Port = {https_port}
CertFile = 'cert.pem'
KeyFile = 'key.pem'
[Data.Database]
Dsn = 'data.db'
[Sip]
Host = '127.0.0.1'
[[VAZ]]
ServerID = 'local'
LanIP = '127.0.0.1'
WanIP = '127.0.0.1'
HTTPPort = {vaz_http_port}
[Log]
Dir = './logs'
Level = 'debug'
{extra}
"""


class Ombrino:
    def __init__(self, root):
        self.root = root
        self.bin = os.path.join(root, "ombrino")
        # A hard link where the folders share a file system: the sanitizer build is near 1 GB and
        # every test makes a folder of its own.
        try:
            os.link(OMBRINO_BIN, self.bin)
        except OSError:
            shutil.copy2(OMBRINO_BIN, self.bin)
        self.configs = os.path.join(root, "configs")
        self.proc = None
        self.http_port = None

    def write_config(self, text):
        os.makedirs(self.configs, exist_ok=True)
        with open(os.path.join(self.configs, "config.toml"), "w", encoding="utf-8") as f:
            f.write(text)

    def run(self, *args, timeout=30):
        return subprocess.run([self.bin, *args], cwd=self.root, capture_output=True, timeout=timeout,
                              env=self._env())

    def _env(self, discovery=False):
        env = dict(os.environ)
        env.pop("WITHDEBUG", None)
        # LAN discovery multicasts on the host's network: only inside a namespace of the test's.
        if discovery:
            env.pop("OMBRINO_DISCOVERY", None)
        else:
            env["OMBRINO_DISCOVERY"] = "false"
        # WS-Discovery as well, also where a test lets the program write its own config.toml.
        env["OMBRINO_ONVIF_DISCOVERY"] = "false"
        return env

    def start(self, *args, netns=None):
        """netns: run inside that network namespace, with LAN discovery on."""
        self.out = open(os.path.join(self.root, "stdout.txt"), "wb")
        self.err = open(os.path.join(self.root, "stderr.txt"), "wb")
        prefix = ["ip", "netns", "exec", netns] if netns else []
        self.proc = subprocess.Popen([*prefix, self.bin, *args], cwd=self.root, stdout=self.out, stderr=self.err,
                                     env=self._env(discovery=bool(netns)))
        return self.proc

    def wait_port(self, port, timeout=90):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server ended early with {self.proc.returncode}: {self.stdout()} {self.stderr()}")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"port {port} not served within {timeout}s")

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def stdout(self):
        self.out.flush()
        with open(os.path.join(self.root, "stdout.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        self.err.flush()
        with open(os.path.join(self.root, "stderr.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_lines(self):
        lines = []
        logs = os.path.join(self.root, "logs")
        for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            # The application's JSON lines only: crash.log and the stream server's text log
            # (vaz.toml's logs/vidadedav.log, relative to the same folder) are not.
            if name.endswith(".log") and name[:1].isdigit():
                with open(os.path.join(logs, name), encoding="utf-8") as f:
                    lines += [json.loads(l) for l in f if l.strip()]
        return lines

    def close(self):
        died = self.proc is not None and self.proc.poll() not in (None, 0)
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if died:
            # A server that ended on its own during a test: what it said last (a sanitizer
            # report, an abort) is the reason the test failed.
            print(f"server ended with {self.proc.returncode}:\n{self.stderr()[-6000:]}")
        for f in (getattr(self, "out", None), getattr(self, "err", None)):
            if f:
                f.close()


def need_playwright():
    if not os.path.isdir(os.path.join(NODE_MODULES, "playwright-core")):
        pytest.fail("npm packages missing: run scripts/setup.sh (npm install in tests/e2e/stream)")


class DriverResult(dict):
    """A browser driver's result; .stderr is what the driver wrote there."""
    stderr = ""


def _ui_driver(script, args, ns):
    need_playwright()
    argv = ["node", os.path.join(E2E_DIR, "ui", script), *args]
    return (["ip", "netns", "exec", ns, *argv] if ns else argv), dict(os.environ, NODE_PATH=NODE_MODULES)


def run_ui_driver(script, *args, timeout=600, ns=None):
    """Runs the browser driver tests/e2e/ui/<script> with args (inside the network namespace ns
    when given) and gives the last JSON line it printed."""
    argv, env = _ui_driver(script, args, ns)
    p = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=timeout)
    lines = [l for l in p.stdout.splitlines() if l.startswith("{")]
    assert lines, p.stderr[-3000:]
    got = DriverResult(json.loads(lines[-1]))
    got.stderr = p.stderr
    return got


def start_ui_driver(script, *args):
    """The browser driver tests/e2e/ui/<script> started with args, to talk with over its
    standard input and output (text, line by line)."""
    argv, env = _ui_driver(script, args, None)
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, timeout=20)


@pytest.fixture
def netns():
    """Network namespaces the test makes and removes with their devices. netns() gives one with
    its loopback only; netns(route=True) one with a device of its own and a multicast route;
    netns.pair() two joined by a veth pair, each with only that device beside its loopback, as
    two hosts of one LAN: (server namespace, viewer namespace) at PAIR_ADDRS."""
    made = []
    tag = f"{os.getpid() % 100000}"

    def make(route=False):
        name = f"omb-e2e-{os.getpid()}-{len(made)}"
        if ip("netns", "add", name).returncode != 0:
            pytest.skip("cannot make network namespaces here")
        made.append(name)
        assert ip("-n", name, "link", "set", "lo", "up").returncode == 0
        if route:
            # A device of its own with a multicast route: discovery could start here.
            dev, peer = f"oe{tag}a", f"oe{tag}b"
            assert ip("link", "add", dev, "netns", name, "type", "veth", "peer", "name", peer, "netns", name).returncode == 0
            for args in (("addr", "add", "10.215.0.1/24", "dev", dev), ("link", "set", dev, "up"),
                         ("link", "set", peer, "up"), ("route", "add", "224.0.0.0/4", "dev", dev)):
                assert ip("-n", name, *args).returncode == 0, args
        return name

    def pair():
        server, viewer = make(), make()
        dev, peer = f"ov{tag}s", f"ov{tag}v"
        assert ip("link", "add", dev, "netns", server, "type", "veth", "peer", "name", peer, "netns", viewer).returncode == 0
        for ns, d, a in ((server, dev, PAIR_ADDRS[0]), (viewer, peer, PAIR_ADDRS[1])):
            for args in (("addr", "add", a + "/24", "dev", d), ("link", "set", d, "up"),
                         ("route", "add", "224.0.0.0/4", "dev", d)):
                assert ip("-n", ns, *args).returncode == 0, args
        return server, viewer

    make.pair = pair
    yield make
    for name in made:
        ip("netns", "del", name)


# The two hosts of netns.pair(): the server's address and the viewer's.
PAIR_ADDRS = ("10.88.0.1", "10.88.0.2")


@pytest.fixture
def ombrino():
    if not OMBRINO_BIN or not os.path.exists(OMBRINO_BIN):
        pytest.fail("OMBRINO_BIN must name the built ombrino executable")
    root = tempfile.mkdtemp(prefix="ombrino-e2e-")
    o = Ombrino(root)
    try:
        yield o
    finally:
        o.close()
        if not os.environ.get("OMBRINO_E2E_KEEP"):
            shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def running(ombrino):
    """A server on a free port with the test configuration."""
    port = free_port()
    ombrino.write_config(toml_text(port))
    ombrino.http_port = port
    ombrino.start()
    ombrino.wait_port(port)
    yield ombrino
    rc = ombrino.stop()
    assert rc == 0, ombrino.stdout() + ombrino.stderr()


def curl(*args, timeout=20):
    r = subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True, timeout=timeout)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout.decode("utf-8")


def login_token(base, configs, password="owner-set-pw"):
    """Signs admin in through the captcha and login routes (the captcha's answer read from the
    database) and gives the session token."""
    import hashlib
    import sqlite3
    cap = json.loads(curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary", '{"username":""}',
                          base + "/captcha"))
    db = sqlite3.connect(os.path.join(configs, "data.db"))
    answer = db.execute("SELECT answer FROM vcodes WHERE id = ?", (cap["captcha_id"],)).fetchone()[0]
    db.close()
    body = {"username": "admin", "password": hashlib.sha256(password.encode()).hexdigest(), "captcha": answer,
            "captcha_id": cap["captcha_id"]}
    out = json.loads(curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary", json.dumps(body),
                          base + "/login"))
    return out["token"]


@pytest.fixture
def plat(ombrino):
    """The platform on its defaults, started (a test file may give its own plat)."""
    from devices_support import Platform, stop_all
    p = Platform(ombrino)
    try:
        p.start()
        yield p
    finally:
        stop_all(p, [])
