"""The cascade to superior platforms against the running ombrino, each part on a fresh ombrino in
a folder of its own, the superiors played by bench/cascade/superior.py (UDP, 127.0.0.1).

  catalog    a sipp camera registers (its one channel makes the device and channel rows and the
             device server's record); with ombrino stopped, copies make DEVICES devices of
             CHANNELS channels each in data.db and in temporary/.devices.dat. Superior A (one per
             directory size of DIRS) gets every channel through one POST /cascades/:id/channels,
             then POST /cascades/:id/push; the time from the push request to A's last slice,
             the slices, SumNum and Num. Meanwhile superior B (heartbeat 5 s) sends a DeviceInfo
             query every 50 ms and times its 200, and its keep-alives are noted. DELAY=seconds
             makes A answer every catalog slice that late (a slow superior). PERF=prefix records
             `perf record -g -p` of ombrino over each push into prefix-catalog-<size>.data.
  superiors  1, then 10, then 100 superiors (SUPERIORS) registered, keep-alive every
             HEARTBEAT s: over SPAN s of each, ombrino's CPU (/proc utime+stime), RSS, threads
             and open fds, and the keep-alives each superior received.
  relay      a sipp camera whose channel plays (POST /channels/:id/play) with MBPS Mbit/s of PS
             over RTP (bench/cascade/camera.py's recording sent by the e2e PS camera): ombrino's CPU over SPAN s of the ingest
             alone, then over SPAN s with a superior's INVITE s=Play relaying the same stream to
             its UDP port (the RTP the superior got is counted), then SPAN s of the ingest alone
             again after its BYE. PERF=prefix records `perf record -g -p` of ombrino in each span
             into prefix-ingest.data, prefix-relay.data, prefix-after.data.

Settings (environment): OMBRINO_BIN  ONLY="catalog superiors relay"  DEVICES=100 CHANNELS=100
  DIRS="1 20"  DELAY=0  SUPERIORS="1 10 100"  HEARTBEAT=10  SPAN=60 (superiors) / 30 (relay)
  MBPS=4  PERF=  PERF_ARGS=-g ("--call-graph dwarf,8192" for ombrino's own frames)
  bench/cascade/run.sh"""
import json
import os
import shutil
import signal
import sqlite3
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "recording"))

import msgpack  # noqa: E402

import conftest as e2e  # noqa: E402
import rec_bench as rb  # noqa: E402
from camera import make_clip  # noqa: E402
from devices_gb import GbCamera, RtpPsSender  # noqa: E402
from devices_support import Platform, q, stop_all, wait_until  # noqa: E402
from superior import Call, Superiors  # noqa: E402

PASSWORD = "12345678"  # the device server's
SUPERIOR_PASSWORD = "superior-Pw-7731"
DEVICE, CAMERA = "34020000001320000001", "34020000001310000001"
USER = "34020000002000000001"  # ombrino's GB28181 id


def env(name, default):
    return os.environ.get(name, default)


class Proc:
    """/proc figures of a process."""

    def __init__(self, pid):
        self.pid = pid
        self.tick = os.sysconf("SC_CLK_TCK")

    def cpu(self):
        with open(f"/proc/{self.pid}/stat") as f:
            v = f.read().rsplit(")", 1)[1].split()
        return (int(v[11]) + int(v[12])) / self.tick

    def status(self, key):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def written(self):
        with open(f"/proc/{self.pid}/io") as f:
            return int(next(l for l in f if l.startswith("write_bytes:")).split()[1])

    def quiet(self, still=2.0, limit=300):
        """Waits until the process has written nothing to disk for `still` seconds; the seconds waited."""
        t0 = time.monotonic()
        last, since = self.written(), time.monotonic()
        while time.monotonic() - since < still and time.monotonic() - t0 < limit:
            time.sleep(0.2)
            now = self.written()
            if now != last:
                last, since = now, time.monotonic()
        return time.monotonic() - t0 - still

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def line(self):
        return f"RSS {self.status('VmRSS') / 1024:.1f} MB, threads {self.status('Threads')}, fds {self.fds()}"


def perf_of(pid, out):
    """perf record of the process into out while the block runs (nothing when out is empty);
    PERF_ARGS as for the recording tools ("-g"; "--call-graph dwarf,8192" for ombrino's frames)."""
    p = rb.Perf(pid)
    p.out = out or None
    return p


class World:
    """A fresh ombrino with its SIP and cascade ports, the superiors and what else is started."""

    def __init__(self, rtp_base=None, keep="1m0s"):
        self.root = tempfile.mkdtemp(prefix="cascade_bench_")
        self.o = e2e.Ombrino(self.root)
        self.plat = Platform(self.o)
        self.cascade_port = e2e.free_port()
        self.sip = {"Password": q(PASSWORD), "CascadePort": q(str(self.cascade_port)),
                    "MaxKeepaliveDuration": q(keep)}
        if rtp_base:
            self.sip.update(PortStart=str(rtp_base), PortEnd=str(rtp_base + 999))
        self.procs = []
        self.sup = Superiors()

    def start(self):
        self.plat.write(conf={"Sip": self.sip})
        self.o.write_config(self.plat.config_text({"Sip": self.sip}).replace("Level = 'debug'", "Level = 'info'"))
        self.restart()

    def restart(self):
        try:
            self.plat.restart()
            self.o.wait_port(self.plat.sip_port)
        except AssertionError:
            lines = [json.dumps(l, ensure_ascii=False) for l in self.o.log_lines()[-15:]]
            print("ombrino's last words:\n" + self.o.stderr()[-2000:] + "\n".join(lines), file=sys.stderr)
            raise

    def add_superior(self, s, directory_size=20, heartbeat=60):
        r = self.plat.call("POST", "/cascades", {
            "server_id": s.sid, "name": s.sid, "server_domain": "3402000000", "server_ip": "127.0.0.1",
            "server_port": str(s.port), "password": s.password, "heartbeat": heartbeat, "register": 3600,
            "transport": "UDP", "enabled": True, "directory_size": directory_size, "username": USER})
        assert r.code == 200, r

    def camera(self, entries):
        cam = GbCamera(self.root, self.plat.sip_port, DEVICE, PASSWORD, entries)
        self.procs.append(cam)
        wait_until(lambda: self.plat.rows("SELECT count(*) FROM channels WHERE device_id = ?", DEVICE)[0][0] >= 1,
                   60, "the camera's channel stored")
        return cam

    def close(self):
        self.sup.close()
        try:
            stop_all(self.plat, self.procs)
        finally:
            self.o.close()
            shutil.rmtree(self.root, ignore_errors=True)


def rtp_base():
    # 1,000 ports below the ephemeral range: each platform's local port comes from it too
    return 30000 + (os.getpid() % 2) * 1000


def superior_id(i):
    return f"3402000000200{9000000 + i:07d}"


# ---- catalog ----

def expand(root, devices, per_device):
    """devices x per_device channels: copies of the camera's device and channel rows in data.db and
    of its record in the device server's snapshot. Gives the application channel ids."""
    db = sqlite3.connect(os.path.join(root, "configs", "data.db"))
    path = os.path.join(root, "temporary", ".devices.dat")
    with open(path, "rb") as f:
        snap = msgpack.unpackb(f.read(), raw=False)
    record = snap[DEVICE].decode() if isinstance(snap[DEVICE], bytes) else snap[DEVICE]

    def row(table, key):
        cur = db.execute(f"SELECT * FROM {table} WHERE id = ?", (key,))
        return [d[0] for d in cur.description], list(cur.fetchone())

    dcols, drow = row("devices", DEVICE)
    ccols, crow = row("channels", f"{DEVICE}_{CAMERA}")

    def swap(values, pairs):
        out = []
        for v in values:
            if isinstance(v, str):
                for a, b in pairs:
                    v = v.replace(a, b)
            out.append(v)
        return out

    ids = []
    rec = json.loads(record)
    chan = rec["channels"][0]
    with db:
        for d in range(devices):
            dev = f"3402000000132{1000000 + d:07d}"
            db.execute(f"INSERT INTO devices ({','.join(dcols)}) VALUES ({','.join('?' * len(dcols))})",
                       swap(drow, [(DEVICE, dev)]))
            chans = []
            for c in range(per_device):
                bid = f"3402000000131{1000000 + d * per_device + c:07d}"
                db.execute(f"INSERT INTO channels ({','.join(ccols)}) VALUES ({','.join('?' * len(ccols))})",
                           swap(crow, [(DEVICE, dev), (CAMERA, bid), ("Door", f"cam{d}-{c}")]))
                ids.append(f"{dev}_{bid}")
                chans.append(dict(chan, channelid=bid, deviceid=dev, name=f"cam{d}-{c}"))
            r = dict(rec, channels=chans, channel_count=len(chans))
            r["device"] = dict(rec["device"], deviceid=dev)
            snap[dev] = json.dumps(r, ensure_ascii=False).encode()
    db.close()
    with open(path, "wb") as f:
        f.write(msgpack.packb(snap, use_bin_type=True))
    return ids


def bench_catalog():
    devices, per = int(env("DEVICES", "100")), int(env("CHANNELS", "100"))
    dirs = [int(x) for x in env("DIRS", "1 20").split()]
    delay = float(env("DELAY", "0"))
    perf = env("PERF", "")
    w = World(rtp_base=rtp_base())
    try:
        w.start()
        w.camera([(CAMERA, "Door", DEVICE, 0)])
        assert w.o.stop(signal.SIGTERM) == 0
        for p in w.procs:
            p.stop()
        w.procs.clear()
        t = time.perf_counter()
        ids = expand(w.root, devices, per)
        n = len(ids)
        print(f"{n} channels ({devices} devices x {per}) written into data.db and .devices.dat in "
              f"{time.perf_counter() - t:.1f} s")
        w.restart()
        b = w.sup.add(superior_id(0), SUPERIOR_PASSWORD)
        w.add_superior(b, heartbeat=5)
        sups = []
        for i, size in enumerate(dirs):
            a = w.sup.add(superior_id(1 + i), SUPERIOR_PASSWORD, delay)
            w.add_superior(a, directory_size=size)
            sups.append((a, size))
        wait_until(lambda: all(s.registered for s in w.sup.all), 60, "every superior registered")
        proc = Proc(w.o.proc.pid)
        # after the restart the device core stores the channels' states: the push is timed after it
        print(f"  disk writes of ombrino ended {proc.quiet():.1f} s after the superiors registered")
        for a, size in sups:
            t = time.perf_counter()
            r = w.plat.call("POST", f"/cascades/{a.sid}/channels", {"channel_ids": ids}, timeout=600)
            assert r.code == 200, r
            print(f"  POST /cascades/:id/channels with {n} channel ids: {time.perf_counter() - t:.2f} s")
            proc.quiet(1.0)
            probes, stop = [], threading.Event()

            def probe():
                while not stop.is_set():
                    t = time.monotonic()
                    try:
                        probes.append((t, w.sup.device_info(b, USER)[1]))
                    except Exception:  # a lost answer counts as the probe's limit
                        probes.append((t, 5.0))
                    time.sleep(0.05)
            keep0 = len(b.keepalives)
            th = threading.Thread(target=probe, daemon=True)
            th.start()
            time.sleep(2)
            cpu0 = proc.cpu()
            a.slices.clear()
            with perf_of(w.o.proc.pid, f"{perf}-catalog-{size}.data" if perf else ""):
                t0 = time.monotonic()
                r = w.plat.call("POST", f"/cascades/{a.sid}/push")
                replied = time.monotonic() - t0
                assert r.code == 200, r
                wait_until(lambda: sum(s[3] for s in a.slices) >= n, 600 + n * delay * 2, "every catalog item",
                           step=0.01)
            last = a.slices[-1][0] - t0
            cpu = proc.cpu() - cpu0
            time.sleep(0.5)
            stop.set()
            th.join()
            sums = {s[1] for s in a.slices}
            nums = sorted({s[2] for s in a.slices})
            assert all(s[2] == s[3] for s in a.slices), "Num differs from the items of its slice"
            gaps = [round(y - x, 2) for x, y in zip(b.keepalives[keep0:], b.keepalives[keep0 + 1:])]
            # from the superior's answer to the next slice's arrival: ombrino's turn, with both
            # ends' wake-ups; from a slice's arrival to its answer: the superior's own
            turn = sorted(y[0] - x[5] for x, y in zip(a.slices, a.slices[1:]))
            own = sorted(x[5] - x[0] for x in a.slices)
            before = sorted(p for t, p in probes if t < t0)
            probes = sorted(p for t, p in probes if t0 <= t <= t0 + last)
            print(f"push of {n} channels, directory_size {size}{f', superior answers {delay * 1000:.0f} ms late' if delay else ''}: "
                  f"reply {replied * 1000:.0f} ms, last slice {last:.2f} s after the request; {len(a.slices)} "
                  f"{a.slices[0][4]} slices, SumNum {sorted(sums)}, Num {nums[0]}..{nums[-1]}; ombrino CPU {cpu:.2f} s")
            if turn:
                print(f"  answer to next slice: median {turn[len(turn) // 2] * 1e6:.0f} us, p99 "
                      f"{turn[int(len(turn) * 0.99)] * 1e6:.0f} us; slice to answer at the superior: median "
                      f"{own[len(own) // 2] * 1e6:.0f} us")
            print(f"  superior B meanwhile: {len(probes)} DeviceInfo queries answered in median "
                  f"{probes[len(probes) // 2] * 1000:.1f} ms, max {probes[-1] * 1000:.1f} ms (2 s before the push: "
                  f"median {before[len(before) // 2] * 1000:.1f} ms, max {before[-1] * 1000:.1f} ms); keep-alives "
                  f"{len(b.keepalives) - keep0}, gaps {gaps} s")
        print(f"  ombrino: {proc.line()}")
    finally:
        w.close()


# ---- superiors ----

def bench_superiors():
    stages = [int(x) for x in env("SUPERIORS", "1 10 100").split()]
    heartbeat, span = int(env("HEARTBEAT", "10")), float(env("SPAN", "60"))
    w = World(rtp_base=rtp_base())
    try:
        w.start()
        proc = Proc(w.o.proc.pid)
        time.sleep(3)
        print(f"no superior: {proc.line()}")
        for target in stages:
            while len(w.sup.all) < target:
                s = w.sup.add(superior_id(len(w.sup.all)), SUPERIOR_PASSWORD)
                w.add_superior(s, heartbeat=heartbeat)
            wait_until(lambda: all(s.registered for s in w.sup.all), 120, "every superior registered")
            time.sleep(heartbeat + 4)  # every platform past its first keep-alive
            before = [len(s.keepalives) for s in w.sup.all]
            cpu0, t0 = proc.cpu(), time.monotonic()
            time.sleep(span)
            cpu, wall = proc.cpu() - cpu0, time.monotonic() - t0
            got = sorted(len(s.keepalives) - b for s, b in zip(w.sup.all, before))
            print(f"{target} superiors registered, keep-alive every {heartbeat} s, over {wall:.0f} s: ombrino CPU "
                  f"{cpu:.2f} s ({cpu / wall * 100:.2f} % of a core), {proc.line()}; keep-alives per superior "
                  f"{got[0]}..{got[-1]}, bad digests {sum(s.bad_auth for s in w.sup.all)}")
    finally:
        w.close()


# ---- relay ----

def bench_relay():
    span, mbps = float(env("SPAN", "30")), float(env("MBPS", "4"))
    perf = env("PERF", "")
    seconds = int(span * 3 + 60)  # the camera sends its recording once: long enough for every span
    t = time.perf_counter()
    clips = tempfile.mkdtemp(prefix="cascade_clip_")
    senders = []
    try:
        clip = make_clip(clips, seconds, mbps)
        size = sum(len(e[4]) for e in clip)
        print(f"clip: {size * 8 / seconds / 1e6:.2f} Mbit/s of audio and video elementary streams, {seconds} s, made "
              f"in {time.perf_counter() - t:.0f} s")
        # the ports are picked now: made earlier, another process could take them meanwhile
        w = World(rtp_base=rtp_base(), keep="10m0s")
        try:
            w.start()
            cam = w.camera([(CAMERA, "Door", DEVICE, 0)])
            channel = f"{DEVICE}_{CAMERA}"
            s = w.sup.add(superior_id(0), SUPERIOR_PASSWORD)
            w.add_superior(s)
            wait_until(lambda: s.registered, 60, "the superior registered")
            r = w.plat.call("POST", f"/cascades/{s.sid}/channels", {"channel_ids": [channel]})
            assert r.code == 200, r
            r = w.plat.call("POST", f"/cascades/{s.sid}/push")
            assert r.code == 200, r
            wait_until(lambda: s.slices, 30, "the catalog at the superior")
            r = w.plat.play(channel, active_second=600)
            assert r.code == 200, r
            offer = wait_until(cam.invite, 30, "the INVITE at the camera")
            senders.append(RtpPsSender(clips, offer, seconds).start())
            proc = Proc(w.o.proc.pid)
            time.sleep(8)

            def measure(what):
                cpu0, t0 = proc.cpu(), time.monotonic()
                with perf_of(w.o.proc.pid, f"{perf}-{what}.data" if perf else ""):
                    time.sleep(span)
                return proc.cpu() - cpu0, time.monotonic() - t0

            cpu_in, wall = measure("ingest")
            print(f"ingest alone ({offer[2]}) over {wall:.0f} s: ombrino CPU {cpu_in:.2f} s = "
                  f"{cpu_in / wall * 100:.2f} % of a core; {proc.line()}")
            call = Call(w.sup, s, CAMERA)
            call.start()
            wait_until(lambda: call.sink.packets > 100, 30, "RTP at the superior")
            time.sleep(3)
            got0 = call.sink.bytes
            cpu_rel, wall = measure("relay")
            got = (call.sink.bytes - got0) * 8 / wall / 1e6
            print(f"ingest and relay to the superior (UDP), which received {got:.2f} Mbit/s of RTP: ombrino CPU "
                  f"{cpu_rel:.2f} s = {cpu_rel / wall * 100:.2f} % of a core; {proc.line()}")
            extra = cpu_rel - cpu_in
            print(f"relay's own cost: {extra / wall * 100:.2f} % of a core = {extra / cpu_in:.2f} x the ingest "
                  f"({cpu_rel / cpu_in:.2f} x with the ingest included)")
            call.stop()
            time.sleep(3)
            cpu_after, wall = measure("after")
            print(f"ingest alone again after the superior's BYE: ombrino CPU {cpu_after:.2f} s = "
                  f"{cpu_after / wall * 100:.2f} % of a core")
        finally:
            for x in senders:
                x.close()
            w.close()
    finally:
        shutil.rmtree(clips, ignore_errors=True)


def main():
    for part in env("ONLY", "catalog superiors relay").split():
        print(f"== {part}", flush=True)
        {"catalog": bench_catalog, "superiors": bench_superiors, "relay": bench_relay}[part]()
        sys.stdout.flush()


if __name__ == "__main__":
    main()
