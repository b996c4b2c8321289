"""Alarms stored per second against the running ombrino, on each database engine.

Starts ombrino in a temporary folder (log level info) on SQLite, then on a throwaway PostgreSQL
cluster, and measures:
  gb      one sipp GB28181 camera, then CAMERAS at once, each a device of its own with one
          channel, answer the server's alarm subscription (one PUT /devices/subscribes for all)
          with BURST alarms each, every alarm sent after the answer to the one before: the SIP
          task answers, the bridge queues, the alarm workers store. Alarms stored per second
          from the first stored alarm to the last (polled every 50 ms), what the bridge dropped
          (answered, not stored), and ombrino's thread count before and after.
  notify  NOTIFY alarms posted to /alarms/notify from CLIENTS callers, each on a kept-alive
          connection (each request stores one alarm before it is answered).
Settings (environment): OMBRINO_BIN  ENGINES="sqlite postgres"  ONLY="gb notify"  CAMERAS=4
  BURST=2500  NOTIFY=5000  CLIENTS=8
"""
import concurrent.futures
import http.client
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402
from alarms_gb import with_alarms  # noqa: E402
from devices_gb import GbCamera  # noqa: E402
from devices_support import Platform, q, wait_until  # noqa: E402
from pg_cluster import PgCluster  # noqa: E402

PASSWORD = "12345678"


def env(name, default):
    return os.environ.get(name, default)


def stored(plat):
    r = plat.call("GET", "/alarms?size=1")
    assert r.code == 200, r
    return r.json["total"]


def online(plat, device):
    items = plat.devices(id=device)["items"]
    return bool(items and items[0]["status"])


def bench_gb(plat, folder, numbers, burst):
    devices = [f"3402000000132{i:07d}" for i in numbers]
    cameras = len(devices)
    cams = []
    try:
        for i, dev in zip(numbers, devices):
            cam_id = f"3402000000131{i:07d}"
            cams.append(GbCamera(folder, plat.sip_port, dev, PASSWORD, [(cam_id, "Gate", dev, 0)],
                                 answers=with_alarms(cam_id, burst)))
        wait_until(lambda: all(online(plat, d) for d in devices), 120, "the cameras registered")
        base, want = stored(plat), cameras * burst
        threads = plat.threads()
        r = plat.call("PUT", "/devices/subscribes", {"device_ids": devices, "alarm": True})
        assert r.code == 200, r
        # Stored so far, polled until all are in or nothing came for 3 s (the bridge drops
        # what its queue cannot hold and counts it in the log).
        first, last, n = None, None, 0
        deadline = time.monotonic() + 1800
        while time.monotonic() < deadline:
            got, now = stored(plat) - base, time.monotonic()
            if got and first is None:
                first = (now, got)
            if got > n:
                n, last = got, now
            if n >= want or (last and now - last > 3):
                break
            time.sleep(0.05)
        assert first and last > first[0], "nothing stored"
        took = last - first[0]
        answered = sum(c.text().count("<Response><CmdType>Alarm</CmdType>") for c in cams)
        print(f"  gb: {cameras} sipp camera(s) x {burst} alarms, {answered} answered, {n} stored "
              f"({answered - n} dropped): {(n - first[1]) / took:.0f} alarms/s stored ({took:.2f} s); "
              f"threads {threads} before, {plat.threads()} after", flush=True)
    finally:
        for c in cams:
            c.stop()


def bench_notify(plat, total, clients):
    base = stored(plat)
    body = json.dumps({"sn": "34020000001320009999", "channel_id": "34020000001310009999", "priority": 2,
                       "method": 2, "type": 1})

    def post(n):
        c = http.client.HTTPConnection("127.0.0.1", plat.app_port, timeout=60)
        for _ in range(n):
            c.request("POST", "/alarms/notify", body, {"Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            assert r.status == 200, r.status
        c.close()
    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        list(pool.map(post, [total // clients] * clients))
    took = time.monotonic() - t0
    done = total // clients * clients
    assert stored(plat) - base == done
    print(f"  notify: {done} alarms posted to /alarms/notify by {clients} callers: {done / took:.0f} alarms/s "
          f"({took:.2f} s)", flush=True)


def run(engine, only):
    root = tempfile.mkdtemp(prefix="alarms-bench-")
    o = e2e.Ombrino(root)
    plat = Platform(o)
    cluster = PgCluster().start() if engine == "postgres" else None
    try:
        conf = {"Sip": {"Password": q(PASSWORD)}}
        if cluster:
            conf["Dsn"] = cluster.dsn()
        plat.write(conf=conf)
        # The connection pool of the configuration ombrino writes on its first start (the
        # tests' configuration leaves it out: no idle connection is kept).
        text = plat.config_text(conf).replace("Level = 'debug'", "Level = 'info'")
        o.write_config(text.replace("[Data.Database]\n", "[Data.Database]\nMaxIdleConns = 10\nMaxOpenConns = 50\n"))
        plat.restart()
        o.wait_port(plat.sip_port)
        print(f"{engine} ({e2e.OMBRINO_BIN}):", flush=True)
        if "gb" in only:
            folder = os.path.join(root, "cams")
            burst = int(env("BURST", "2500"))
            for at, cameras in ((0, 1), (1, int(env("CAMERAS", "4")))):
                os.makedirs(folder)
                bench_gb(plat, folder, range(at + 1, at + cameras + 1), burst)
                shutil.rmtree(folder, ignore_errors=True)
        if "notify" in only:
            bench_notify(plat, int(env("NOTIFY", "5000")), int(env("CLIENTS", "8")))
    finally:
        plat.close()
        o.close()
        shutil.rmtree(root, ignore_errors=True)
        if cluster:
            cluster.stop()


def main():
    only = env("ONLY", "gb notify").split()
    for engine in env("ENGINES", "sqlite postgres").split():
        run(engine, only)


if __name__ == "__main__":
    main()
