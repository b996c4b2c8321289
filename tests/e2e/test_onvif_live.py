"""ONVIF live view against the real stream server: the manager (driven through
onvif_live_driver) adds the camera stand-in, asks it for the RTSP address of a profile and has
the stream server pull the GStreamer RTSP camera behind it, with the camera's credentials; the
channel plays as HTTP-FLV and HLS, comes back when the RTSP camera stops and starts again and
the keep-alive pass restarts the relay, and the password appears nowhere the server shows."""
import json
import os

import pytest

from conftest import curl
from devices_support import Proc
from test_stream_server import StreamServer, probe_codecs, q, stop_cleanly, wait_until  # noqa: F401

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER = os.environ.get("OMBRINO_ONVIF_DRIVER", "")
PASSWORD = "Cam-pw:9@x"


class Driver(Proc):
    def cmd(self, text):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()
        while True:
            ln = self.p.stdout.readline()
            assert ln, "the driver ended"
            if ln.startswith("notice "):
                self.notices.append(ln[7:].strip())
                continue
            assert ln.startswith("ok"), f"{text}: {ln}"
            return ln[2:].strip()

    notices = []


def rtsp_camera(port):
    c = Proc(["/usr/bin/python3", os.path.join(ROOT, "tests/support/gst_rtsp_camera.py"), "--port", str(port),
              "--mount", f"/cam=h264+aac,auth=admin:{PASSWORD}"])
    return c, int(c.line("ready "))


@pytest.fixture
def live(ombrino):
    if not DRIVER or not os.path.exists(DRIVER):
        pytest.skip("onvif_live_driver is not built")
    vaz = StreamServer(ombrino)
    procs = []
    try:
        vaz.start({"HlsConfig": {"FragmentDurationMs": "1000"}})
        yield vaz, procs
    finally:
        for p in procs:
            p.stop()
        vaz.close()
        stop_cleanly(ombrino)


def test_onvif_channel_plays_as_flv_and_hls_and_comes_back_after_the_camera_restarts(live):
    vaz, procs = live
    cam, rtsp_port = rtsp_camera(0)
    procs.append(cam)
    onvif = Proc(["/usr/bin/python3", os.path.join(ROOT, "tests/support/onvif_camera.py"), "--user", "admin",
                  "--password", PASSWORD, "--rtsp", f"rtsp://127.0.0.1:{rtsp_port}/cam"])
    procs.append(onvif)
    onvif_port = int(onvif.line("ready "))
    drv = Driver([DRIVER])
    procs.append(drv)
    drv.cmd(f"add d1 127.0.0.1:{onvif_port} admin {PASSWORD} TCP")
    drv.cmd("poll")
    assert drv.cmd(f"play d1 profile_1 127.0.0.1:{vaz.http_port}") == "true"

    name = "d1_profile_1"
    vaz.wait_playable(vaz.flv(name), timeout=60)
    hls = f"http://127.0.0.1:{vaz.http_port}/hls/{name}.m3u8"
    wait_until(lambda: probe_codecs(hls) == ["aac", "h264"], 60, "HLS playable")
    streams = json.loads(drv.cmd("live"))
    assert json.loads(streams[name])["pull_url"] == f"rtsp://127.0.0.1:{rtsp_port}/cam"

    # The camera goes away; the stream server reports the stream without an input three times.
    cam.stop()
    procs.remove(cam)
    for _ in range(3):
        drv.cmd(f"report {name}")
    cam, _ = rtsp_camera(rtsp_port)
    procs.append(cam)
    drv.cmd("pass")
    assert "流重启，因异常原因重新推流" in drv.notices
    vaz.wait_playable(vaz.flv(name), timeout=60)

    # The camera's password is nowhere the server shows it: statistics, its log, our records.
    shown = curl(f"http://127.0.0.1:{vaz.http_port}/api/stat/group?stream_name={name}")
    shown += curl(f"http://127.0.0.1:{vaz.http_port}/api/stat/all_group")
    shown += vaz.vaz_log() + drv.cmd("live")
    for secret in (PASSWORD, "Cam-pw%3A9%40x"):
        assert secret not in shown
