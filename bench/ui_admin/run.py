"""The administration pages' longest main-thread tasks (web/scripts/long-task-admin.cjs) against
the running ombrino (SQLite, log level info, captcha off) that holds ALARMS alarms and one
device of CHANNELS channels.

The channels are seeded straight into the database between a first start (which makes the
tables) and the second; the alarms arrive through POST /alarms/notify from the loopback, 8 at a
time, as a notifier sends them: 50 devices, every level, method and type of the dictionaries.
Settings (environment): OMBRINO_BIN  ALARMS=10000  CHANNELS=10000
"""
import concurrent.futures
import importlib.util
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))

from devices_support import ADMIN, ADMIN_PASSWORD  # noqa: E402

sys.path.insert(0, os.path.join(HERE, ".."))
from seeded import seeded_platform  # noqa: E402

# The group benchmark's seed: one GB28181 platform of n channels, 1,000 groups.
_spec = importlib.util.spec_from_file_location("groups_bench", os.path.join(HERE, "..", "groups", "run.py"))
groups_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(groups_bench)

TYPES = [(2, 1), (2, 2), (5, 2), (5, 6), (6, 1)]  # (method, type) of the alarms sent


def notify(plat, i):
    method, kind = TYPES[i % len(TYPES)]
    r = plat.call("POST", "/alarms/notify", {"sn": f"NVR{i % 50:04d}", "channel_id": f"CH{i % 16:02d}",
                                             "priority": 1 + i % 4, "method": method, "type": kind}, token="")
    assert r.code == 200, r


def main():
    alarms = int(os.environ.get("ALARMS", "10000"))
    channels = int(os.environ.get("CHANNELS", "10000"))
    print(f"ombrino: {os.environ.get('OMBRINO_BIN')}", flush=True)
    with seeded_platform("ui-admin-bench-", lambda db: groups_bench.seed(db, channels)) as plat:
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda i: notify(plat, i), range(alarms)))
        total = plat.call("GET", "/alarms?size=1").json["total"]
        print(f"{total} alarms, {channels} channels on {groups_bench.PLATFORM}", flush=True)
        env = dict(os.environ, NODE_PATH=os.path.join(TOP, "tests", "e2e", "stream", "node_modules"))
        subprocess.run(["node", os.path.join(TOP, "web", "scripts", "long-task-admin.cjs"),
                        f"http://127.0.0.1:{plat.app_port}/cloud/", ADMIN, ADMIN_PASSWORD, groups_bench.PLATFORM],
                       env=env, check=True, timeout=900)


if __name__ == "__main__":
    main()
