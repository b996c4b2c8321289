"""The stream server's live streams through the service routes, and channel snapshots: two
pulled cameras playing are listed under GET /services/:id/streams with their statistics and a
viewer; the viewer is among the stream's subscriptions; a pulled, a pushed and a GB28181
channel's snapshot is a key frame that ffmpeg decodes to a JPEG, a channel without a stream has
none; an ONVIF channel's snapshot is the camera's own picture, fetched with the camera's
credentials."""
import base64
import json
import os
import subprocess
import urllib.parse

from devices_gb import GbCamera, gb_platform, play_until_flowing
from devices_support import SUPPORT, Platform, Proc, probe_codecs, rtsp_camera, stop_all, wait_until
from test_devices_gb28181 import CAM1, DEVICE, FIRST, rtp_range

VAZ_ID = "local"  # the stream server of the test configuration
PASSWORD = "Onvif-pw:7@z"


def quoted(s):
    return urllib.parse.quote(s, safe="")


def listed(plat):
    r = plat.call("GET", f"/services/{VAZ_ID}/streams?page=1&size=50")
    assert r.code == 200, r
    return r.json


def decodes_to_jpeg(tmp_path, data, name):
    """ffmpeg reads the bytes (a key frame) and writes one JPEG picture."""
    src, out = tmp_path / f"{name}.bin", tmp_path / f"{name}.jpg"
    src.write_bytes(data)
    for fmt in ([], ["-f", "h264"], ["-f", "hevc"]):
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *fmt, "-i", str(src), "-frames:v", "1", str(out)],
                           capture_output=True, timeout=60)
        if r.returncode == 0 and out.exists() and out.stat().st_size > 0:
            return out.read_bytes()[:2] == b"\xff\xd8"
    return False


def test_streams_and_subscribers_of_a_stream_server(ombrino, tmp_path):
    plat = Platform(ombrino)
    procs = []
    try:
        plat.start()
        cam, port = rtsp_camera(["/a=h264+aac", "/b=h264+aac"])
        procs.append(cam)
        channels = []
        for mount in ("a", "b"):
            did = plat.add_pull(f"rtsp://127.0.0.1:{port}/{mount}", name=f"cam {mount}")
            channels.append(did + "_01")
        addrs = {}
        for ch in channels:
            wait_until(lambda: plat.play(ch, active_second=300).code == 200, 60, f"{ch} plays")
            addrs[ch] = plat.play(ch, active_second=300).json["address"]
            wait_until(lambda: probe_codecs(addrs[ch]["http_flv"]) == ["aac", "h264"], 90, f"{ch} live")

        # A viewer of the first channel for the rest of the test.
        viewer = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "10000000", "-i",
                                   addrs[channels[0]]["http_flv"], "-c", "copy", "-f", "null", "-"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(Stopper(viewer))

        def joined():
            got = listed(plat)
            items = {i["channel_id"]: i for i in got["items"] or []}
            first = items.get(channels[0])
            return (got["total"] >= 2 and set(channels) <= set(items) and first["online_play_count"] >= 1
                    and first["video"]["codec"] == "H264" and got)
        got = wait_until(joined, 90, "both streams listed, the first with its viewer")
        items = {i["channel_id"]: i for i in got["items"]}
        for ch in channels:
            it = items[ch]
            assert it["stream_type"] == "LIVE" and it["bid"] == ch, it
            assert it["audio"]["sample_rate"] == 8000 and it["video"]["width"] == 320, it
            assert it["pull_url"].startswith("rtsp://127.0.0.1:"), it
            assert it["lefttime_ms"] >= 0 and it["created_at"][4] == "-", it
        assert list(got["items"][0])[:3] == ["device_id", "channel_id", "bid"], got["items"][0]

        stream = items[channels[0]]["stream_name"]
        subs = wait_until(lambda: (r := plat.call("GET", f"/services/{VAZ_ID}/streams/{quoted(stream)}/subscriptions"))
                          .code == 200 and r.json["items"] and r.json, 60, "the viewer among the subscriptions")
        assert any("FLV" in s["protocol"].upper() for s in subs["items"]), subs
        assert all(len(s["created_at"]) <= 19 for s in subs["items"]), subs
        unknown = plat.call("GET", "/services/nobody/streams")
        assert unknown.code == 400 and unknown.json["msg"] == "没有可用流媒体", unknown

        # Every input that carries H.264 keeps its key frames for snapshots: a pulled channel
        # and a pushed one give a key frame that decodes (GET looks at most 8 s back, POST three
        # days), a channel without a stream has none.
        pusher = plat.add_device(name="pusher", protocol="PUSH", network="LAN")
        assert pusher.code == 200, pusher
        pushed = pusher.json["device"]["id"] + "_01"
        r = plat.call("GET", f"/channels/{quoted(pushed)}/snapshot")
        assert r.code == 200 and r.json["img"] is None and r.json["type"] == "image/jpeg", r
        plat.push(pusher.json["rtmp_addr"])  # 2 s GOP, B-frames
        for ch in (channels[1], pushed):
            for method, body in (("GET", None), ("POST", {})):
                r = wait_until(lambda: (x := plat.call(method, f"/channels/{quoted(ch)}/snapshot", body)).code == 200
                               and x.json["img"] and x, 60, f"{method} snapshot of {ch}")
                assert r.json["type"] == "keyframe", r
                assert decodes_to_jpeg(tmp_path, base64.b64decode(r.json["img"]), f"{ch}-{method}"), (ch, method)
    finally:
        stop_all(plat, procs)


class Stopper:
    def __init__(self, p):
        self.p = p

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def test_gb28181_channel_snapshot_is_a_key_frame_that_decodes(ombrino, tmp_path):
    with gb_platform(ombrino, "12345678", rtp_range()[0]) as (plat, procs):
        cam = GbCamera(str(tmp_path), plat.sip_port, DEVICE, "12345678", FIRST)
        procs.append(cam)
        ch = f"{DEVICE}_{CAM1}"
        wait_until(lambda: any(c["id"] == ch and c["status"] for c in plat.channels(device_id=DEVICE)["items"]), 90,
                   "the camera's channel online")
        play_until_flowing(plat, cam, ch, str(tmp_path), procs, active_second=300)

        got = wait_until(lambda: (g := listed(plat))["total"] >= 1 and g, 60, "the GB28181 stream listed")
        item = next(i for i in got["items"] if i["channel_id"] == ch)
        assert item["bid"] == CAM1 and item["device_id"] == DEVICE and item["push_addr"].count(":") == 1, item

        # A key frame of the last three days (POST's default), and one at most 8 s from now (GET).
        for method, body in (("POST", {}), ("GET", None)):
            r = wait_until(lambda: (x := plat.call(method, f"/channels/{quoted(ch)}/snapshot", body)).code == 200
                           and x.json["img"] and x, 60, f"{method} snapshot")
            assert r.json["type"] == "keyframe", r
            assert decodes_to_jpeg(tmp_path, base64.b64decode(r.json["img"]), method.lower()), method


def test_onvif_channel_snapshot_is_the_cameras_picture(ombrino, tmp_path):
    plat = Platform(ombrino)
    procs = []
    log = tmp_path / "onvif.log"
    try:
        plat.start()
        onvif = Proc(["/usr/bin/python3", os.path.join(SUPPORT, "onvif_camera.py"), "--user", "admin", "--password",
                      PASSWORD, "--profiles", "1", "--log", str(log)])
        procs.append(onvif)
        onvif_port = int(onvif.line("ready ").split()[0])
        r = plat.add_device(name="gate", protocol="ONVIF", network="LAN", ip="127.0.0.1", port=onvif_port,
                            username="admin", password=PASSWORD, media_transport="TCP")
        assert r.code == 200, r
        did = r.json["device"]["id"]
        ch = f"{did}_profile_1"
        wait_until(lambda: plat.channels(device_id=did)["total"] == 1, 60, "the profile's channel")

        # The create route has the camera refresh its picture; the read route answers the file.
        made = plat.call("POST", f"/channels/{quoted(ch)}/snapshot", {})
        assert made.code in (200, 400), made

        def picture():
            g = plat.call("GET", f"/channels/{quoted(ch)}/snapshot")
            return g.code == 200 and g.json["img"] and base64.b64decode(g.json["img"])
        img = wait_until(picture, 30, "the camera's picture")
        assert img.startswith(b"\xff\xd8") and b"stand-in-jpeg/snapshot/profile_1.jpg" in img, img[:80]
        fetched = [e for e in map(json.loads, log.read_text().splitlines()) if e.get("action") == "snapshot"]
        assert fetched and all(f["authorization"].startswith("Basic ") for f in fetched), fetched

        # The alarm route for an ONVIF channel answers only the address of the stored picture.
        r = plat.call("POST", "/devices/snapshot", {"device_id": did, "bid": "profile_1"})
        assert r.code == 200 and r.json == {"url": f"http://127.0.0.1:10000/snapshot/{ch}.jpeg"}, r
        assert PASSWORD not in plat.shown_text()
    finally:
        stop_all(plat, procs)
