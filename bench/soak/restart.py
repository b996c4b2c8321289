#!/usr/bin/python3
"""kill -9 of a release ombrino under a fleet of GB28181 devices, at the worst moment for its
devices: right after the fleet's keep-alive window, so that the devices on UDP (which keep no
connection to notice the kill) are heard from again only at their next keep-alive, one
interval later. The store's online count is read every half second after the restart; the
figure is the time from the restart (the server's HTTP port answering) until every device is
online again, against the keep-alive interval.

Settings (environment): OMBRINO_BIN FLEET_BIN DEVICES=10000 TCP=0.5 KEEPALIVE=60 RATE=1000
  ENGINE=pg|sqlite  ROUNDS=1 (kills, one interval apart)  OUT=/tmp/restart (CSV of the count)
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, HERE)

import sample  # noqa: E402
from run import PASSWORD, FleetProc, env, start_platform, stop_platform  # noqa: E402


def log(*a):
    print(time.strftime("%H:%M:%S"), *a, flush=True)


def main():
    n, keepalive = int(env("DEVICES", "10000")), int(env("KEEPALIVE", "60"))
    engine, out = env("ENGINE", "pg"), env("OUT", "/tmp/restart")
    os.makedirs(out, exist_ok=True)
    pg = None
    if engine == "pg":
        from pg_cluster import PgCluster
        pg = PgCluster().start()
    plat = start_platform(engine, pg)
    dsn = pg.dsn() if pg else os.path.join(plat.o.configs, "data.db")
    store = sample.Store(dsn)
    fleet_bin = env("FLEET_BIN", os.path.join(TOP, "build", "bench", "gb_device_fleet"))
    argv = [fleet_bin, "--server", f"127.0.0.1:{plat.sip_port}", "--password", PASSWORD, "--devices", str(n),
            "--tcp", env("TCP", "0.5"), "--channels", "4", "--keepalive", str(keepalive),
            "--rate", env("RATE", "1000"), "--duration", "1000000"]
    t0 = time.monotonic()
    fleet = FleetProc(argv)
    results = []
    try:
        while store.counts()[1] != n:
            if time.monotonic() - t0 > 300:
                raise SystemExit(f"not every device online in 300 s: {store.counts()}")
            time.sleep(1)
        log(f"{n} devices online {time.monotonic() - t0:.1f} s after the fleet's start; all registered at the "
            f"fleet at {fleet.all_registered} s")
        window_end = fleet.all_registered or n / float(env("RATE", "1000"))
        for r in range(int(env("ROUNDS", "1"))):
            # each device keeps alive every interval from its registration: the window of one
            # round is the registration storm's span, one interval (or more) later
            k = int((time.monotonic() - t0 - window_end) // keepalive) + 1
            kill_at = t0 + k * keepalive + window_end + 1.0
            time.sleep(max(0.0, kill_at - time.monotonic()))
            plat.o.proc.kill()
            plat.o.proc.wait()
            killed = time.monotonic()
            plat.o.close()
            plat.restart(timeout=180)
            up = time.monotonic()
            log(f"round {r + 1}: killed {killed - t0 - k * keepalive:.1f} s into the keep-alive minute "
                f"(window 0..{window_end:.1f} s); restarted in {up - killed:.1f} s")
            rows, back, fewest = [], None, n
            while time.monotonic() - up < 2 * keepalive + 30:
                _, online, _ = store.counts()
                t = time.monotonic() - up
                if online is not None:
                    rows.append((round(t, 2), online))
                    fewest = min(fewest, online)
                    if online >= n and fewest < n:
                        back = t
                        break
                time.sleep(0.5)
            with open(os.path.join(out, f"restart-{engine}-{r + 1}.csv"), "w") as f:
                f.write("seconds_after_restart,online\n")
                f.writelines(f"{t},{o}\n" for t, o in rows)
            tail = [f"{t:.0f}s:{o}" for t, o in rows if t >= keepalive - 15][::4]
            log(f"round {r + 1}: every device online again {back and round(back, 1)} s after the restart (keep-alive "
                f"{keepalive} s; fewest online {fewest}); the last seconds: {' '.join(tail)}")
            results.append(back)
        log(f"fleet: {fleet.last}")
        log(f"result: online again after {results} s (keep-alive {keepalive} s)")
    finally:
        fleet.stop()
        stop_platform(plat, pg)


if __name__ == "__main__":
    main()
