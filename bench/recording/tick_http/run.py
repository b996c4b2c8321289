"""The recording plan's live check in the running ombrino with N bindings (default 10,000):
N pushed channels made through the API (POST /devices, 8 requests at a time), a weekly plan
(POST /records/plans) and every channel bound to it in one POST /records/plans/:id/channels;
then the debug variable "record_live_check" of GET /debug/vars is read after each of PASSES
passes (default 6; a pass starts 5 s after the previous one ended): passes, last_us, max_us,
bindings. HOURS=on (default) makes the plan record at every hour, so each callback looks the
channel up, finds it not playing and asks the device core to start it; HOURS=off records at
no hour (a look-up and nothing more, as for a channel that plays already).
PERF_OUT=file records perf of the server over the passes. Everything it starts, it stops.

  bench/run_py.sh bench/recording/tick_http      (environment: N, PASSES, HOURS)"""
import concurrent.futures
import json
import os
import shutil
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


def main():
    n = int(os.environ.get("N", "10000"))
    passes = int(os.environ.get("PASSES", "6"))
    on = os.environ.get("HOURS", "on") == "on"
    root = tempfile.mkdtemp(prefix="rec_tick_bench_")
    o = e2e.Ombrino(root)
    plat = Platform(o)
    try:
        plat.write()
        plat.restart()
        t = time.perf_counter()

        def add(i):
            r = plat.add_device(name=f"tick{i}", protocol="PUSH", network="LAN")
            assert r.code == 200, r
            return r.json["device"]["id"] + "_01"

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            channels = list(pool.map(add, range(n)))
        made = time.perf_counter() - t
        plan = plat.call("POST", "/records/plans", {"name": "bench", "enabled": True,
                                                    "plans": ("1" if on else "0") * 168})
        assert plan.code == 200, plan
        t = time.perf_counter()
        bound = plat.call("POST", f"/records/plans/{plan.json['id']}/channels", {"channel_ids": channels}, timeout=300)
        assert bound.code == 200, bound
        print(f"{n} channels through POST /devices in {made:.1f} s ({n / made:.0f}/s); "
              f"bound in one request in {time.perf_counter() - t:.2f} s; plan records at "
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
        full = [v["last_us"] / 1000 for v in seen if v["bindings"] == n]
        if full:
            print(f"passes over {n} bindings: {len(full)}; last_us {min(full):.2f}–{max(full):.2f} ms, "
                  f"median {sorted(full)[len(full) // 2]:.2f} ms; max_us {seen[-1]['max_us'] / 1000:.2f} ms")
    finally:
        stop_all(plat, [])
        o.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
