#!/usr/bin/python3
"""Time from exec to serving HTTP: starts the server N times in a throwaway folder (SQLite
database, free loopback port) and measures until GET /debug/vars answers 200.

    /usr/bin/python3 bench/startup/startup.py build-app-rel/bin/ombrino [runs]
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CONFIG = """
[Server.HTTP]
LanIP = '127.0.0.1'
WanIP = '127.0.0.1'
Port = '127.0.0.1:{port}'
Timeout = '10s'
[Server.HTTP.Pprof]
Enabled = true
AccessIps = ['127.0.0.1']
[Data.Database]
Dsn = 'data.db'
MaxIdleConns = 1
MaxOpenConns = 1
[Sip]
Host = '127.0.0.1'
[[VAZ]]
ServerID = 'local'
LanIP = '127.0.0.1'
WanIP = '127.0.0.1'
[Log]
Dir = './logs'
Level = 'info'
"""

REQUEST = b"GET /debug/vars HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def served(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as c:
            c.sendall(REQUEST)
            return c.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def one_run(binary, root):
    port = free_port()
    with open(os.path.join(root, "configs", "config.toml"), "w") as f:
        f.write(CONFIG.format(port=port))
    t0 = time.perf_counter()
    p = subprocess.Popen([binary], cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not served(port):
            if p.poll() is not None:
                raise SystemExit(f"server ended with {p.returncode}")
            if time.perf_counter() - t0 > 30:
                raise SystemExit("not serving after 30 s")
            time.sleep(0.001)
        return time.perf_counter() - t0
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=20)


def main():
    src = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    root = tempfile.mkdtemp(prefix="ombrino-startup-")
    try:
        binary = os.path.join(root, "ombrino")
        shutil.copy2(src, binary)
        os.makedirs(os.path.join(root, "configs"))
        one_run(binary, root)  # first start makes the database and the log folder
        times = sorted(one_run(binary, root) for _ in range(runs))
        ms = [t * 1000 for t in times]
        print(f"runs={runs} median={statistics.median(ms):.1f}ms p90={ms[int(len(ms) * 0.9) - 1]:.1f}ms "
              f"min={ms[0]:.1f}ms max={ms[-1]:.1f}ms")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
