"""The browser's memory while the interface's service worker saves a large merged file to disk,
beside the browser's own download of the same address: a server on the test settings, a sparse
file of SIZE_GB in its merged-download folder, bench/playback/sw_download.js in headless Chromium.
Prints the driver's figures and the server's resident memory before and at its peak. Settings (environment): OMBRINO_BIN (required), SIZE_GB=4, ROADS="worker direct"
(or one of them), WWWDIR
(serve the interface from that folder instead of the embedded one, to try a worker).
Everything it starts, it stops."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402
from devices_support import Platform  # noqa: E402
from test_stream_server import STREAM_DIR  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "players"))
from memory import rss_kb  # noqa: E402


def main():
    size = int(float(os.environ.get("SIZE_GB", "4")) * (1 << 30))
    root = tempfile.mkdtemp(prefix="ombrino-swdl-")
    o = e2e.Ombrino(root)
    plat = Platform(o)
    try:
        www = os.environ.get("WWWDIR")
        plat.start(conf={"Server": {"WWWDir": json.dumps(www)}} if www else None)
        folder = os.path.join(root, "temporary", "cloud_record_download", "bench")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "big.mp4"), "wb") as f:
            f.truncate(size)
        env = dict(os.environ, NODE_PATH=os.path.join(STREAM_DIR, "node_modules"))
        # The server's resident memory, sampled while the browser downloads.
        peak = {"before": rss_kb(o.proc.pid), "peak": 0}
        stop = threading.Event()

        def sample():
            while not stop.wait(0.2):
                peak["peak"] = max(peak["peak"], rss_kb(o.proc.pid))
        t = threading.Thread(target=sample)
        t.start()
        p = subprocess.run(["node", os.path.join(HERE, "sw_download.js"), f"http://127.0.0.1:{plat.app_port}/cloud/",
                            "/records/cloud/download/bench/big.mp4", str(size)],
                           capture_output=True, text=True, env=env, timeout=1800)
        stop.set()
        t.join()
        print(p.stdout.strip() or p.stderr[-3000:])
        print(json.dumps({"serverRssBeforeKb": peak["before"], "serverRssPeakKb": peak["peak"]}))
    finally:
        o.stop()
        o.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
