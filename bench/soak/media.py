#!/usr/bin/python3
"""The platform's soak against a release ombrino: a fleet of GB28181 devices that only keep
alive (bench/sip's gb_device_fleet, 4 channels each), and media cameras of the same tool whose
channels are played: each played channel's PS over RTP (a 2 s GOP, two B-frames, 44.1 kHz AAC)
goes out to FLV viewers (bench/players' players_load) and HLS viewers (hls_viewers.py), and a
share of the channels is recorded by an all-week plan. The sampler (sample.py) writes CPU,
RSS, threads, fds and the store's rows every INTERVAL seconds; the run draws them.

Faults on the way (each at its time after the viewers start; 0 leaves it out):
  KILL_AT     kill -9 of ombrino and a restart: devices online again, plans recording again,
              the segments the kill cut readable, the store's integrity check
  LOSSY       media cameras whose UDP media loses 1% of its packets and reorders 1%
  VANISH_AT   VANISH cameras (played, not viewed) lose power: offline, their streams end
  DISK_AT     the disk guard's limit below the disk's use for DISK_SECONDS: it removes the
              oldest recordings; every stream, viewer and route goes on

Settings (environment): OMBRINO_BIN FLEET_BIN PLAYERS_BIN  DEVICES=10000  MEDIA=75 (cameras of
  4 channels, all viewed)  LOSSY=10 (of MEDIA)  VANISH=2  RECORDED=100  FLV=2  HLS=1 (viewers per
  channel)  DURATION=3600 (seconds of viewing)  KILL_AT=1500  VANISH_AT=2400  DISK_AT=3300
  DISK_SECONDS=120  KEEPALIVE=60  KILL_ALIGN=0 (1: the kill waits for the first moment from
  KILL_AT that follows the fleets' keep-alive window)  ENGINE=sqlite|pg  INTERVAL=10  DECODERS=6 (ffmpeg decoders on
  sample streams)  OUT=docs/soak  NAME=media-<engine>
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, HERE)

import conftest as e2e  # noqa: E402
from devices_support import Platform, q, wait_until  # noqa: E402
import sample  # noqa: E402
from run import FleetProc  # noqa: E402

PASSWORD = "fleet-secret-1"
DOMAIN = "3402000000"


def env(name, default):
    return os.environ.get(name, default)


def ienv(name, default):
    return int(float(env(name, str(default))))


def log(*a):
    print(time.strftime("%H:%M:%S"), *a, flush=True)


def device_ids(first, n):
    return [f"{DOMAIN}132{first + i:07d}" for i in range(n)]


class Soak:
    def __init__(self):
        self.engine = env("ENGINE", "sqlite")
        self.out = env("OUT", os.path.join(TOP, "docs", "soak"))
        self.name = env("NAME", f"media-{self.engine}")
        self.fleet_bin = env("FLEET_BIN", os.path.join(TOP, "build", "bench", "gb_device_fleet"))
        self.players_bin = env("PLAYERS_BIN", os.path.join(TOP, "build", "bench", "players_load"))
        self.n_dev, self.n_media, self.n_lossy = ienv("DEVICES", 10000), ienv("MEDIA", 75), ienv("LOSSY", 10)
        self.n_vanish, self.n_rec = ienv("VANISH", 2), ienv("RECORDED", 100)
        self.duration = ienv("DURATION", 3600)
        self.kill_at, self.vanish_at = ienv("KILL_AT", 1500), ienv("VANISH_AT", 2400)
        self.disk_at, self.disk_s = ienv("DISK_AT", 3300), ienv("DISK_SECONDS", 120)
        self.keepalive = ienv("KEEPALIVE", 60)
        self.kill_align = ienv("KILL_ALIGN", 0) == 1
        self.kill_target = self.kill_window = None
        self.fleets, self.procs, self.results = [], [], {}
        self.pg = None
        self.findings = []

    # --- set-up -------------------------------------------------------------------------
    def start_platform(self):
        self.root = tempfile.mkdtemp(prefix="soak-media-")
        o = e2e.Ombrino(self.root)
        self.plat = plat = Platform(o)
        conf = {"Sip": {"Password": q(PASSWORD)}}
        if self.engine == "pg":
            from pg_cluster import PgCluster
            self.pg = PgCluster().start()
            conf["Dsn"] = self.pg.dsn()
        plat.write(conf=conf)
        o.write_config(plat.config_text(conf).replace("Level = 'debug'", "Level = 'info'"))
        plat.store = os.path.join(self.root, "recordings")
        plat.write_storage(Path=plat.store, Days=7, Format="mp4")
        plat.restart()
        o.wait_port(plat.sip_port)
        self.dsn = self.pg.dsn() if self.pg else os.path.join(o.configs, "data.db")
        self.store = sample.Store(self.dsn)

    def pid(self):
        p = self.plat.o.proc
        return p.pid if p is not None and p.poll() is None else None

    def fleet(self, devices, first, extra=()):
        argv = [self.fleet_bin, "--server", f"127.0.0.1:{self.plat.sip_port}", "--password", PASSWORD,
                "--devices", str(devices), "--tcp", "0.5", "--channels", "4", "--keepalive", str(self.keepalive),
                "--rate", "1000", "--duration", "1000000", "--first", str(first), *extra]
        f = FleetProc(argv)
        self.fleets.append(f)
        return f

    def media_file(self):
        path = os.path.join(self.root, "media.bin")
        subprocess.run([sys.executable, os.path.join(HERE, "make_media.py"), path, "--seconds", "60"], check=True,
                       timeout=300)
        return path

    def channels_of(self, dev):
        items = self.plat.channels(device_id=dev, size=100)["items"]
        return sorted(c["id"] for c in items if not c.get("is_dir"))

    # --- helpers against the running server ----------------------------------------------
    def play_all(self, ids):
        """Plays each channel (INVITE to its camera); the streams' HTTP-FLV and HLS paths."""
        flv, hls, failed = {}, {}, []
        for cid in ids:
            r = self.plat.play(cid, active_second=7200)
            if r.code != 200:
                failed.append((cid, r.code, str(r)[:200]))
                continue
            flv[cid] = r.json["address"]["http_flv"]
            hls[cid] = r.json["address"]["hls"]
        return flv, hls, failed

    def groups_text(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.plat.http_port}/api/stat/all_group", timeout=10) as r:
                return r.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def online_streams(self, flv):
        text = self.groups_text()
        return [cid for cid, url in flv.items() if self.stream_name(url) in text]

    @staticmethod
    def stream_name(url):
        return urllib.parse.urlsplit(url).path.rsplit("/", 1)[1].removesuffix(".flv")

    def timeline(self, cid, start_ms, end_ms):
        r = self.plat.call("GET", f"/records/timeline?channel_id={urllib.parse.quote(cid)}&start={start_ms}"
                                  f"&end={end_ms}&source=CLOUD")
        return r.json.get("items") or [] if r.code == 200 else None

    def integrity(self):
        if self.pg:
            r = subprocess.run(["psql", self.pg.dsn(), "-Atc", "SELECT count(*) FROM devices"], capture_output=True,
                               text=True, timeout=60)
            return "ok" if r.returncode == 0 else r.stderr.strip()
        db = sqlite3.connect(f"file:{self.dsn}?mode=ro", uri=True, timeout=30)
        try:
            return db.execute("PRAGMA integrity_check").fetchone()[0]
        finally:
            db.close()

    def status(self, table, row_id):
        """A device's or channel's status in the store, on either engine; None when absent."""
        if not self.pg:
            return self.plat.device_status(row_id) if table == "devices" else self.plat.channel_status(row_id)
        r = subprocess.run(["psql", self.pg.dsn(), "-Atc", f"SELECT status FROM {table} WHERE id = '{row_id}'"],
                           capture_output=True, text=True, timeout=60)
        v = r.stdout.strip()
        return None if r.returncode != 0 or not v else v in ("t", "true", "1")

    # --- viewers ------------------------------------------------------------------------
    def start_viewers(self, flv, hls, seconds, tag):
        paths = sorted({urllib.parse.urlsplit(u).path.lstrip("/").removesuffix(".flv") for u in flv.values()})
        lst = os.path.join(self.root, f"flv-{tag}.txt")
        with open(lst, "w") as f:
            f.write("\n".join(paths))
        n_flv = ienv("FLV", 2) * len(paths)
        v = {"flv": subprocess.Popen([self.players_bin, "--kind", "flv", "--players", str(n_flv), "--streams",
                                      "@" + lst, "--seconds", str(seconds), "--warmup", "20", "--threads", "4",
                                      "--sources", "8", "--http-port", str(self.plat.http_port), "--json"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)}
        hls_list = os.path.join(self.root, f"hls-{tag}.txt")
        with open(hls_list, "w") as f:
            f.write("\n".join(u for u in hls.values() for _ in range(ienv("HLS", 1))))
        v["hls"] = subprocess.Popen([sys.executable, os.path.join(HERE, "hls_viewers.py"), "--urls", "@" + hls_list,
                                     "--seconds", str(seconds), "--report", "300"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # decoders on a few streams, lossless and lossy cameras both
        v["dec"] = []
        sample_ids = self.sample_channels(flv)
        for cid in sample_ids:
            v["dec"].append((cid, subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-i", flv[cid], "-t",
                                                    str(seconds - 10), "-f", "null", "-"],
                                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)))
        return v

    def sample_channels(self, flv):
        k = ienv("DECODERS", 6)
        lossless = [c for c in flv if c not in self.lossy_ids]
        lossy = [c for c in flv if c in self.lossy_ids]
        return lossless[: k - k // 3] + lossy[: k // 3]

    @staticmethod
    def collect(p, timeout=600):
        # a viewer that outlives its phase is stopped: its counts so far are what it printed
        try:
            return p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            return p.communicate()

    def end_viewers(self, v, tag):
        out, _ = self.collect(v["flv"])
        flv = None
        for line in out.splitlines():
            if line.startswith("{"):
                try:
                    flv = json.loads(line)
                except ValueError:
                    pass
        hout, _ = self.collect(v["hls"])
        hls = next((json.loads(x[6:]) for x in hout.splitlines() if x.startswith("final ")), None)
        dec = {}
        for cid, p in v["dec"]:
            _, err = self.collect(p)
            lines = [x for x in err.splitlines() if x.strip()]
            dec[cid] = (p.returncode, len(lines), lines[:3])
        self.results[tag] = {"flv": flv, "flv_rc": v["flv"].returncode, "flv_tail": out[-1500:] if flv is None else "",
                             "hls": hls, "decoders": dec}
        log(f"[{tag}] FLV viewers: rc {v['flv'].returncode}, {json.dumps(flv)[:1500] if flv else out[-800:]}")
        log(f"[{tag}] HLS viewers: {hls}")
        for cid, d in dec.items():
            log(f"[{tag}] decoder {cid} ({'lossy' if cid in self.lossy_ids else 'lossless'}): rc {d[0]}, "
                f"{d[1]} error lines {d[2]}")

    # --- the run ------------------------------------------------------------------------
    def run(self):
        os.makedirs(self.out, exist_ok=True)
        self.start_platform()
        csv_path = os.path.join(self.out, f"{self.name}.csv")
        self.sampler = sample.Sampler(self.pid, self.dsn, csv_path, float(env("INTERVAL", "10"))).start()
        try:
            self._run(csv_path)
        finally:
            for f in self.fleets:
                f.stop()
            self.sampler.stop()
            self.plat.close()
            self.plat.o.close()
            if env("KEEP", "") == "":
                shutil.rmtree(self.root, ignore_errors=True)
            if self.pg:
                self.pg.stop()

    def _run(self, csv_path):
        media = self.media_file()
        t0 = time.monotonic()
        clean = self.n_media - self.n_lossy
        main_fleet = self.fleet(self.n_dev, 0)
        self.fleet(clean, 100000, ["--media", media])
        self.fleet(self.n_lossy, 100000 + clean, ["--media", media, "--loss", "0.01", "--reorder", "0.01"])
        vanish_fleet = self.fleet(self.n_vanish, 200000, ["--media", media]) if self.n_vanish else None
        total = self.n_dev + self.n_media + self.n_vanish
        online_at = channels_at = None
        while time.monotonic() - t0 < 300 and (online_at is None or channels_at is None):
            _, online, chans = self.store.counts()
            if online_at is None and online is not None and online >= total:
                online_at = time.monotonic() - t0
            if channels_at is None and chans is not None and chans >= 4 * total:
                channels_at = time.monotonic() - t0
            time.sleep(1)
        log(f"{total} devices online at {online_at and round(online_at, 1)} s, {4 * total} channels stored at "
            f"{channels_at and round(channels_at, 1)} s; store now {self.store.counts()}")

        media_devs = device_ids(100000, self.n_media)
        self.lossy_ids = set()
        viewed = []
        for i, d in enumerate(media_devs):
            ids = self.channels_of(d)
            viewed += ids
            if i >= clean:
                self.lossy_ids.update(ids)
        vanish_ids = [c for d in device_ids(200000, self.n_vanish) for c in self.channels_of(d)]
        # media over UDP for every lossy camera and half the others (the shipped default is TCP)
        udp = [d for i, d in enumerate(media_devs) if i >= clean or i % 2 == 0]
        for d in udp:
            r = self.plat.call("PUT", f"/devices/{d}/transport/udp")
            assert r.code == 200, r
        log(f"{len(udp)} media cameras send over UDP, {len(media_devs) - len(udp)} over TCP")
        log(f"{len(viewed)} channels to view ({len(self.lossy_ids)} on lossy cameras), {len(vanish_ids)} to vanish")

        # the plan: all week; the first RECORDED viewed channels (lossless and lossy alike)
        rec_ids = viewed[: self.n_rec - min(self.n_rec // 10, len(self.lossy_ids))] + sorted(self.lossy_ids)[
            : min(self.n_rec // 10, len(self.lossy_ids))]
        plan = self.plat.call("POST", "/records/plans", {"name": "全周", "enabled": True, "plans": "1" * 168})
        assert plan.code == 200, plan
        r = self.plat.call("POST", f"/records/plans/{plan.json['id']}/channels", {"channel_ids": rec_ids})
        assert r.code == 200, r
        rec_start_ms = int(time.time() * 1000)

        p0 = time.monotonic()
        flv, hls, failed = self.play_all(viewed)
        vflv, _, vfailed = self.play_all(vanish_ids)
        log(f"play: {len(flv)} viewed channels answered in {time.monotonic() - p0:.1f} s, failed {failed[:5]}; "
            f"vanishing {len(vflv)}, failed {vfailed[:3]}")
        wait_until(lambda: len(self.online_streams(flv)) >= len(flv), 120, "every played stream on the stream server")
        log(f"every played stream up {time.monotonic() - p0:.1f} s after the first play")

        # phases of viewing, split by the kill
        v0 = time.monotonic()
        if self.kill_align and 0 < self.kill_at < self.duration:
            # the worst moment for the devices on UDP: right after the fleets' keep-alive window,
            # so that they are heard from again only one interval later. The viewers stop 30 s
            # before it, as their ending takes a while; the kill then waits for the moment.
            self.kill_window = (t0, main_fleet.all_registered or self.n_dev / 1000.0)
            k = int((v0 + self.kill_at + 30 - t0 - self.kill_window[1]) // self.keepalive) + 1
            self.kill_target = t0 + k * self.keepalive + self.kill_window[1] + 1.0
            self.kill_at = int(self.kill_target - v0) - 30
            log(f"the kill moves to {self.kill_target - v0:.0f} s, 1 s after the fleets' keep-alive window "
                f"(0..{self.kill_window[1]:.1f} s of each {self.keepalive} s); the viewers stop at {self.kill_at} s")
        bounds = sorted({0, self.duration} | ({self.kill_at} if 0 < self.kill_at < self.duration else set()))
        events = sorted([(self.vanish_at, "vanish"), (self.disk_at, "disk")])
        events = [e for e in events if 0 < e[0] < self.duration]
        for a, b in zip(bounds, bounds[1:]):
            tag = f"phase{a}-{b}"
            if a > 0:  # after the kill: the viewers' streams are played again
                flv, hls, failed = self.play_all(viewed)
                tries = 1
                while failed and tries < 10:
                    time.sleep(5)
                    f2, h2, failed = self.play_all([f[0] for f in failed])
                    flv.update(f2)
                    hls.update(h2)
                    tries += 1
                log(f"replay after the restart: {len(flv)} answered ({tries} rounds), failed {failed[:3]}")
                vflv, _, vfailed = self.play_all(vanish_ids)
                log(f"the cameras to vanish played again: {len(vflv)}, failed {vfailed[:3]}")
                wait_until(lambda: len(self.online_streams(flv)) >= len(flv), 180, "every stream up after the restart")
                log(f"every stream up again {time.monotonic() - self.restarted_at:.1f} s after the restart")
            v = self.start_viewers(flv, hls, max(30, int(b - (time.monotonic() - v0)) - 5), tag)
            while time.monotonic() - v0 < b:
                now = time.monotonic() - v0
                while events and events[0][0] <= now:
                    _, what = events.pop(0)
                    getattr(self, "fault_" + what)(vflv, vanish_fleet, vanish_ids)
                time.sleep(1)
            self.end_viewers(v, tag)
            if b == self.kill_at:
                self.fault_kill(rec_ids)
        self.check_recordings(rec_ids, rec_start_ms)
        self.summary(csv_path, online_at, channels_at)

    # --- faults -------------------------------------------------------------------------
    def fault_kill(self, rec_ids):
        if self.kill_target is not None:
            while self.kill_target < time.monotonic() + 5:  # the viewers' ending took too long: the next window
                self.kill_target += self.keepalive
            time.sleep(self.kill_target - time.monotonic() - 3)
        before = self.store.counts()
        cut = self.segments(rec_ids)
        if self.kill_target is not None:
            time.sleep(max(0.0, self.kill_target - time.monotonic()))
        self.plat.o.proc.kill()
        self.plat.o.proc.wait()
        killed = time.monotonic()
        self.kill_ms = int(time.time() * 1000)
        if self.kill_window:
            into = (killed - self.kill_window[0]) % self.keepalive
            log(f"killed {into:.1f} s into the keep-alive minute (window 0..{self.kill_window[1]:.1f} s)")
            self.results["kill_into_minute_s"] = round(into, 1)
        ok = self.integrity()
        log(f"kill -9: store integrity {ok}; {len(cut)} segments on disk; store before {before}")
        self.plat.o.close()
        self.plat.restart(timeout=180)
        self.restarted_at = time.monotonic()
        log(f"restarted in {self.restarted_at - killed:.1f} s")
        # The store still says online for the devices the dead process knew; the new one sets
        # them offline at its start and online again at each one's REGISTER or keep-alive.
        total = self.n_dev + self.n_media + self.n_vanish
        back, fewest = None, total
        time.sleep(2)
        while time.monotonic() - self.restarted_at < 3 * self.keepalive + 30:
            _, online, _ = self.store.counts()
            if online is not None:
                fewest = min(fewest, online)
                if online >= total and (fewest < total or time.monotonic() - self.restarted_at > 10):
                    back = time.monotonic() - self.restarted_at
                    break
            time.sleep(1)
        self.fewest_after_restart = fewest
        # the segments being written at the kill (the newest of each channel) and a sample of the rest
        newest = {}
        for p in cut:
            d = os.path.dirname(os.path.dirname(p))
            if d not in newest or os.path.getmtime(p) > os.path.getmtime(newest[d]):
                newest[d] = p
        probe = sorted(set(newest.values()) | set(cut[:: max(1, len(cut) // 100)]))
        bad = []
        for p in probe:
            if os.path.exists(p):
                r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                    p], capture_output=True, text=True, timeout=60)
                if r.returncode != 0 or r.stdout.strip() in ("", "N/A"):
                    bad.append(p)
        self.results["kill"] = {"at_s": self.kill_at, "integrity": ok, "online_again_s": back, "fewest_online": fewest, "cut_segments": len(cut),
                                "probed": len(probe), "unreadable": bad[:5], "unreadable_n": len(bad)}
        log(f"after the restart: every device online again in {back and round(back, 1)} s (keep-alive "
            f"{self.keepalive} s; fewest online {fewest}); of {len(probe)} segments probed ({len(newest)} being written at the "
            f"kill, of {len(cut)} on disk) {len(bad)} unreadable ({bad[:3]}); store {self.store.counts()}")

    def fault_vanish(self, vflv, fleet, vanish_ids):
        if fleet is None:
            return
        fleet.p.send_signal(9)  # the cameras' power is cut: nothing more from them, not even a BYE's answer
        t = time.monotonic()
        devs = device_ids(200000, self.n_vanish)
        offline = streams_gone = None
        while time.monotonic() - t < 4 * self.keepalive + 120 and (offline is None or streams_gone is None):
            if offline is None and all(self.status("devices", d) is False for d in devs):
                offline = time.monotonic() - t
            if streams_gone is None and not self.online_streams(vflv):
                streams_gone = time.monotonic() - t
            time.sleep(2)
        chans = [self.status("channels", c) for c in vanish_ids]
        self.results["vanish"] = {"offline_s": offline, "streams_gone_s": streams_gone, "channels_status": chans}
        log(f"vanish: {len(devs)} cameras offline after {offline and round(offline, 1)} s, their {len(vflv)} streams "
            f"gone after {streams_gone and round(streams_gone, 1)} s; channel status {chans}")

    def fault_disk(self, *_):
        base = f"http://127.0.0.1:{self.plat.http_port}/api/configs"
        with urllib.request.urlopen(base, timeout=10) as r:
            cfg = json.loads(r.read())
        data = cfg.get("data", cfg)
        # the guard's own measure (and df's): used over used plus what is available to users
        st = os.statvfs(self.plat.store)
        used_b, avail_b = (st.f_blocks - st.f_bfree) * st.f_frsize, st.f_bavail * st.f_frsize
        used = 100.0 * used_b / (used_b + avail_b)
        files0 = self.count_files()
        old = data["storage"]["disk_usage_ratio"] if "storage" in data else None
        log(f"disk: {used:.1f}% used, {files0} recording files; the guard's limit {old} -> {used - 0.5:.1f}")
        self.put_storage(data, used - 0.5)
        t = time.monotonic()
        time.sleep(self.disk_s)
        files1 = self.count_files()
        self.put_storage(data, old or 100)
        self.results["disk"] = {"used_pct": round(used, 1), "files_before": files0, "files_after": files1,
                                "seconds": round(time.monotonic() - t)}
        log(f"disk: after {self.disk_s} s over the limit {files1} recording files (were {files0}); limit back to {old}")

    def put_storage(self, data, ratio):
        body = dict(data)
        body["storage"] = dict(data["storage"], disk_usage_ratio=ratio)
        req = urllib.request.Request(f"http://127.0.0.1:{self.plat.http_port}/api/configs",
                                     data=json.dumps(body).encode(), method="PUT",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            log(f"PUT /api/configs: {r.status} {r.read()[:200]!r}")

    def count_files(self):
        return sum(len(f) for _, _, f in os.walk(self.plat.store))

    def segments(self, rec_ids):
        out = []
        for d, _, files in os.walk(self.plat.store):
            out += [os.path.join(d, f) for f in files if f.endswith(".mp4")]
        return out

    # --- the end ------------------------------------------------------------------------
    def check_recordings(self, rec_ids, start_ms):
        end_ms = int(time.time() * 1000)
        gaps, spans, missing = [], 0, []
        kill_ms = getattr(self, "kill_ms", None)
        for cid in rec_ids:
            items = self.timeline(cid, start_ms, end_ms)
            if not items:
                missing.append(cid)
                continue
            spans += len(items)
            for a, b in zip(items, items[1:]):
                g = b["start"] - (a["start"] + a["duration"])
                at_kill = kill_ms is not None and a["start"] - 60000 <= kill_ms <= b["start"] + 60000
                if g > 1500 and not at_kill:
                    gaps.append((cid, a["start"], g))
        self.results["recordings"] = {"channels": len(rec_ids), "segments": spans, "without": missing[:5],
                                      "without_n": len(missing), "gaps": gaps[:10], "gaps_n": len(gaps)}
        log(f"recordings: {len(rec_ids)} channels, {spans} segments in the timelines, {len(missing)} without any, "
            f"{len(gaps)} gaps over 1.5 s outside the kill {gaps[:5]}")

    def summary(self, csv_path, online_at, channels_at):
        rows = self.sampler.rows
        late = [r for r in rows if r[0] >= 600]
        if late:
            rss = [r[4] for r in late]
            log(f"after the first 10 min: RSS {min(rss):.0f}..{max(rss):.0f} MB ({100 * (max(rss) - min(rss)) / min(rss):.1f}%"
                f" spread), threads {min(r[5] for r in late)}..{max(r[5] for r in late)}, fds "
                f"{min(r[6] for r in late)}..{max(r[6] for r in late)}, CPU mean "
                f"{sum(r[2] for r in late) / len(late):.0f}% of one core (peak {max(r[2] for r in late):.0f}%)")
        for f in self.fleets:
            log(f"fleet {f.p.args[f.p.args.index('--first') + 1]}: {f.final or f.last}")
        self.results["registration"] = {"online_s": online_at, "channels_s": channels_at}
        with open(os.path.join(self.out, f"{self.name}.json"), "w") as f:
            json.dump(self.results, f, indent=1, default=str)
        kind = sample.plot(csv_path, os.path.splitext(csv_path)[0] + ".svg",
                           f"ombrino, {self.n_dev + self.n_media + self.n_vanish} devices, "
                           f"{4 * self.n_media} viewed channels on {self.engine}")
        log(f"plot ({kind}) {os.path.splitext(csv_path)[0]}.svg; results {self.name}.json")


if __name__ == "__main__":
    Soak().run()
