"""kill -9 of ombrino while a GB28181 camera streams a played channel, then a restart: the
camera comes back (over TCP by a new REGISTER, over UDP by its keep-alive alone), and playing the
channel again brings the stream back. The session kept from before the kill is ended and the
camera asked anew; taking it for a live stream would answer the play and deliver nothing."""
import os
import subprocess
import sys
import time
import urllib.request

import pytest

from devices_gb import gb_platform
from devices_support import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
PASSWORD = "kill-play-pw"
DEVICE = "34020000001320000000"
CHANNEL = "34020000001310000000"
CID = f"{DEVICE}_{CHANNEL}"


@pytest.fixture
def plat(ombrino):
    with gb_platform(ombrino, PASSWORD) as (p, _):
        yield p


def stream_up(plat):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{plat.http_port}/api/stat/all_group", timeout=10) as r:
            return CID in r.read().decode("utf-8", "replace")
    except OSError:
        return False


def codecs(url):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", url],
                       capture_output=True, text=True, timeout=60)
    return sorted(r.stdout.split())


# over TCP the camera registers again as soon as its connection drops, and the play comes while
# the session from before the kill is still being ended; over UDP only its keep-alive returns
@pytest.mark.parametrize("tcp", ["1", "0"])
def test_a_channel_played_before_a_kill_plays_again_after_the_restart(plat, tmp_path, tcp):
    fleet_bin = os.environ.get("OMBRINO_FLEET", os.path.join(TOP, "build-test", "bench", "gb_device_fleet"))
    media = str(tmp_path / "media.bin")
    subprocess.run([sys.executable, os.path.join(TOP, "bench", "soak", "make_media.py"), media, "--seconds", "10"],
                   check=True, timeout=300, capture_output=True)
    cam = subprocess.Popen([fleet_bin, "--server", f"127.0.0.1:{plat.sip_port}", "--password", PASSWORD,
                            "--devices", "1", "--tcp", tcp, "--channels", "1", "--keepalive", "5", "--rate", "10",
                            "--duration", "100000", "--media", media],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        plat.wait_device_status(DEVICE, True)
        wait_until(lambda: plat.channel_status(CID) is not None, 60, "the camera's channel stored")
        assert plat.call("PUT", f"/devices/{DEVICE}/transport/udp").code == 200
        r = plat.play(CID)
        assert r.code == 200, r
        wait_until(lambda: stream_up(plat), 30, "the stream before the kill")
        kept = os.path.join(plat.o.root, "temporary", ".streams.dat")
        wait_until(lambda: CHANNEL.encode() in open(kept, "rb").read() if os.path.exists(kept) else False, 60,
                   "the stream in the device server's file")

        plat.o.proc.kill()  # SIGKILL: the stream's record stays behind in the device server's file
        plat.o.proc.wait()
        plat.o.close()
        plat.restart()
        plat.o.wait_port(plat.sip_port)
        # offline at the start until the camera's next keep-alive (every 5 s) is heard
        wait_until(lambda: plat.play(CID).code == 200, 60, "the channel playable after the restart")
        wait_until(lambda: stream_up(plat), 30, "the stream after the restart")
        r = plat.play(CID)
        assert r.code == 200, r
        assert codecs(r.json["address"]["http_flv"]) == ["aac", "h264"]
    finally:
        cam.terminate()
        cam.wait(timeout=30)
