"""A small registration storm of the project's device fleet (every query answered at once, UDP
retransmission after 500 ms, half the cameras over TCP), then a kill -9 in the middle of a
keep-alive round once the device snapshot is written, and a restart: on SQLite and PostgreSQL
the store holds every field the fleet sent (name, model, firmware, channels, statuses) after
the storm, keeps the devices online over the restart, and is whole again after it."""
import os
import subprocess
import threading
import time

import pytest

from devices_support import Platform, q, stop_all
from fleet_store import FleetStore
from pg_cluster import PgCluster

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
PASSWORD = "storm-restart-pw"
DEVICES, CHANNELS, KEEPALIVE = 400, 4, 20


def whole_within(store, seconds):
    """The fewest devices online seen until the store was whole, or None when it never was."""
    fewest, end = DEVICES, time.monotonic() + seconds
    while time.monotonic() < end:
        c = store.counts()
        if c:
            fewest = min(fewest, c[1])
            if c == (DEVICES, DEVICES, DEVICES, DEVICES * CHANNELS, DEVICES * CHANNELS):
                return fewest
        time.sleep(0.5)
    return None


@pytest.mark.parametrize("db", ["sqlite", "postgres"])
def test_a_storm_and_a_kill_lose_nothing(ombrino, db):
    pg = PgCluster().start() if db == "postgres" else None
    plat = Platform(ombrino)
    fleet = None
    try:
        conf = {"Sip": {"Password": q(PASSWORD)}}
        if pg:
            conf["Dsn"] = pg.dsn()
        plat.start(conf=conf)
        plat.o.wait_port(plat.sip_port)
        store = FleetStore(pg.dsn() if pg else os.path.join(plat.o.configs, "data.db"))
        fleet_bin = os.environ.get("OMBRINO_FLEET", os.path.join(TOP, "build-test", "bench", "gb_device_fleet"))
        t0, t0_wall = time.monotonic(), time.time()
        fleet = subprocess.Popen([fleet_bin, "--server", f"127.0.0.1:{plat.sip_port}", "--password", PASSWORD,
                                  "--devices", str(DEVICES), "--tcp", "0.5", "--channels", str(CHANNELS),
                                  "--keepalive", str(KEEPALIVE), "--rate", str(DEVICES // 2), "--duration", "100000"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        threading.Thread(target=lambda: lines.extend(fleet.stdout), daemon=True).start()
        assert whole_within(store, 60) is not None, (store.counts(), lines[-3:])
        assert store.mismatches(DEVICES, CHANNELS) == ([], 0)

        # the snapshot holds every device once it is written after the storm (within a minute)
        snapshot = os.path.join(plat.o.root, "temporary", ".devices.dat")
        end = time.monotonic() + 90
        while not (os.path.exists(snapshot) and os.path.getmtime(snapshot) > t0_wall + 3) and time.monotonic() < end:
            time.sleep(0.5)
        assert os.path.exists(snapshot)
        # the worst moment: just after a keep-alive round (the registrations' two seconds, one
        # interval on), so that the cameras on UDP are heard from again only an interval later
        k = int((time.monotonic() - t0) // KEEPALIVE) + 1
        time.sleep(max(0.0, t0 + k * KEEPALIVE + 2.5 - time.monotonic()))
        plat.o.proc.kill()
        plat.o.proc.wait()
        plat.o.close()
        online, stop = [], threading.Event()

        def watch():
            while not stop.is_set():
                c = store.counts()
                if c:
                    online.append(c[1])
                time.sleep(0.2)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        plat.restart(timeout=120)
        up = time.monotonic()
        # every camera is heard from again within an interval (TCP ones register again at once)
        time.sleep(KEEPALIVE + 10)
        whole = whole_within(store, 75 - (time.monotonic() - up))
        stop.set()
        watcher.join()
        assert whole is not None, (store.counts(), store.mismatches(DEVICES, CHANNELS)[0][:5], lines[-3:])
        assert store.mismatches(DEVICES, CHANNELS) == ([], 0)
        # kept online from the fresh snapshot, not all offline until heard from again
        assert min(online) == DEVICES, min(online)
    finally:
        if fleet and fleet.poll() is None:
            fleet.terminate()
            fleet.wait(timeout=30)
        stop_all(plat, [])
        if pg:
            pg.stop()
