"""Host statistics end to end: the "stats" stream carries a record about every 1.2 s whose disk
figures are those of df for the working folder and whose processor and memory shares match
/proc over the same span; GET /stats answers the rings, oldest first, with the disk of the
executable's folder, behind the token."""
import os
import subprocess
import time


from devices_support import wait_until
from events_support import Stream, events_url


def df(path):
    out = subprocess.run(["df", "-B1", "--output=used,size", path], capture_output=True, text=True, check=True)
    used, size = out.stdout.split("\n")[1].split()
    return int(used), int(size)


def cpu_times():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:9]]
    return sum(v) - v[3] - v[4], sum(v)


def mem_share():
    m = {}
    with open("/proc/meminfo") as f:
        for line in f:
            k, v = line.split(":")
            m[k] = int(v.split()[0])
    return (m["MemTotal"] - m["MemAvailable"]) / m["MemTotal"]


def records(plat, n):
    """n "stats" records as they come, each with /proc's processor counters and memory share
    when it came: (arrival, cpu counters, memory share, record)."""
    got = []
    s = Stream(events_url(plat, "stats", "Bearer " + plat.token),
               on_data=lambda r: got.append((time.monotonic(), cpu_times(), mem_share(), r)))
    try:
        wait_until(lambda: len(got) >= n, 60, f"{n} records")
    finally:
        s.close()
    return got


def test_stats_stream_matches_df_and_proc_about_every_1_2_s(plat):
    got = records(plat, 8)
    work = got[-1][3]["disk"][0]["name"]
    assert os.path.isdir(work), work
    used, size = df(work)
    for _, _, _, r in got:
        assert set(r) == {"mem", "cpu", "netup", "netdown", "disk"}, r
        d = r["disk"][0]
        assert d["total"] == size, (d, size)
        # Other writers on the build machine move the used figure while the test runs.
        assert abs(d["used"] - used) < 512 << 20, (d, used)
        assert r["netup"]["use"] >= 0 and r["netdown"]["use"] >= 0, r
    # Cycles follow each other a little over a second apart.
    span = (got[-1][0] - got[1][0]) / (len(got) - 2)
    assert 1.0 <= span <= 2.5, span
    # The processor share is measured over the server's own sampling spans, which the arrivals
    # only follow; one record can differ from /proc between its arrivals when the load swings
    # (the build machine runs other tests), so the records' mean must match /proc over the whole
    # span and each share must be a share. Memory is as /proc has it when the record came.
    shares = [r["cpu"]["use"] for _, _, _, r in got[2:]]
    assert all(0 <= s <= 1 for s in shares), shares
    c0, c1 = got[1][1], got[-1][1]
    whole = (c1[0] - c0[0]) / max(1, c1[1] - c0[1])
    assert abs(sum(shares) / len(shares) - whole) < 0.1, (shares, whole)
    for _, _, mem, r in got[1:]:
        assert abs(r["mem"]["use"] - mem) < 0.05, (r["mem"], mem)

def test_stats_route_answers_the_rings_oldest_first_with_the_executables_disk(plat):
    wait_until(lambda: (r := plat.call("GET", "/stats")).code == 200 and r.json["cpu"] and len(r.json["cpu"]) >= 3, 60,
               "three samples in the rings")
    r = plat.call("GET", "/stats")
    assert set(r.json) == {"mem", "cpu", "netup", "netdown", "disk"}, r.json
    for key in ("mem", "cpu", "netup", "netdown"):
        ring = r.json[key]
        assert 1 <= len(ring) <= 30, (key, ring)
        times = [s["time"] for s in ring]
        assert times == sorted(times), (key, times)
    disk = r.json["disk"][0]
    assert disk["name"] == os.path.dirname(plat.o.bin), disk
    assert disk["total"] == df(disk["name"])[1], disk
    assert plat.call("GET", "/stats", token="").code == 401
