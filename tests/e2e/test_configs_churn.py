"""PUT /configs that alternates one and two stream-server entries while plays and the listing of
the stream servers run beside it, for half a minute: the process lives, every answer is whole,
and crash.log stays empty."""
import json
import os
import re
import threading
import time

from devices_support import Platform, stop_all
from test_ui_pages import online_channel

CHURN_S = 30


def test_configs_churn_beside_plays_and_listings(ombrino):
    plat = Platform(ombrino)
    try:
        plat.start()
        r = plat.add_device(name="churn", protocol="PUSH", network="LAN")
        assert r.code == 200, r
        plat.push(r.json["rtmp_addr"])
        channel = online_channel(plat, r.json["device"]["id"])
        got = plat.call("GET", "/configs")
        assert got.code == 200, got
        one = got.text
        # A second entry for the same stream server under another id: every pick can play.
        entry = re.search(r"\[\[VAZ\]\][^\[]*", one).group(0)
        two = one.replace(entry, entry + "\n" + entry.replace("ServerID = 'local'", "ServerID = 'edge'"), 1)
        assert two.count("[[VAZ]]") == 2, two

        stop = time.monotonic() + CHURN_S
        faults, counts = [], {"put": 0, "list": 0, "play": 0}

        def loop(kind, fn):
            while time.monotonic() < stop and not faults:
                try:
                    fn()
                    counts[kind] += 1
                except Exception as e:  # noqa: BLE001 - the first fault ends the run
                    faults.append(f"{kind}: {e!r}")

        def put():
            body = json.dumps(two if counts["put"] % 2 == 0 else one).encode()
            r = plat.call("PUT", "/configs", body)
            assert r.code == 200, r

        def listing():
            r = plat.call("GET", "/services/vaz")
            assert r.code == 200 and r.json["items"] and len(r.json["items"]) <= 2, r
            assert all(i["id"] in ("local", "edge") for i in r.json["items"]), r

        def play():
            r = plat.play(channel["id"])
            assert r.code == 200 and "http_flv" in r.json["address"], r

        threads = [threading.Thread(target=loop, args=("put", put))]
        threads += [threading.Thread(target=loop, args=("list", listing)) for _ in range(2)]
        threads += [threading.Thread(target=loop, args=("play", play)) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not faults, faults
        assert ombrino.proc.poll() is None, ombrino.stderr()[-3000:]
        assert min(counts.values()) > 5, counts
    finally:
        stop_all(plat, [])
    crash = os.path.join(ombrino.root, "logs", "crash.log")
    assert not os.path.exists(crash) or os.path.getsize(crash) == 0, open(crash).read()[-3000:]
