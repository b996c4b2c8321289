"""The ports the tests hand to the servers they start: never from the kernel's ephemeral range
(which outgoing connections take from at any moment, so a port picked there could be gone by
the time a slow server binds it), and never the same port to two test processes at once."""
import os
import subprocess
import sys

from conftest import PORT_CLAIMS, free_port

HELD = """
import sys
sys.path.insert(0, sys.argv[1])
from conftest import free_port
print(" ".join(str(free_port()) for _ in range(int(sys.argv[2]))), flush=True)
sys.stdin.read()
"""


def ephemeral_range():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = map(int, f.read().split())
    return range(low, high + 1)


def test_ports_come_from_outside_the_ephemeral_range_and_once_per_process():
    here = os.path.dirname(os.path.abspath(__file__))
    # Other processes holding their ports while this one takes its own.
    others = [subprocess.Popen([sys.executable, "-c", HELD, here, "200"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True) for _ in range(4)]
    try:
        held = [set(map(int, p.stdout.readline().split())) for p in others]
        mine = {free_port() for _ in range(200)}
        everyone = [mine, *held]
        assert all(len(s) == 200 for s in everyone), [len(s) for s in everyone]
        assert len(set().union(*everyone)) == 1000, "a port was handed to two processes"
        ephemeral = ephemeral_range()
        assert not [p for s in everyone for p in s if p in ephemeral]
        assert all(p in PORT_CLAIMS for s in everyone for p in s)
    finally:
        for p in others:
            p.stdin.close()
            p.wait(timeout=20)
