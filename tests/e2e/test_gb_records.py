"""Recordings and recording plans end to end with a sipp GB28181 camera (PS over RTP from an
ffmpeg-made file):
- the camera's RecordInfo answer becomes the LOCAL timeline; the month calendar comes back;
- a device playback plays as HTTP-FLV; speed 2 and 4, pause, seek and resume reach the camera as
  MANSRTSP INFO and the stream keeps playing without a decode error;
- a device download reports progress on the event stream and writes a file ffprobe reads;
- a channel bound to a plan covering now, with no viewer, is started by the plan tick and
  records segments under <root>/<device>/<channel>/<day>/; leaving the window stops recording;
  a restart inside the window records again."""
import calendar
import glob
import json
import os
import re
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import pytest

from conftest import free_port, free_ports
from devices_gb import RtpPsSender, SippCamera, catalog, gb_platform
from devices_support import probe_codecs, wait_until
from ps_camera import media

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.path.join(HERE, "gb_records")
DEVICE = "34020000001320000001"
CAM = "34020000001310000001"
CH = f"{DEVICE}_{CAM}"


def rtp_range():
    base = free_ports(40)
    return base, base + 39


def local_ms(t):
    """Unix milliseconds of a local struct_time-like tuple (y, m, d, H, M, S)."""
    return int(time.mktime((*t, 0, 0, -1)) * 1000)


def records_xml(items):
    """items: [(start text, end text)] as the camera stores them (local time)."""
    body = "".join(f"<Item>\n<DeviceID>{CAM}</DeviceID>\n<Name>Camera</Name>\n<FilePath>rec{i}</FilePath>\n"
                   f"<Address>gate</Address>\n<StartTime>{s}</StartTime>\n<EndTime>{e}</EndTime>\n"
                   f"<Secrecy>0</Secrecy>\n<Type>time</Type>\n</Item>\n" for i, (s, e) in enumerate(items))
    return f"<SumNum>{len(items)}</SumNum>\n<RecordList Num=\"{len(items)}\">\n{body}</RecordList>"


class RecordCamera(SippCamera):
    """Registers from 127.0.0.1:port, keeps alive, answers the catalog (one camera), RecordInfo
    with the given items, INVITEs and the MANSRTSP INFO of playbacks."""

    def __init__(self, folder, sip_port, password, items, port=0):
        self.port = port or free_port()
        self.home = os.path.join(folder, f"cam_{self.port}_{time.monotonic_ns()}")
        os.makedirs(self.home)
        marks = {"@DEVICE@": DEVICE, "@PASSWORD@": password, "@CATALOG@": catalog([(CAM, "Door", DEVICE, 0)]),
                 "@CHANNEL@": CAM, "@RECORDS@": records_xml(items)}
        self.run(sip_port, marks, (os.path.join(SCENARIOS, "camera.xml"), os.path.join(SCENARIOS, "answers.xml")),
                 CAM, timeout="3600s", errors=False)

    def received(self, method):
        """The texts of every request of that method the camera received, in order."""
        out = []
        for block in re.split(r"-{20,}[^\n]*\n", self.text()):
            if "message received" not in block:
                continue
            msg = block.split("\n\n", 1)[-1].lstrip()
            if msg.startswith(method + " "):
                out.append(msg)
        return out

    def offers(self):
        """[(session name, (host, port, transport, ssrc))] of the INVITEs received."""
        out = []
        for msg in self.received("INVITE"):
            m = re.search(r"m=video (\d+) ([A-Z/]+)", msg)
            c = re.search(r"c=IN IP4 ([0-9.]+)", msg)
            y = re.search(r"y=(\d+)", msg)
            s = re.search(r"s=(\w+)", msg)
            if m and c:
                out.append((s.group(1) if s else "", (c.group(1), int(m.group(1)), m.group(2),
                                                      int(y.group(1)) if y else 0x0BADCAFE)))
        return out

    def infos(self):
        return "\n".join(self.received("INFO"))


class MediaFollower:
    """Answers every new INVITE the camera gets with the camera's recording over RTP."""

    def __init__(self, folder, cam, seconds=240):
        self.folder, self.cam, self.seconds = folder, cam, seconds
        self.senders, self.seen = [], set()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        media(folder, seconds)  # made before any INVITE: a receiver waits only so long

    def start(self):
        self.thread.start()
        return self

    def _run(self):
        while not self.done.is_set():
            for _, offer in self.cam.offers():
                if offer not in self.seen:
                    self.seen.add(offer)
                    self.senders.append(RtpPsSender(self.folder, offer, seconds=self.seconds).start())
            time.sleep(0.2)

    def close(self):
        self.done.set()
        self.thread.join(timeout=10)
        for s in self.senders:
            s.close()


@pytest.fixture
def world(ombrino, tmp_path):
    with gb_platform(ombrino, "12345678", rtp_range()[0]) as w:
        yield w


def camera(plat, procs, folder, items, port=0):
    cam = RecordCamera(folder, plat.sip_port, "12345678", items, port=port)
    procs.append(cam)
    wait_until(lambda: plat.device_status(DEVICE) is True, 60, "the registered camera stored online")
    wait_until(lambda: plat.channel_status(CH) is not None, 60, "the camera's channel")
    return cam


def flv_plays_cleanly(url, seconds=6):
    """Decodes seconds of the stream's video: no decoder complaint, and frames at the source's rate."""
    r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "10000000", "-read_intervals", f"%+{seconds}",
                        "-select_streams", "v:0", "-show_entries", "frame=pts", "-of", "csv", url],
                       capture_output=True, timeout=60)
    frames = r.stdout.decode().count("frame,")
    ok = r.returncode == 0 and not r.stderr.strip() and frames >= seconds * 25 * 0.7
    return ok, f"{frames} frames; " + r.stderr.decode("utf-8", "replace")[-2000:]


class Events(threading.Thread):
    """Follows one event stream and keeps its data lines."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url, self.data, self.failure = url, [], None

    def run(self):
        try:
            with urllib.request.urlopen(self.url, timeout=120) as r:
                for line in r:
                    line = line.decode("utf-8", "replace").strip()
                    if line.startswith("data:"):
                        self.data.append(json.loads(line[5:]))
        except Exception as e:  # the stream ends with the test
            self.failure = repr(e)


def test_device_records_timeline_playback_control_and_download(world, tmp_path):
    plat, procs = world
    day = time.localtime(time.time() - 86400)[:3]  # yesterday, local
    ymd = "%04d-%02d-%02d" % day
    items = [(f"{ymd}T08:00:00", f"{ymd}T08:30:00"), (f"{ymd}T09:00:00", f"{ymd}T09:10:00")]
    cam = camera(plat, procs, str(tmp_path), items)
    follower = MediaFollower(str(tmp_path), cam)
    procs.append(follower)
    follower.start()

    # The camera's RecordInfo answer is the timeline, in the order given.
    start, end = local_ms((*day, 0, 0, 0)), local_ms((*day, 23, 59, 59))
    r = plat.call("GET", f"/records/timeline?channel_id={CH}&source=LOCAL&start={end}&end={start}")
    assert r.code == 200, r
    assert r.json["items"] == [{"duration": 30 * 60000, "start": local_ms((*day, 8, 0, 0))},
                               {"duration": 10 * 60000, "start": local_ms((*day, 9, 0, 0))}], r.json
    query = cam.received("MESSAGE")
    assert any("<CmdType>RecordInfo</CmdType>" in m and f"{ymd}T00:00:00" in m for m in query), query[-3:]
    # The month calendar is the camera's answer to a query over each whole month: only the
    # day of its records is marked; the month before holds none. Asked again at once, the
    # answer comes without a new query.
    month = "%04d%02d" % day[:2]
    py, pm = (day[0], day[1] - 1) if day[1] > 1 else (day[0] - 1, 12)
    before = "%04d%02d" % (py, pm)
    days = calendar.monthrange(day[0], day[1])[1]
    want = {month: "".join("1" if d == day[2] else "0" for d in range(1, days + 1)),
            before: "0" * calendar.monthrange(py, pm)[1]}
    asked = len(cam.received("MESSAGE"))
    r = plat.call("GET", f"/records/months?channel_id={CH}&source=LOCAL&dates={month},{before}")
    assert r.code == 200, r
    assert r.json == want, r.json
    queries = [m for m in cam.received("MESSAGE")[asked:] if "<CmdType>RecordInfo</CmdType>" in m]
    first = "%04d-%02d-01T00:00:00" % day[:2]
    last = "%04d-%02d-%02dT23:59:59" % (day[0], day[1], days)
    assert len(queries) == 2 and first in queries[0] and last in queries[0], queries
    asked = len(cam.received("MESSAGE"))
    r = plat.call("GET", f"/records/months?channel_id={CH}&source=LOCAL&dates={month}")
    assert r.code == 200 and r.json == {month: want[month]}, r
    assert not [m for m in cam.received("MESSAGE")[asked:] if "<CmdType>RecordInfo</CmdType>" in m]

    # Playback of the first span as HTTP-FLV under the stream id the caller named.
    pb_from, pb_to = local_ms((*day, 8, 0, 0)), local_ms((*day, 8, 30, 0))
    r = plat.call("GET", f"/records?channel_id={CH}&source=LOCAL&start={pb_from}&end={pb_to}&ssrc=pb-77")
    assert r.code == 200, r
    url = r.json["url"]
    assert "/live/pb77.flv?token=" in url, url
    playback = wait_until(lambda: [o for s, o in cam.offers() if s == "Playback"], 30, "the playback INVITE")
    assert playback
    wait_until(lambda: probe_codecs(url) == ["aac", "h264"], 90, "the playback over HTTP-FLV")

    steps = [({"cmd": "play", "scale": 2}, "Scale: 2.00"), ({"cmd": "play", "scale": 4}, "Scale: 4.00"),
             ({"cmd": "pause", "scale": 1}, "PauseTime: now"), ({"cmd": "seek", "scale": 1, "position": 30},
                                                                "Range: npt=30-"),
             ({"cmd": "resume", "scale": 1}, "Range: npt=now-")]
    for body, line in steps:
        r = plat.call("PUT", f"/channels/{CH}/playback", dict(body, ssrc="pb-77"))
        assert r.code == 200, (body, r)
        assert r.json["channel_id"] == CH and r.json["cmd"] == body["cmd"], r.json
        wait_until(lambda: line in cam.infos(), 20, f"{line!r} at the camera")
    assert "APPLICATION/MANSRTSP" in cam.infos().upper(), cam.infos()[-1500:]
    ok, err = flv_plays_cleanly(url)
    assert ok, err

    # A download of eight seconds of the second span: progress on the event stream, then a file.
    dl_from, dl_to = local_ms((*day, 9, 0, 0)), local_ms((*day, 9, 0, 8))
    r = plat.call("POST", f"/channels/records/download?channel_id={CH}&start={dl_from}&end={dl_to}&ssrc=dl-1")
    assert r.code == 200, r
    name = f"{CAM}_{day[0]:04d}{day[1]:02d}{day[2]:02d}090000_{day[0]:04d}{day[1]:02d}{day[2]:02d}090008.mp4"
    # The address carries a token for its stream: it is opened as given, after the answer.
    assert f"/events?stream={name}&token=" in r.json["event_url"], r.json
    events = Events(r.json["event_url"])
    events.start()
    again = plat.call("POST", f"/channels/records/download?channel_id={CH}&start={dl_from}&end={dl_to}&ssrc=dl-1")
    assert again.code == 400 and again.json["msg"] == "任务已存在", again
    wait_until(lambda: [o for s, o in cam.offers() if s == "Download"], 30, "the download INVITE")
    path = os.path.join(plat.o.root, "temporary", "gbrecords", name)
    wait_until(lambda: events.data or events.failure, 30, "the event stream")
    assert not events.failure, events.failure
    done = wait_until(lambda: [e for e in events.data if e["total"] == 8 and e["current"] == 8], 90,
                      "the last progress event")
    assert done[0]["err"] == "", done
    assert all(e["total"] == 8 and 0 <= e["current"] <= 8 for e in events.data), events.data
    stop = plat.call("POST", f"/channels/records/download/stop?channel_id={CH}&start={dl_from}&end={dl_to}")
    assert stop.code == 200 and stop.json["download_url"].endswith("/gbrecords/" + name), stop
    got = os.path.join(str(tmp_path), "download.bin")
    fetch = urllib.request.Request(f"http://127.0.0.1:{plat.app_port}/gbrecords/{name}",
                                   headers={"Authorization": "Bearer " + plat.token})
    with urllib.request.urlopen(fetch, timeout=30) as resp, open(got, "wb") as f:
        f.write(resp.read())
    assert os.path.getsize(got) == os.path.getsize(path) > 0, (got, path)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of",
                            "json", got], capture_output=True, timeout=60)
    assert probe.returncode == 0, probe.stderr.decode()
    info = json.loads(probe.stdout)
    assert "h264" in [s["codec_name"] for s in info["streams"]], info
    assert 4 <= float(info["format"]["duration"]) <= 12, info


def segments(root):
    """Recorded files under <root>/r/<device>/<channel>/<day>/ with their sizes."""
    out = {}
    for path in glob.glob(os.path.join(root, "r", DEVICE, CAM, "*", "*")):
        day = os.path.basename(os.path.dirname(path))
        if re.fullmatch(r"\d{8}", day) and os.path.isfile(path):
            out[path] = os.path.getsize(path)
    return out


def settled(root, quiet):
    """True once the files have not changed for `quiet` seconds."""
    last, since = segments(root), time.monotonic()
    while time.monotonic() - since < quiet:
        time.sleep(2)
        now = segments(root)
        if now != last:
            return False
    return True


def test_plan_tick_starts_a_bound_channel_records_stops_and_resumes_after_restart(world, tmp_path):
    plat, procs = world
    cam = camera(plat, procs, str(tmp_path), [])
    follower = MediaFollower(str(tmp_path), cam, seconds=400)
    procs.append(follower)
    follower.start()
    root = plat.o.root

    r = plat.call("POST", "/records/plans", {"name": "全天", "plans": "1" * 168, "enabled": True, "days": 7})
    assert r.code == 200, r
    plan = r.json["id"]
    assert plat.call("POST", f"/records/plans/{plan}/channels", {"channel_ids": [CH]}).code == 200

    # Nobody plays the channel: the tick starts its live stream, and the report switches recording on.
    wait_until(lambda: [o for s, o in cam.offers() if s == "Play"], 30, "the tick's INVITE")
    plat.wait_remark(DEVICE, "录像计划拉起直播流", timeout=30)
    try:
        first = wait_until(lambda: segments(root), 150, "recorded segments")
    except AssertionError as e:
        files = [p for p in glob.glob(os.path.join(root, "**"), recursive=True)
                 if os.path.isfile(p) and "/logs/" not in p and "/configs/" not in p][:40]
        logs = [line[:300] for line in plat.shown_text().splitlines()
                if ("录像" in line or "record" in line.lower()) and "bininfo" not in line][-15:]
        raise AssertionError(f"{e}; files: {files}; logs: {logs}") from None
    day = os.path.basename(os.path.dirname(next(iter(first))))
    assert day == time.strftime("%Y%m%d"), first
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "json",
                            next(iter(first))], capture_output=True, timeout=60)
    assert probe.returncode == 0 and "h264" in probe.stdout.decode(), probe.stderr.decode()

    # The window ends (the plan repainted empty): recording stops.
    r = plat.call("POST", "/records/plans", {"id": plan, "name": "全天", "plans": "0" * 168, "enabled": True, "days": 7})
    assert r.code == 200, r
    wait_until(lambda: settled(root, 40), 150, "recording stopped")
    before = segments(root)

    # Inside the window again, across a restart: the tick starts the stream and it records.
    r = plat.call("POST", "/records/plans", {"id": plan, "name": "全天", "plans": "1" * 168, "enabled": True, "days": 7})
    assert r.code == 200, r
    plat.o.stop()
    plat.restart()
    cam.stop()
    cam2 = camera(plat, procs, str(tmp_path), [], port=cam.port)
    follower.cam = cam2
    wait_until(lambda: [o for s, o in cam2.offers() if s == "Play"], 60, "the tick's INVITE after the restart")
    wait_until(lambda: set(segments(root)) - set(before), 150, "segments recorded after the restart")

    # Deleting the device takes its channel out of the plan.
    assert plat.rows("SELECT count(*) FROM record_with_channels WHERE channel_id = ?", CH) == [(1,)]
    r = plat.delete_device(DEVICE)
    assert r.code == 200 and r.json["success"] == 1, r
    assert plat.rows("SELECT count(*) FROM record_with_channels WHERE channel_id = ?", CH) == [(0,)]
    assert plat.call("GET", f"/records/plans/{plan}/channels").json["total"] == 0
