"""The HTTP API against the running ombrino, signed in as the built-in administrator.

Starts ombrino in a temporary folder (log level info, captcha off) with its stream server on
free loopback ports, then measures:
  list   GET /channels (a page of LIST_SIZE) with wrk, WRK_THREADS threads and WRK_CONNS
         connections for WRK_SECONDS, on CHANNELS channels seeded in SQLite; requests per second
         and latency percentiles. PERF=1: perf record (DWARF call graphs) of ombrino during the
         run, report of the symbols with their callees' share in PERF_OUT (default
         perf-api.txt).
  play   POST /channels/:id/play of idle PULL channels, one after the other: PLAY_DEVICES
         devices of their own on a GStreamer RTSP camera, ROUNDS rounds, each channel stopped
         (DELETE play) and its relay gone between rounds; the request's time to its answer
         (median, p99, max).
  search GET /channels?name=SEARCH_NAME (default camera-77) and GET /configs/gb/index at FLEETS
         devices x 4 channels (default "2000 10000"), SQLite and PostgreSQL (there also without
         the trigram index): wrk, one connection for SEARCH_SECONDS (ONLY=search; not in the
         default set)
  page   GET /channels?page=N&size=PAGE_SIZE on BIG channels, on SQLite and on PostgreSQL: wrk
         with one connection for PAGE_SECONDS per page (the first, the middle and the last);
         median and p99.
Channels are seeded straight into the server's database (one GB28181 platform with that many
channels, offline), between a first start that made the tables and the measured start.
Settings (environment): OMBRINO_BIN  ONLY="list play page"  CHANNELS=1000  LIST_SIZE=20
  WRK_THREADS=4  WRK_CONNS=64  WRK_SECONDS=10  PLAY_DEVICES=20  ROUNDS=10  BIG=50000  PAGE_SIZE=100
  PAGE_SECONDS=5  DBS="sqlite postgres"  POOL (lines for [Data.Database], default the pool
  settings of a generated config.toml; POOL="" leaves them out)
"""
import os
import re
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402
from devices_support import Platform, q, relay_running, rtsp_camera, wait_until  # noqa: E402
from pg_cluster import PgCluster  # noqa: E402

PLATFORM = "34020000002000000099"  # the seeded GB28181 platform


def env(name, default):
    return os.environ.get(name, default)


def seed_sql(n, dialect):
    """One offline GB28181 platform with n channels, ids in ascending order."""
    device = (f"INSERT INTO devices (id, name, protocol, gb_code, is_platform, channel_count, network) VALUES "
              f"('{PLATFORM}', 'seeded platform', 'GB28181', '{PLATFORM}', TRUE, {n}, 'LAN')")
    if dialect == "sqlite":
        rows = (f"INSERT INTO channels (id, name, device_id, protocol, bid, status) "
                f"WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {n}) "
                f"SELECT '{PLATFORM}_' || printf('3402000000131%07d', i), 'camera ' || i, '{PLATFORM}', 'GB28181', "
                f"printf('3402000000131%07d', i), FALSE FROM s")
    else:
        rows = (f"INSERT INTO channels (id, name, device_id, protocol, bid, status) "
                f"SELECT '{PLATFORM}_3402000000131' || lpad(i::text, 7, '0'), 'camera ' || i, '{PLATFORM}', "
                f"'GB28181', '3402000000131' || lpad(i::text, 7, '0'), FALSE FROM generate_series(1, {n}) AS i")
    return [device, rows]


class Server:
    """ombrino on SQLite (pg None) or on that PostgreSQL cluster."""

    def __init__(self, pg=None):
        self.root = tempfile.mkdtemp(prefix="api-bench-")
        self.o = e2e.Ombrino(self.root)
        self.plat = Platform(self.o)
        self.pg = pg
        conf = {"Sip": {"MaxKeepaliveDuration": q("5s")}}
        if pg:
            conf["Dsn"] = pg.dsn()
        self.plat.write(conf=conf)
        # The pool settings a generated config.toml carries (a file without them keeps no idle
        # PostgreSQL connection: every statement connects anew).
        text = self.plat.config_text(conf).replace("Level = 'debug'", "Level = 'info'")
        pool = env("POOL", "MaxIdleConns = 10\nMaxOpenConns = 50\n")
        self.o.write_config(text.replace("[Data.Database]\n", "[Data.Database]\n" + pool))
        self.plat.restart()

    def run_stopped(self, make_sql):
        """Stops the server, runs make_sql(dialect)'s statements, starts it again."""
        assert self.o.stop() == 0
        self.o.close()
        if self.pg:
            for sql in make_sql("postgres"):
                self.pg.psql(sql)
        else:
            db = sqlite3.connect(os.path.join(self.o.configs, "data.db"))
            for sql in make_sql("sqlite"):
                db.execute(sql)
            db.commit()
            db.close()
        self.plat.restart()

    def seed(self, n):
        """Stops the server, seeds n channels, starts it again."""
        self.run_stopped(lambda dialect: seed_sql(n, dialect))
        assert self.plat.channels(device_id=PLATFORM, size=1)["total"] == n

    def url(self, path):
        return f"http://127.0.0.1:{self.plat.app_port}{path}"

    def close(self):
        self.plat.close()
        if self.o.proc and self.o.proc.poll() is None:
            self.o.stop()
        self.o.close()


def wrk(server, path, threads, conns, seconds):
    """wrk's summary of GET path: (requests/s, {percentile: ms}, non-2xx count, text)."""
    r = subprocess.run(["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency", "-H",
                        "Authorization: Bearer " + server.plat.token, server.url(path)],
                       capture_output=True, text=True, timeout=seconds + 60)
    out = r.stdout
    rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    pct = {}
    for p, val, unit in re.findall(r"^\s+(\d+)%\s+([0-9.]+)(us|ms|s)\s*$", out, re.M):
        pct[int(p)] = float(val) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    return rps, pct, int(bad.group(1)) if bad else 0, out


def bench_list(server):
    n, size = int(env("CHANNELS", "1000")), int(env("LIST_SIZE", "20"))
    threads, conns, secs = int(env("WRK_THREADS", "4")), int(env("WRK_CONNS", "64")), int(env("WRK_SECONDS", "10"))
    server.seed(n)
    path = f"/channels?size={size}"
    body = server.plat.call("GET", path)
    assert body.code == 200 and len(body.json["items"]) == min(n, size), body
    wrk(server, path, threads, conns, 2)  # warm-up
    perf = None
    if env("PERF", ""):
        # DWARF stacks: the release build keeps no frame pointers.
        perf = subprocess.Popen(["perf", "record", "-F", "499", "--call-graph", "dwarf,16384", "-p",
                                 str(server.o.proc.pid), "-o", "perf-api.data"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
    rps, pct, bad, _ = wrk(server, path, threads, conns, secs)
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait()
        report = subprocess.run(["perf", "report", "-i", "perf-api.data", "--stdio", "--children", "--sort",
                                 "symbol", "-g", "none", "--percent-limit", "2"], capture_output=True, text=True).stdout
        with open(env("PERF_OUT", "perf-api.txt"), "w") as f:
            f.write(report)
    print(f"GET {path} of {n} channels (SQLite, {len(body.text)} bytes a reply), wrk -t{threads} -c{conns} "
          f"-d{secs}s: {rps:.0f} requests/s, p50 {pct.get(50, 0):.2f} ms, p99 {pct.get(99, 0):.2f} ms, "
          f"non-2xx {bad}")


def bench_play(server):
    n, rounds = int(env("PLAY_DEVICES", "20")), int(env("ROUNDS", "10"))
    cam, port = rtsp_camera(["/open=h264+aac"])
    try:
        plat = server.plat
        ids = [plat.add_pull(f"rtsp://127.0.0.1:{port}/open", name=f"play{i}") for i in range(n)]
        wait_until(lambda: all(d["status"] for d in plat.devices(protocol="PULL", size=n)["items"]), 600,
                   "the PULL devices online", step=1)
        took = []
        for _ in range(rounds):
            addrs = {}
            for did in ids:
                t0 = time.monotonic()
                r = plat.play(did + "_01", active_second=60)
                took.append(time.monotonic() - t0)
                assert r.code == 200, r
                addrs[did] = r.json["address"]["http_flv"]
            for did in ids:
                assert plat.stop_play(did + "_01").code == 200
            # Idle again: the stream server holds no relay of them.
            names = {urllib.parse.urlsplit(u).path.rsplit("/", 1)[1].removesuffix(".flv") for u in addrs.values()}
            wait_until(lambda: all(relay_running(plat, nm) is False for nm in names), 120, "the relays stopped",
                       step=0.5)
        took.sort()
        p99 = took[min(len(took) - 1, int(len(took) * 0.99))]
        print(f"POST /channels/:id/play of an idle PULL channel, {len(took)} plays ({n} channels x {rounds} rounds, "
              f"stopped between rounds): median {statistics.median(took) * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, "
              f"max {took[-1] * 1000:.1f} ms")
    finally:
        cam.stop()


def bench_page(server, db):
    n, size, secs = int(env("BIG", "50000")), int(env("PAGE_SIZE", "100")), int(env("PAGE_SECONDS", "5"))
    server.seed(n)
    last = (n + size - 1) // size
    for page in (1, last // 2, last):
        path = f"/channels?page={page}&size={size}"
        r = server.plat.call("GET", path)
        assert r.code == 200 and r.json["total"] == n and r.json["items"], r
        _, pct, bad, _ = wrk(server, path, 1, 1, secs)
        print(f"GET {path} of {n} channels ({db}), one connection for {secs}s: p50 {pct.get(50, 0):.2f} ms, "
              f"p99 {pct.get(99, 0):.2f} ms, non-2xx {bad}")


def seed_fleet_sql(n, dialect):
    """n online GB28181 devices with 4 channels each, half of the channels online."""
    if dialect == "sqlite":
        ids = f"WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < {n} - 1) "
        dev, pad = "printf('340200000013200%05d', i)", "printf('%d', i)"
        fleet = f"WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < {4 * n} - 1) "
        cdev, cpad = "printf('340200000013200%05d', i / 4)", "printf('%d-%d', i / 4, i % 4)"
        src = "s"
    else:
        ids = ""
        dev, pad = "'340200000013200' || lpad(i::text, 5, '0')", "i::text"
        fleet = ""
        cdev, cpad = "'340200000013200' || lpad((i / 4)::text, 5, '0')", "(i / 4) || '-' || (i % 4)"
        src = f"generate_series(0, {4 * n} - 1) AS i"
    dsrc = "s" if dialect == "sqlite" else f"generate_series(0, {n} - 1) AS i"
    return [f"INSERT INTO devices (id, name, protocol, gb_code, status, channel_count, network) {ids}"
            f"SELECT {dev}, 'device ' || {pad}, 'GB28181', {dev}, TRUE, 4, 'LAN' FROM {dsrc}",
            f"INSERT INTO channels (id, name, device_id, protocol, bid, status) {fleet}"
            f"SELECT {cdev} || '_' || i, 'camera-' || {cpad}, {cdev}, 'GB28181', '' || i, i % 2 = 0 FROM {src}"]


def bench_search(db):
    """GET /channels?name=... and GET /configs/gb/index at FLEETS devices x 4 channels."""
    secs = int(env("SEARCH_SECONDS", "5"))
    for n in [int(x) for x in env("FLEETS", "2000 10000").split()]:
        pg = PgCluster().start() if db == "postgres" else None
        server = Server(pg)
        try:
            server.run_stopped(lambda dialect: seed_fleet_sql(n, dialect) + ["ANALYZE"])
            r = server.plat.call("GET", "/configs/gb/index")
            assert r.code == 200 and r.json["total_channels"] == 4 * n, r
            variants = [("", None)]
            if pg:
                variants.append((" without the trigram index", "DROP INDEX IF EXISTS idx_channels_name_trgm"))
            for label, sql in variants:
                if sql:
                    pg.psql(sql)
                name = urllib.parse.quote(env("SEARCH_NAME", "camera-77"))
                for path in (f"/channels?name={name}&size=20", "/configs/gb/index"):
                    _, pct, bad, _ = wrk(server, path, 1, 1, secs)
                    print(f"GET {path} at {n} devices x 4 channels ({db}{label}), one connection for {secs}s: "
                          f"p50 {pct.get(50, 0):.2f} ms, p99 {pct.get(99, 0):.2f} ms, non-2xx {bad}", flush=True)
        finally:
            server.close()
            if pg:
                pg.stop()


def main():
    only = env("ONLY", "list play page").split()
    if "search" in only:
        for db in env("DBS", "sqlite postgres").split():
            bench_search(db)
    if "list" in only or "play" in only:
        server = Server()
        try:
            if "list" in only:
                bench_list(server)
            if "play" in only:
                bench_play(server)
        finally:
            server.close()
    if "page" in only:
        for db in env("DBS", "sqlite postgres").split():
            pg = PgCluster().start() if db == "postgres" else None
            server = Server(pg)
            try:
                bench_page(server, db)
            finally:
                server.close()
                if pg:
                    pg.stop()


if __name__ == "__main__":
    main()
