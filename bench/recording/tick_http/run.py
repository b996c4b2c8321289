"""The recording plan's live check in the running ombrino with N bindings (default 10,000).
The API adds a pushed device at some 20 a second (one SQLite commit each), so API of them
(default 100) are made through POST /devices and timed; the rest are copies of the last one's
device and channel rows written straight into data.db while ombrino is stopped. After a restart
a weekly plan is made (POST /records/plans) and every channel is bound to it in one POST
/records/plans/:id/channels; then the debug variable "record_live_check" of GET /debug/vars is
read after each of PASSES passes (default 6; a pass starts 5 s after the previous one ended):
passes, last_us, max_us, bindings. HOURS=off (default) makes the plan record at no hour, so each
callback looks the channel up and finds nothing to do, as for a channel that plays already;
HOURS=on records at every hour, so each callback also asks the device core to start the pushed
channel, which never plays. PERF_OUT=file records perf of the server over the passes.
Everything it starts, it stops.

  bench/run_py.sh bench/recording/tick_http      (environment: N, API, PASSES, HOURS)"""
import json
import os
import shutil
import signal
import sqlite3
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import rec_bench as rb  # noqa: E402
import conftest as e2e  # noqa: E402
from devices_support import Platform, stop_all  # noqa: E402


def live_check(plat):
    with urllib.request.urlopen(f"http://127.0.0.1:{plat.app_port}/debug/vars", timeout=30) as r:
        return json.loads(r.read())["record_live_check"]


def copy_rows(db_path, device_id, count):
    """count copies of the device and its channel "<id>_01" under new ids, in one transaction."""
    db = sqlite3.connect(db_path)
    try:
        def row(table, key):
            cur = db.execute(f"SELECT * FROM {table} WHERE id = ?", (key,))
            return [d[0] for d in cur.description], list(cur.fetchone())

        dcols, drow = row("devices", device_id)
        ccols, crow = row("channels", device_id + "_01")
        with db:
            for i in range(count):
                dev = f"T{i:012d}"
                d = dict(zip(dcols, drow), id=dev, name=f"tick{i}")
                c = dict(zip(ccols, crow), id=dev + "_01", bid=dev + "_01", device_id=dev, name=f"tick{i}")
                for table, r in (("devices", d), ("channels", c)):
                    db.execute(f"INSERT INTO {table} ({','.join(r)}) VALUES ({','.join('?' * len(r))})", list(r.values()))
        return [f"T{i:012d}_01" for i in range(count)]
    finally:
        db.close()


def main():
    n = int(os.environ.get("N", "10000"))
    by_api = min(n, int(os.environ.get("API", "100")))
    passes = int(os.environ.get("PASSES", "6"))
    on = os.environ.get("HOURS", "off") == "on"
    root = tempfile.mkdtemp(prefix="rec_tick_bench_")
    o = e2e.Ombrino(root)
    plat = Platform(o)
    try:
        plat.write()
        plat.restart()
        t = time.perf_counter()
        channels = []
        for i in range(by_api):
            r = plat.add_device(name=f"api{i}", protocol="PUSH", network="LAN")
            assert r.code == 200, r
            channels.append(r.json["device"]["id"] + "_01")
        made = time.perf_counter() - t
        print(f"{by_api} channels through POST /devices in {made:.1f} s ({by_api / made:.0f}/s)")
        if n > by_api:
            assert o.stop(signal.SIGTERM) == 0
            channels += copy_rows(os.path.join(o.configs, "data.db"), channels[-1][:-3], n - by_api)
            print(f"{n - by_api} more written into data.db; restarting")
            plat.restart()
        plan = plat.call("POST", "/records/plans", {"name": "bench", "enabled": True,
                                                    "plans": ("1" if on else "0") * 168})
        assert plan.code == 200, plan
        t = time.perf_counter()
        bound = plat.call("POST", f"/records/plans/{plan.json['id']}/channels", {"channel_ids": channels}, timeout=300)
        assert bound.code == 200, bound
        print(f"{n} channels bound in one request in {time.perf_counter() - t:.2f} s; the plan records at "
              f"{'every' if on else 'no'} hour")
        first = live_check(plat)
        seen = []
        with rb.Perf(o.proc.pid):
            deadline = time.monotonic() + 60 + passes * 30
            while len(seen) < passes and time.monotonic() < deadline:
                v = live_check(plat)
                if v["passes"] > (seen[-1]["passes"] if seen else first["passes"]):
                    seen.append(v)
                    print(json.dumps(v), flush=True)
                time.sleep(0.2)
        full = sorted(v["last_us"] / 1000 for v in seen if v["bindings"] == n)
        if full:
            print(f"passes over {n} bindings: {len(full)}; last_us {full[0]:.2f}–{full[-1]:.2f} ms, "
                  f"median {full[len(full) // 2]:.2f} ms; max_us {seen[-1]['max_us'] / 1000:.2f} ms")
    finally:
        stop_all(plat, [])
        o.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
