"""GET /groups against the running ombrino, signed in as the built-in administrator.

For each channel count of CHANNELS, a fresh ombrino (SQLite, log level info, captcha off) is
started once to make its tables, stopped, seeded straight into its database and started again:
one offline GB28181 platform with that many channels (every other one online), and a tree of
1,000 groups below the root "本域" (1): 10 groups at level 1, 9 below each (90 at level 2),
10 below each of those (900 at level 3). Every channel is filed into one level-3 group
(round robin) and the first 50 also into the first level-1 group.

Then, per listed group, wrk with one connection for SECONDS asks GET /groups?id=N over and
over; the median and p99 of the time to the answer are printed:
  id=0    the root itself, whose counts cover every filing
  id=1    the 10 level-1 groups with their counts
  id=2    a level-1 group: its 9 children with counts and its 50 channels
  id=12   a level-2 group: its 10 children with counts
  id=102  a level-3 group: its channels
Settings (environment): OMBRINO_BIN  CHANNELS="1000 10000"  SECONDS=5  IDS="0 1 2 12 102"
"""
import os
import re
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402
from devices_support import Platform  # noqa: E402

PLATFORM = "34020000002000000099"  # the seeded GB28181 platform
L1, L2, L3 = range(2, 12), range(12, 102), range(102, 1002)  # group ids by level


def env(name, default):
    return os.environ.get(name, default)


def seed(db, n):
    db.execute(f"INSERT INTO devices (id, name, protocol, gb_code, is_platform, channel_count, network, status) "
               f"VALUES ('{PLATFORM}', 'seeded platform', 'GB28181', '{PLATFORM}', TRUE, {n}, 'LAN', TRUE)")
    db.execute(f"INSERT INTO channels (id, name, device_id, protocol, bid, status) "
               f"WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {n}) "
               f"SELECT '{PLATFORM}_' || printf('3402000000131%07d', i), 'camera ' || i, '{PLATFORM}', 'GB28181', "
               f"printf('3402000000131%07d', i), i % 2 = 0 FROM s")
    groups = [(g, f"L1-{g}", 1, 1) for g in L1]
    groups += [(g, f"L2-{g}", L1[(g - L2[0]) // 9], 2) for g in L2]
    groups += [(g, f"L3-{g}", L2[(g - L3[0]) // 10], 3) for g in L3]
    db.executemany("INSERT INTO \"groups\" (id, name, pid, level) VALUES (?, ?, ?, ?)", groups)
    cid = lambda i: f"{PLATFORM}_3402000000131{i:07d}"  # noqa: E731
    links = [(L3[(i - 1) % len(L3)], cid(i)) for i in range(1, n + 1)]
    links += [(L1[0], cid(i)) for i in range(1, min(n, 50) + 1)]
    db.executemany(f"INSERT INTO group_with_channels (group_id, channel_id, device_id) VALUES (?, ?, '{PLATFORM}')",
                   links)


def wrk(plat, path, seconds):
    """wrk with one connection: {percentile: ms}, non-2xx count."""
    r = subprocess.run(["wrk", "-t", "1", "-c", "1", "-d", f"{seconds}s", "--latency", "-H",
                        "Authorization: Bearer " + plat.token, f"http://127.0.0.1:{plat.app_port}{path}"],
                       capture_output=True, text=True, timeout=seconds + 60)
    pct = {}
    for p, val, unit in re.findall(r"^\s+(\d+)%\s+([0-9.]+)(us|ms|s)\s*$", r.stdout, re.M):
        pct[int(p)] = float(val) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", r.stdout)
    return pct, int(bad.group(1)) if bad else 0


def run(n, ids, seconds):
    root = tempfile.mkdtemp(prefix="groups-bench-")
    o = e2e.Ombrino(root)
    plat = Platform(o)
    try:
        plat.write()
        o.write_config(plat.config_text({}).replace("Level = 'debug'", "Level = 'info'"))
        plat.restart()  # makes the tables and the root group
        assert o.stop() == 0
        o.close()
        db = sqlite3.connect(os.path.join(o.configs, "data.db"))
        seed(db, n)
        db.commit()
        db.close()
        plat.restart()
        for gid in ids:
            path = f"/groups?id={gid}"
            r = plat.call("GET", path)
            assert r.code == 200 and isinstance(r.json, list), r
            wrk(plat, path, 1)  # warm-up
            pct, bad = wrk(plat, path, seconds)
            print(f"GET {path}: {n} channels, 1000 groups, {len(r.json)} rows ({len(r.text)} bytes): "
                  f"median {pct.get(50, 0):.2f} ms, p99 {pct.get(99, 0):.2f} ms, non-2xx {bad}", flush=True)
    finally:
        plat.close()
        if o.proc and o.proc.poll() is None:
            o.stop()
        o.close()


def main():
    print(f"ombrino: {os.environ.get('OMBRINO_BIN')}", flush=True)
    seconds = int(env("SECONDS", "5"))
    ids = [int(i) for i in env("IDS", "0 1 2 12 102").split()]
    for n in (int(c) for c in env("CHANNELS", "1000 10000").split()):
        run(n, ids, seconds)


if __name__ == "__main__":
    main()
