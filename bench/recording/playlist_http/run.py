"""Playback playlist of a day of 21,600 segments through the running ombrino's platform
routes: a pushed channel whose day folder holds 21,600 segments of 4 s, then N times
  - GET /records?channel_id=&start=&end=&source=CLOUD (the platform asks the stream server's
    day listing, writes the HLS playlist of 21,600 addresses and answers its address), and
  - GET /records/hls/index.m3u8?... (the playlist that request stored, as a player reads it).
Prints median and p95 request times and the playlist's size; PERF_OUT=file records perf of
the server over the GET /records requests. Everything it starts, it stops.

  bench/run_py.sh bench/recording/playlist_http      (environment: N=50)"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import rec_bench as rb  # noqa: E402
import conftest as e2e  # noqa: E402
from devices_support import Platform, stop_all  # noqa: E402

SEGMENTS = 21600


def main():
    n = int(os.environ.get("N", "50"))
    root = tempfile.mkdtemp(prefix="rec_playlist_bench_")
    o = e2e.Ombrino(root)
    plat = Platform(o)
    try:
        plat.write()
        store = os.path.join(root, "recordings")
        plat.write_storage(Path=store, FragmentDurationS=4, Format="mp4")
        plat.restart()
        r = plat.add_device(name="bench", protocol="PUSH", network="LAN")
        assert r.code == 200, r
        did = r.json["device"]["id"]
        cid = did + "_01"
        t0 = rb.day_start_ms()
        rb.fill_day(os.path.join(store, did, cid, rb.day_name(t0)), t0, SEGMENTS)
        span = f"channel_id={cid}&start={t0}&end={t0 + 86399999}&source=CLOUD"
        auth = {"Authorization": "Bearer " + plat.token}
        base = f"http://127.0.0.1:{plat.app_port}"
        ms, body = rb.timed(f"{base}/records?{span}", auth)
        print(f"first GET /records {ms:.1f} ms: {body[:160]!r}")
        with rb.Perf(o.proc.pid):
            listed = [rb.timed(f"{base}/records?{span}", auth)[0] for _ in range(n)]
        ms, playlist = rb.timed(f"{base}/records/hls/index.m3u8?{span}")
        print(f"playlist {len(playlist)} bytes, {playlist.count(b'#EXTINF:')} segments")
        served = [rb.timed(f"{base}/records/hls/index.m3u8?{span}")[0] for _ in range(n)]
        print(rb.figures("GET /records (listing and playlist built)", listed))
        print(rb.figures("GET /records/hls/index.m3u8 (stored playlist)", served))
    finally:
        stop_all(plat, [])
        o.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
