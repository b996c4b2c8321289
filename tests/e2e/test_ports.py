"""The ports the tests hand to the servers they start: never from the kernel's ephemeral range
(which outgoing connections take from at any moment, so a port picked there could be gone by
the time a slow server binds it), and never the same port to two test processes at once."""
import os
import select
import socket
import subprocess
import sys
import time

import pytest

from conftest import PORT_CLAIMS, free_port, free_ports

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

HELD = """
import sys
sys.path.insert(0, sys.argv[1])
from test_ports import take
print(" ".join(map(str, take(int(sys.argv[2]), int(sys.argv[3])))), flush=True)
sys.stdin.read()
"""


def take(blocks, size):
    """Every port of that many blocks of size consecutive ports."""
    return [p for _ in range(blocks) for start in [free_ports(size)] for p in range(start, start + size)]


def ephemeral_range():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = map(int, f.read().split())
    return range(low, high + 1)


# single ports, and RTP ranges of servers started side by side
@pytest.mark.parametrize("blocks, size", [(200, 1), (5, 40)])
def test_ports_come_from_outside_the_ephemeral_range_and_once_per_process(blocks, size):
    here = os.path.dirname(os.path.abspath(__file__))
    # Other processes holding their ports while this one takes its own, and single ports after.
    others = [subprocess.Popen([sys.executable, "-c", HELD, here, str(blocks), str(size)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True) for _ in range(4)]
    try:
        held = [list(map(int, p.stdout.readline().split())) for p in others]
        everyone = [*held, take(blocks, size), [free_port() for _ in range(100)]]
        assert [len(s) for s in everyone] == [blocks * size] * 5 + [100]
        assert len(set().union(*everyone)) == 5 * blocks * size + 100, "a port was handed out twice"
        ephemeral = ephemeral_range()
        assert not [p for s in everyone for p in s if p in ephemeral]
        assert all(p in PORT_CLAIMS for s in everyone for p in s)
    finally:
        for p in others:
            p.stdin.close()
            p.wait(timeout=20)


def test_the_device_fleets_cameras_keep_off_the_handed_out_ports():
    # The fleet's cameras bind their SIP ports on 127.0.1.x/127.0.2.x: one of the handed-out
    # ports held there makes the server of a parallel test fail to bind it on every address.
    # A camera whose fixed port is taken (by the fleet of a test running beside this one, on the
    # same addresses) takes one from the kernel's ephemeral range, which is no handed-out port.
    fleet_bin = os.environ.get("OMBRINO_FLEET", os.path.join(TOP, "build-test", "bench", "gb_device_fleet"))
    port = free_port()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    udp.bind(("127.0.0.1", port))
    tcp.bind(("127.0.0.1", port))
    tcp.listen(64)
    fleet = subprocess.Popen([fleet_bin, "--server", f"127.0.0.1:{port}", "--password", "pw", "--devices", "20",
                              "--tcp", "0.5", "--rate", "100", "--duration", "60"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sources, conns = set(), []
    try:
        deadline = time.monotonic() + 60
        while len(sources) < 20 and time.monotonic() < deadline:
            ready, _, _ = select.select([udp, tcp], [], [], 1)
            if udp in ready:
                sources.add(("udp", udp.recvfrom(65536)[1]))
            if tcp in ready:
                conn, peer = tcp.accept()
                conns.append(conn)
                sources.add(("tcp", peer))
    finally:
        fleet.terminate()
        fleet.wait(timeout=30)
        for s in (udp, tcp, *conns):
            s.close()
    assert len(sources) == 20, sources
    bad = [s for s in sources if s[1][1] in PORT_CLAIMS]
    assert not bad, bad
