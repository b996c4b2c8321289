"""The device load against the running ombrino: a fleet of GB28181 cameras (bench/sip's
gb_device_fleet: MD5 digest, UDP and TCP, keep-alive at the devices' interval, Catalog of 4
channels, DeviceInfo, DeviceStatus) registers with a release ombrino in a folder of its own,
on SQLite or on a throwaway PostgreSQL cluster; the sampler (sample.py) writes the process's
CPU, RSS, threads, fds and the store's rows every INTERVAL seconds.

Figures per engine: the time from the first REGISTER until every device is online in the
store and until every channel is stored; then over HOLD seconds of keep-alives the fewest
devices online (flapping), the tool's unanswered or refused keep-alives, and CPU, RSS,
threads and fds of ombrino.

Settings (environment): OMBRINO_BIN  FLEET_BIN  DEVICES=10000  TCP=0.5 (share over TCP)
  KEEPALIVE=60  RATE=1000 (registrations started per second)  HOLD=300  INTERVAL=10
  FIRST=0 (the fleet's first device number: runs side by side take numbers, addresses apart)
  DB_IDLE (the store's MaxIdleConns; the shipped default when unset)
  SETTLE=240 (longest wait for the store's rows)  ENGINES="sqlite pg" (also sqlite-wal: the store file made in WAL mode before the first start)  OUT=docs/soak (CSV and SVG per engine: devices-<engine>.csv/.svg)
  PERF_OUT=file (perf record -g of ombrino over the hold; PERF_SECONDS=30)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, HERE)

import conftest as e2e  # noqa: E402
from devices_support import Platform, q, wait_until  # noqa: E402
import sample  # noqa: E402

PASSWORD = "fleet-secret-1"


def env(name, default):
    return os.environ.get(name, default)


class FleetProc:
    """gb_device_fleet with its last stats line and the moment it saw every device registered."""

    def __init__(self, argv):
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.last, self.final, self.all_registered = {}, {}, None
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        for line in self.p.stdout:
            word, _, rest = line.strip().partition(" ")
            kv = dict(x.split("=", 1) for x in rest.split() if "=" in x)
            if word == "all_registered":
                self.all_registered = float(kv["t"])
            elif word in ("stats", "final"):
                self.last = kv
                if word == "final":
                    self.final = kv

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
        self.p.wait(timeout=60)
        self.t.join(timeout=10)


def start_platform(engine, pg):
    root = tempfile.mkdtemp(prefix=f"soak-{engine}-")
    o = e2e.Ombrino(root)
    plat = Platform(o)
    conf = {"Sip": {"Password": q(PASSWORD)}}
    if pg:
        conf["Dsn"] = pg.dsn()
    plat.write(conf=conf)
    text = plat.config_text(conf).replace("Level = 'debug'", "Level = 'info'")
    if env("DB_IDLE", ""):
        text = text.replace("[Data.Database]\n", f"[Data.Database]\nMaxIdleConns = {int(env('DB_IDLE', '0'))}\n")
    o.write_config(text)
    if engine == "sqlite-wal":
        # the journal mode is kept in the file: the server opens a store already in WAL mode
        import sqlite3
        db = sqlite3.connect(os.path.join(o.configs, "data.db"))
        db.execute("PRAGMA journal_mode=WAL")
        db.close()
    try:
        plat.restart()
        o.wait_port(plat.sip_port)
    except BaseException:
        plat.close()
        o.close()
        raise
    return plat


def run_engine(engine, out_dir):
    n, hold = int(env("DEVICES", "10000")), int(env("HOLD", "300"))
    channels = 4
    pg = None
    if engine == "pg":
        from pg_cluster import PgCluster
        pg = PgCluster().start()
    plat = start_platform(engine, pg)
    pid = plat.o.proc.pid
    dsn = pg.dsn() if pg else os.path.join(plat.o.configs, "data.db")
    store = sample.Store(dsn)
    csv_path = os.path.join(out_dir, f"devices-{engine}.csv")
    sampler = sample.Sampler(pid, dsn, csv_path, float(env("INTERVAL", "10"))).start()
    fleet_bin = env("FLEET_BIN", os.path.join(TOP, "build", "bench", "gb_device_fleet"))
    argv = [fleet_bin, "--server", f"127.0.0.1:{plat.sip_port}", "--password", PASSWORD, "--devices", str(n),
            "--tcp", env("TCP", "0.5"), "--channels", str(channels), "--keepalive", env("KEEPALIVE", "60"),
            "--rate", env("RATE", "1000"), "--duration", "1000000", "--first", env("FIRST", "0")]
    load0 = os.getloadavg()
    t0 = time.monotonic()
    fleet = FleetProc(argv)
    online_at = channels_at = None
    try:
        # the store's rows, every second, until every device is online and every channel stored
        deadline = t0 + float(env("SETTLE", "240"))
        while time.monotonic() < deadline and (online_at is None or channels_at is None):
            _, online, chans = store.counts()
            now = time.monotonic() - t0
            if online_at is None and online is not None and online >= n:
                online_at = now
            if channels_at is None and chans is not None and chans >= n * channels:
                channels_at = now
            time.sleep(1)
        devices, online, chans = store.counts()
        print(f"[{engine}] {n} devices ({env('TCP', '0.5')} over TCP, {env('RATE', '1000')}/s): tool saw all "
              f"registered at {fleet.all_registered} s; store: all online at {online_at and round(online_at, 1)} s, "
              f"{n * channels} channels stored at {channels_at and round(channels_at, 1)} s (now {devices} devices, "
              f"{online} online, {chans} channels); load average {load0[0]:.1f} at the start, "
              f"{os.getloadavg()[0]:.1f} now", flush=True)
        # the hold: keep-alives only; the fewest online devices seen
        fewest, hold0 = n, time.monotonic()
        perf_out, perf = env("PERF_OUT", ""), None
        while fleet.p.poll() is None and time.monotonic() - hold0 < hold:
            if perf_out and perf is None and time.monotonic() - hold0 > 60:
                perf = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-p", str(pid), "-o", perf_out, "--",
                                         "sleep", env("PERF_SECONDS", "30")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _, online, _ = store.counts()
            if online is not None:
                fewest = min(fewest, online)
            time.sleep(2)
        fleet.stop()
        if perf:
            perf.wait(timeout=120)
        devices, online, chans = store.counts()
        f = fleet.final or fleet.last
        rows = [r for r in sampler.rows if r[0] >= (hold0 - t0)]
        sampler.stop()
        cpu = [r[2] for r in rows] or [0]
        print(f"[{engine}] hold {time.monotonic() - hold0:.0f} s: fewest online {fewest} of {n}; at the end devices "
              f"{devices}, online {online}, channels {chans}; keep-alives sent {f.get('keepalive_sent')}, "
              f"ok {f.get('keepalive_ok')}, lost {f.get('keepalive_lost')}, refused {f.get('keepalive_rejected')}, "
              f"re-registrations {int(f.get('ever_registered', 0)) - n}, tcp closed {f.get('tcp_closed')}", flush=True)
        print(f"[{engine}] ombrino over the hold: CPU mean {sum(cpu) / len(cpu):.1f}% of one core, peak "
              f"{max(cpu):.1f}% (of 16 cores: mean {sum(cpu) / len(cpu) / os.cpu_count():.2f}%); RSS "
              f"{max((r[4] for r in rows), default=0):.0f} MB peak; threads {max((r[5] for r in rows), default=0)}; "
              f"fds {max((r[6] for r in rows), default=0)}; load average {os.getloadavg()[0]:.1f}", flush=True)
        print(f"[{engine}] whole run: peak CPU {max((r[2] for r in sampler.rows), default=0):.0f}% of one core, "
              f"peak RSS {max((r[4] for r in sampler.rows), default=0):.0f} MB, threads "
              f"{min((r[5] for r in sampler.rows), default=0)}..{max((r[5] for r in sampler.rows), default=0)}; "
              f"CSV {csv_path}", flush=True)
        kind = sample.plot(csv_path, os.path.splitext(csv_path)[0] + ".svg",
                           f"ombrino, {n} GB28181 devices on {engine}")
        print(f"[{engine}] plot ({kind}) {os.path.splitext(csv_path)[0]}.svg", flush=True)
    finally:
        fleet.stop()
        print(f"[{engine}] fleet's last counts: {fleet.last}", flush=True)
        sampler.stop()
        stop_platform(plat, pg)


def stop_platform(plat, pg):
    plat.close()
    plat.o.close()
    shutil.rmtree(plat.o.root, ignore_errors=True)
    if pg:
        pg.stop()


def main():
    out_dir = env("OUT", os.path.join(TOP, "docs", "soak"))
    os.makedirs(out_dir, exist_ok=True)
    for engine in env("ENGINES", "sqlite pg").split():
        run_engine(engine, out_dir)


if __name__ == "__main__":
    main()
