#!/usr/bin/python3
"""A registration storm and a kill -9 in the middle of the next keep-alive round, against a
release ombrino on SQLite or a throwaway PostgreSQL cluster. The fleet (gb_device_fleet)
answers every query at once and retransmits over UDP after 500 ms.

Figures: from the fleet's start, the time until the store is whole (every device online with
a name and a model, every channel stored and online) and a check of every stored field against
what the fleet sent; the SIP socket's drops (/proc/net/udp*) and every thread's CPU over the
storm; then, once the device snapshot has been written, a kill -9 in the middle of a
keep-alive round, the restart, the fewest devices online after it and the time until the store
is whole again, with the field check again.

Settings (environment): OMBRINO_BIN FLEET_BIN DEVICES=5000 CHANNELS=4 STORM=5 (seconds the
  registrations are spread over) KEEPALIVE=20 TCP=0.5 ENGINE=sqlite|pg SETTLE=120 KILL=1
"""
import glob
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, HERE)

from fleet_store import FleetStore  # noqa: E402
from run import PASSWORD, FleetProc, env, start_platform, stop_platform  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def log(*a):
    print(time.strftime("%H:%M:%S"), *a, flush=True)


def udp_drops(port):
    """The kernel's drop count of the sockets bound to the port (IPv4 and IPv6)."""
    total = 0
    for path in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if int(parts[1].rsplit(":", 1)[1], 16) == port:
                        total += int(parts[-1])
        except OSError:
            pass
    return total


def threads(pid):
    """{thread name and id: CPU seconds} of the process."""
    out = {}
    for stat in glob.glob(f"/proc/{pid}/task/*/stat"):
        try:
            with open(stat) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        out[f"{name}/{stat.split('/')[4]}"] = (int(fields[11]) + int(fields[12])) / TICK
    return out


def busiest(before, after, seconds, top=6):
    use = sorted(((after[k] - before.get(k, 0)) / seconds * 100, k) for k in after)
    return ", ".join(f"{k} {p:.0f}%" for p, k in reversed(use[-top:]))


def wait_whole(store, n, channels, t0, limit):
    """Seconds from t0 until the store is whole, or None; the fewest online devices seen."""
    fewest = None
    while time.monotonic() - t0 < limit:
        c = store.counts()
        if c:
            fewest = c[1] if fewest is None else min(fewest, c[1])
            if c == (n, n, n, n * channels, n * channels):
                return time.monotonic() - t0, fewest
        time.sleep(0.5)
    return None, fewest


def main():
    n, channels = int(env("DEVICES", "5000")), int(env("CHANNELS", "4"))
    keepalive, storm = int(env("KEEPALIVE", "20")), float(env("STORM", "5"))
    engine, settle = env("ENGINE", "sqlite"), float(env("SETTLE", "120"))
    pg = None
    if engine == "pg":
        from pg_cluster import PgCluster
        pg = PgCluster().start()
    plat = start_platform(engine, pg)
    dsn = pg.dsn() if pg else os.path.join(plat.o.configs, "data.db")
    store = FleetStore(dsn)
    snapshot = os.path.join(plat.o.root, "temporary", ".devices.dat")
    fleet_bin = env("FLEET_BIN", os.path.join(TOP, "build", "bench", "gb_device_fleet"))
    argv = [fleet_bin, "--server", f"127.0.0.1:{plat.sip_port}", "--password", PASSWORD, "--devices", str(n),
            "--tcp", env("TCP", "0.5"), "--channels", str(channels), "--keepalive", str(keepalive),
            "--rate", str(int(n / storm)), "--duration", "1000000"]
    pid = plat.o.proc.pid
    drops0, cpu0 = udp_drops(plat.sip_port), threads(pid)
    t0, t0_wall = time.monotonic(), time.time()
    fleet = FleetProc(argv)
    try:
        whole, _ = wait_whole(store, n, channels, t0, settle)
        spent = time.monotonic() - t0
        log(f"[{engine}] {n} devices x {channels} channels in {storm:.0f} s (keep-alive {keepalive} s): all registered "
            f"at the fleet at {fleet.all_registered} s; store whole at {whole and round(whole, 1)} s; now "
            f"{store.counts()} (devices, online, named, channels, channels online)")
        log(f"[{engine}] SIP socket drops over the storm: {udp_drops(plat.sip_port) - drops0}; threads' CPU over "
            f"{spent:.0f} s: {busiest(cpu0, threads(pid), spent)}")
        bad, total = store.mismatches(n, channels)
        log(f"[{engine}] field check: {total} mismatches {bad[:5]}")
        if env("KILL", "1") != "1" or whole is None:
            return
        # the snapshot is written within a minute of the start; then the middle of a keep-alive round
        # written after every device had registered
        registered_wall = t0_wall + (fleet.all_registered or storm)
        while not (os.path.exists(snapshot) and os.path.getmtime(snapshot) >= registered_wall):
            if time.monotonic() - t0 > 900:
                raise SystemExit("no device snapshot within 900 s")
            time.sleep(1)
        window = fleet.all_registered or storm
        k = int((time.monotonic() - t0) // keepalive) + 1
        time.sleep(max(0.0, t0 + k * keepalive + window / 2 - time.monotonic()))
        drops1 = udp_drops(plat.sip_port)
        plat.o.proc.kill()
        plat.o.proc.wait()
        killed = time.monotonic()
        plat.o.close()
        plat.restart(timeout=180)
        up = time.monotonic()
        pid = plat.o.proc.pid
        cpu1 = threads(pid)
        log(f"[{engine}] killed {killed - t0 - k * keepalive:.1f} s into a keep-alive round (window 0..{window:.1f} s), "
            f"the snapshot {time.time() - os.path.getmtime(snapshot):.0f} s old; restarted in {up - killed:.1f} s")
        back, fewest = wait_whole(store, n, channels, up, 4 * keepalive + 120)
        # the fleet's own view: every camera registered again and answered (its line every 5 s)
        seen = fleet.last.get("t")
        while time.monotonic() - up < 4 * keepalive + 120:
            if fleet.last.get("t") != seen and int(fleet.last.get("registered", 0)) == n:
                break
            time.sleep(0.5)
        fleet_back = time.monotonic() - up
        back2, _ = wait_whole(store, n, channels, time.monotonic(), 60)
        spent = time.monotonic() - up
        log(f"[{engine}] after the restart: fewest devices online {fewest}; store whole again "
            f"{back and round(back, 1)} s after the restart; every camera registered again at the fleet by "
            f"{fleet_back:.1f} s (store whole then: {back2 is not None}); now {store.counts()}")
        log(f"[{engine}] SIP socket drops after the restart: {udp_drops(plat.sip_port)}; (before the kill "
            f"{drops1 - drops0}); threads' CPU over {spent:.0f} s: {busiest(cpu1, threads(pid), spent)}")
        bad, total = store.mismatches(n, channels)
        log(f"[{engine}] field check after the restart: {total} mismatches {bad[:5]}")
    finally:
        fleet.stop()
        log(f"[{engine}] fleet's last counts: {fleet.last}")
        stop_platform(plat, pg)


if __name__ == "__main__":
    main()
