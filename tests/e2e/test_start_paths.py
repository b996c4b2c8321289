"""Start-up where optional parts cannot start: the server logs a warning and serves without them.

LAN discovery runs switched on here, inside a network namespace that the test makes (loopback
only, or with a device of its own) and removes, so nothing reaches the host's network. Inside
its own namespace the server runs on its shipped defaults (a fresh install: no config.toml).
"""
import os
import shutil
import signal
import subprocess
import time

import pytest

from test_stream_server import SHIPPED_VAZ_TOML

HOLD_49000 = ("import socket, sys, time\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "s.bind(('0.0.0.0', 49000))\n"
              "print('held', flush=True)\n"
              "time.sleep(600)\n")


def http_code(ns, url):
    r = subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                        "--max-time", "3", url], capture_output=True, text=True, timeout=20)
    return r.stdout.strip()


def wait_served(ombrino, ns, url, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ombrino.proc.poll() is not None:
            raise AssertionError(f"server ended with {ombrino.proc.returncode}: {ombrino.stdout()[-2000:]} "
                                 f"{ombrino.stderr()[-2000:]}")
        code = http_code(ns, url)
        if code not in ("", "000"):
            return code
        time.sleep(0.2)
    raise AssertionError(f"{url} not served in {ns} within {timeout}s")


@pytest.mark.parametrize("case", ["loopback only", "UDP 49000 taken"])
def test_fresh_install_serves_with_discovery_on_where_it_cannot_start(ombrino, netns, case):
    ns = netns(route=case != "loopback only")
    holder = None
    if case == "UDP 49000 taken":
        holder = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", HOLD_49000],
                                  stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "held"
    try:
        # A fresh install: only the shipped stream-server file, config.toml is written at start.
        os.makedirs(ombrino.configs)
        shutil.copy(SHIPPED_VAZ_TOML, os.path.join(ombrino.configs, "vaz.toml"))
        ombrino.start(netns=ns)
        assert wait_served(ombrino, ns, "http://127.0.0.1:10000/ext/crontab") == "401"
        # The stream server runs too: its control API answers the host's own loopback.
        assert wait_served(ombrino, ns, "http://127.0.0.1:28080/api/stat/all_group") == "200"
        assert ombrino.stop(signal.SIGTERM) == 0, ombrino.stdout()[-2000:] + ombrino.stderr()[-2000:]
    finally:
        if holder:
            holder.kill()
            holder.wait()
    warnings = [l for l in ombrino.log_lines() if l["msg"] == "LAN discovery off"]
    assert len(warnings) == 1, warnings
    assert warnings[0]["level"] == "warn"
    want = "bind: Address already in use" if holder else "join group: No such device"
    assert warnings[0]["err"] == want, warnings
    assert not [l for l in ombrino.log_lines() if l["msg"] == "notify"]


def test_discovery_announces_where_it_can_start(ombrino, netns):
    """The control case: with a multicast route and the port free, discovery is on."""
    ns = netns(route=True)
    os.makedirs(ombrino.configs)
    shutil.copy(SHIPPED_VAZ_TOML, os.path.join(ombrino.configs, "vaz.toml"))
    ombrino.start(netns=ns)
    assert wait_served(ombrino, ns, "http://127.0.0.1:10000/ext/crontab") == "401"
    assert ombrino.stop(signal.SIGTERM) == 0
    assert not [l for l in ombrino.log_lines() if l["msg"] in ("LAN discovery off", "notify")]


def test_working_folder_that_does_not_exist_yet_is_made_and_entered(ombrino):
    from conftest import free_port, toml_text
    port = free_port()
    ombrino.write_config(toml_text(port).replace("[Server]\n", "[Server]\nWorkDir = 'work/new'\n"))
    ombrino.start()
    ombrino.wait_port(port)
    assert ombrino.stop(signal.SIGTERM) == 0, ombrino.stdout()[-2000:] + ombrino.stderr()[-2000:]
    work = os.path.join(os.path.realpath(ombrino.root), "work", "new")
    assert f"配置目录路径: {work}\n实际工作目录: {work}\n" in ombrino.stdout()
    # The log folder is relative to the working folder: it lands inside the new one.
    assert os.path.isdir(os.path.join(work, "logs"))
    assert not os.path.exists(os.path.join(ombrino.root, "logs"))
