"""What the store holds of a gb_device_fleet (bench/sip/device_fleet.cc), field by field
against what the fleet sends: each camera's id, its DeviceInfo (name "cam <id>", model "IPC",
firmware "V1"), its catalog (channels "Camera 1".."Camera C", all "ON") and its status. Reads
SQLite through a read-only connection and PostgreSQL through psql, so that a test or a bench
can read while the server writes."""
import os
import sqlite3
import subprocess

DOMAIN = "3402000000"


def device_id(i, first=0):
    return f"{DOMAIN}132{first + i:07d}"


def channel_bid(i, k, channels, first=0):
    return f"{DOMAIN}131{(first + i) * channels + k:07d}"


class FleetStore:
    def __init__(self, dsn):
        self.dsn = dsn or ""
        self.pg = self.dsn.startswith(("postgres://", "postgresql://")) or " dbname=" in f" {self.dsn}"

    def _rows(self, sql):
        """Rows of text fields; None when the store cannot be read just now."""
        try:
            if self.pg:
                r = subprocess.run(["psql", "-X", "-q", "-At", "-F", "\t", self.dsn, "-c", sql],
                                   capture_output=True, text=True, timeout=60)
                if r.returncode != 0:
                    return None
                return [line.split("\t") for line in r.stdout.splitlines() if line]
            if not os.path.exists(self.dsn):
                return None
            db = sqlite3.connect(f"file:{self.dsn}?mode=ro", uri=True, timeout=5)
            try:
                return [[str(x) for x in row] for row in db.execute(sql.replace("= true", "= 1"))]
            finally:
                db.close()
        except (sqlite3.Error, subprocess.TimeoutExpired, OSError):
            return None

    def counts(self):
        """(devices, online, with name and model, channels, channels online) or None."""
        rows = self._rows(
            "SELECT (SELECT count(*) FROM devices), (SELECT count(*) FROM devices WHERE status = true), "
            "(SELECT count(*) FROM devices WHERE name <> '' AND model <> ''), (SELECT count(*) FROM channels), "
            "(SELECT count(*) FROM channels WHERE status = true)")
        if not rows:
            return None
        try:
            return tuple(int(x) for x in rows[0])
        except ValueError:
            return None

    def complete(self, n, channels):
        c = self.counts()
        return c is not None and c == (n, n, n, n * channels, n * channels)

    def mismatches(self, n, channels, first=0, limit=20):
        """Every stored field that differs from what the fleet sent (at most `limit` texts, and
        the number of them all)."""
        devs = self._rows("SELECT id, name, model, version, status, channel_count FROM devices")
        chans = self._rows("SELECT id, device_id, bid, name, status FROM channels")
        if devs is None or chans is None:
            return ["store not readable"], 1
        truth = {"1", "t", "true", "True"}
        by_id = {r[0]: r for r in devs}
        by_dev = {}
        for r in chans:
            by_dev.setdefault(r[1], {})[r[2]] = r
        out, total = [], 0

        def bad(text):
            nonlocal total
            total += 1
            if len(out) < limit:
                out.append(text)

        for i in range(n):
            did = device_id(i, first)
            d = by_id.get(did)
            if d is None:
                bad(f"{did}: no device")
                continue
            want = {"name": f"cam {did}", "model": "IPC", "version": "V1"}
            for (field, value), got in zip(want.items(), d[1:4]):
                if got != value:
                    bad(f"{did}: {field} {got!r}, sent {value!r}")
            if d[4] not in truth:
                bad(f"{did}: offline")
            if d[5] != str(channels):
                bad(f"{did}: channel_count {d[5]}, sent {channels}")
            have = by_dev.get(did, {})
            for k in range(channels):
                bid = channel_bid(i, k, channels, first)
                ch = have.get(bid)
                if ch is None:
                    bad(f"{did}: no channel {bid}")
                    continue
                if ch[0] != f"{did}_{bid}":
                    bad(f"{did}: channel id {ch[0]}")
                if ch[3] != f"Camera {k + 1}":
                    bad(f"{did}: channel {bid} name {ch[3]!r}")
                if ch[4] not in truth:
                    bad(f"{did}: channel {bid} offline")
            if len(have) != channels:
                bad(f"{did}: {len(have)} channels stored, sent {channels}")
        if len(by_id) != n:
            bad(f"{len(by_id)} devices stored, the fleet has {n}")
        return out, total
