"""The cascade page's share picker (web/scripts/share-long-task.cjs, the longest main-thread
tasks) against the running ombrino (SQLite, log level info, captcha off) holding CHANNELS channels.

The group benchmark's seed goes straight into the database between a first start (which makes
the tables) and the second: one GB28181 platform of CHANNELS channels, filed into a tree of
1,000 groups. One superior platform is added over the API; nobody answers at its address, so
the catalog push after a share is refused, as on a site whose superior is down. The script
opens the picker, pages the list, opens the platform's device in the tree and shares the root
group (every channel, gathered group by group).
Settings (environment): OMBRINO_BIN  CHANNELS=10000
"""
import importlib.util
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, ".."))

from seeded import e2e, seeded_platform  # noqa: E402
from devices_support import ADMIN, ADMIN_PASSWORD  # noqa: E402

_spec = importlib.util.spec_from_file_location("groups_bench", os.path.join(HERE, "..", "groups", "run.py"))
groups_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(groups_bench)

SUPERIOR = "44010000002000000009"
ROOT_GROUP = 1


def main():
    n = int(os.environ.get("CHANNELS", "10000"))
    print(f"ombrino: {os.environ.get('OMBRINO_BIN')}", flush=True)
    with seeded_platform("ui-share-bench-", lambda db: groups_bench.seed(db, n)) as plat:
        r = plat.call("POST", "/cascades", {"server_id": SUPERIOR, "name": "省级平台", "server_domain": "4401000000",
                                            "server_ip": "127.0.0.1", "server_port": str(e2e.free_port()),
                                            "transport": "UDP", "enabled": True, "directory_size": 20,
                                            "heartbeat": 60, "register": 3600})
        assert r.code == 200, r
        env = dict(os.environ, NODE_PATH=os.path.join(TOP, "tests", "e2e", "stream", "node_modules"))
        p = subprocess.run(["node", os.path.join(TOP, "web", "scripts", "share-long-task.cjs"),
                            f"http://127.0.0.1:{plat.app_port}/cloud/", ADMIN, ADMIN_PASSWORD, SUPERIOR, str(ROOT_GROUP),
                            groups_bench.PLATFORM],
                           capture_output=True, text=True, env=env, timeout=900)
        print(p.stdout, p.stderr[-3000:], flush=True)
        total = plat.call("GET", f"/cascades/{SUPERIOR}/channels?page=1&size=1").json["total"]
        shared = plat.rows("SELECT COUNT(*) FROM cascade_with_channels WHERE enable")
        print(f"channels: {total}, shared after the run: {shared[0][0]}", flush=True)


if __name__ == "__main__":
    main()
