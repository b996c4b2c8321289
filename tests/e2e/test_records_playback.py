"""Recorded spans end to end: ffmpeg pushes (2 s GOP, B-frames, 44.1 kHz AAC) to a PUSH channel
that a week-long plan records as fMP4 segments; the publisher stops for a minute and comes back.
The month, timeline and playlist routes are checked against the segment files on disk, the
playlist is copied to MP4 by ffmpeg and played by hls.js in headless Chromium, and the merged
download is followed on the event stream to its link, probed and read by byte ranges."""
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

from devices_support import Platform, stop_all, wait_until
from test_outputs import PageServer
from test_stream_server import STREAM_DIR, play_page

SEGMENT_S = 4


@pytest.fixture
def plat(ombrino):
    p = Platform(ombrino)
    try:
        p.write()
        p.store = os.path.join(ombrino.root, "recordings")
        p.write_storage(Path=p.store, Days=7, FragmentDurationS=SEGMENT_S, Format="mp4")
        p.restart()
        yield p
    finally:
        stop_all(p, [])


def segments(plat, device, channel):
    """The recorded files: (start ms, duration ms, day folder, name), in time order."""
    out = []
    for path in glob.glob(os.path.join(plat.store, device, channel, "*", "*.mp4")):
        name = os.path.basename(path)
        m = re.fullmatch(r"(\d{13})-(\d+)\.mp4", name)
        if m:
            out.append((int(m.group(1)), int(m.group(2)), os.path.basename(os.path.dirname(path)), name))
    return sorted(out)


class Events:
    """Reads one stream of GET /events in a thread of the test."""

    def __init__(self, url):
        self.events, self.status = [], None
        self.resp = None
        self.t = threading.Thread(target=self.run, args=(url,), daemon=True)
        self.t.start()

    def run(self, url):
        try:
            self.resp = urllib.request.urlopen(url, timeout=600)
        except urllib.error.HTTPError as e:
            self.status = e.code
            return
        self.status = self.resp.status
        ev_id = None
        try:
            for raw in self.resp:
                line = raw.decode("utf-8").rstrip("\n")
                if line.startswith("id:"):
                    ev_id = line[3:].strip()
                elif line.startswith("data:"):
                    data = json.loads(line[5:].strip())
                    self.events.append((ev_id, data))
                    if data.get("link") or data.get("err"):
                        break  # the merge's last event
        finally:
            # Closed by the reading thread: a close from another thread would wait on the
            # reader's lock for as long as the stream stays open.
            self.resp.close()

    def close(self):
        self.t.join(timeout=30)


def top_boxes(path):
    boxes = []
    with open(path, "rb") as f:
        while True:
            head = f.read(8)
            if len(head) < 8:
                return boxes
            size, kind = int.from_bytes(head[:4], "big"), head[4:].decode("latin-1")
            if size == 1:
                size = int.from_bytes(f.read(8), "big")
                f.seek(size - 16, 1)
            else:
                f.seek(size - 8, 1)
            boxes.append(kind)


def probe_packets(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=stream_index,dts_time",
                        "-show_entries", "format=duration", "-of", "json", path],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_recorded_span_lists_plays_and_downloads(plat):
    r = plat.add_device(name="recorded", protocol="PUSH", network="LAN")
    assert r.code == 200, r
    did = r.json["device"]["id"]
    cid = did + "_01"
    plan = plat.call("POST", "/records/plans", {"name": "全周", "enabled": True, "plans": "1" * 168})
    assert plan.code == 200, plan
    bound = plat.call("POST", f"/records/plans/{plan.json['id']}/channels", {"channel_ids": [cid]})
    assert bound.code == 200, bound

    def recording(n):
        """Waits for n segment files; the plan switches recording on at the stream's first report."""
        wait_until(lambda: len(segments(plat, did, cid)) >= n, 60, f"{n} segments by the plan")

    # Two stretches of recording with a minute without a publisher between them.
    pub = plat.push(r.json["rtmp_addr"])
    recording(4)
    pub.terminate()
    pub.wait(timeout=20)
    time.sleep(60)
    first = segments(plat, did, cid)
    pub = plat.push(r.json["rtmp_addr"])
    wait_until(lambda: plat.channel_status(cid) is True, 60, "the channel online again")
    recording(len(first) + 3)
    pub.terminate()
    pub.wait(timeout=20)
    time.sleep(2 * SEGMENT_S)  # the open segment is closed when the input ends
    files = segments(plat, did, cid)
    assert len(files) >= len(first) + 3, files

    start, end = files[0][0], files[-1][0] + files[-1][1]
    span = f"channel_id={cid}&start={start}&end={end}&source=CLOUD"

    # Month: the day folders, one character per day.
    months = sorted({f[2][:6] for f in files})
    m = plat.call("GET", f"/records/months?channel_id={cid}&source=cloud&dates={','.join(months)}")
    assert m.code == 200, m
    for month in months:
        days = {int(f[2][6:]) for f in files if f[2].startswith(month)}
        assert {i + 1 for i, c in enumerate(m.json[month]) if c == "1"} == days, (month, m.json)

    # Timeline: exactly the files, the minute without a publisher a gap in it.
    t = plat.call("GET", f"/records/timeline?channel_id={cid}&start={end}&end={start}&source=CLOUD")
    assert t.code == 200, t
    assert [(i["start"], i["duration"]) for i in t.json["items"]] == [(f[0], f[1]) for f in files], t
    gaps = [b[0] - (a[0] + a[1]) for a, b in zip(files, files[1:])]
    assert max(gaps) >= 40000, gaps
    # One gap only; elsewhere the segments follow on.
    assert sorted(gaps)[-2] < 1000, gaps

    # The playback playlist: open to its signed address, one entry per file, a discontinuity
    # at the gap.
    p = plat.call("GET", "/records?" + span)
    assert p.code == 200, p
    url = p.json["url"]
    assert url.startswith(f"http://127.0.0.1:{plat.app_port}/records/hls/index.m3u8?{span}&sign="), p
    with urllib.request.urlopen(url, timeout=30) as resp:
        assert resp.headers["Content-Type"] == "application/vnd.apple.mpegurl"
        assert resp.headers["Access-Control-Allow-Origin"] == "*"
        playlist = resp.read().decode()
    assert playlist.count("#EXTINF:") == len(files), playlist
    assert "#EXT-X-DISCONTINUITY" in playlist, playlist
    assert playlist.rstrip().endswith("#EXT-X-ENDLIST"), playlist
    for f in files:
        assert f"/{did}/{cid}/{f[2]}/{f[3]}" in playlist, (f, playlist)
    # Every fMP4 segment opens with its own init segment, so the playlist names no map.
    assert "#EXT-X-MAP" not in playlist, playlist
    for f in files:
        boxes = top_boxes(os.path.join(plat.store, did, cid, f[2], f[3]))
        assert boxes[:2] == ["ftyp", "moov"] and "moof" in boxes, (f, boxes[:6])

    # ffmpeg copies it into one MP4 of the recorded time, within one segment.
    out = os.path.join(plat.o.root, "copy.mp4")
    c = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", url, "-c", "copy", out],
                       capture_output=True, text=True, timeout=300)
    assert c.returncode == 0, c.stderr
    recorded = sum(f[1] for f in files) / 1000
    duration = float(probe_packets(out)["format"]["duration"])
    assert abs(duration - recorded) <= SEGMENT_S + 0.5, (duration, recorded)

    # hls.js in headless Chromium: the clock moves on and the picture is not blank.
    for name, _ in PageServer.FILES.values():
        if not os.path.exists(os.path.join(STREAM_DIR, name)):
            pytest.fail(f"{name} missing: run scripts/setup.sh (npm install in tests/e2e/stream)")
    result = play_page(PageServer, "outputs_player.html?kind=hls&advance=2&src=" + urllib.parse.quote(url, safe=""),
                       60000)
    assert result["ok"], result
    assert (result["width"], result["height"]) == (320, 240), result

    # The merged download: progress on the event stream, ending with the file's link.
    name = f"cloud_{cid}_{time.strftime('%Y%m%d%H%M%S', time.localtime(start // 1000))}_" \
           f"{time.strftime('%Y%m%d%H%M%S', time.localtime(end // 1000))}.mp4"
    # The stream needs a signed-in caller (the event source's token in the query), or the
    # address the answer hands out, which carries a token for that stream.
    stream = f"http://127.0.0.1:{plat.app_port}/events?stream={name}"
    events = Events(stream + "&token=" + urllib.parse.quote("Bearer " + plat.token))
    wait_until(lambda: events.status is not None, 30, "the event stream answers")
    assert events.status == 200, events.status
    d = plat.call("POST", "/channels/cloud/records/download?" + span)
    assert d.code == 200, d
    assert d.json["event_url"].startswith(stream + "&token="), d
    wait_until(lambda: events.events and (events.events[-1][1]["link"] or events.events[-1][1]["err"]), 300,
               "the merge's last event")
    events.close()
    last = events.events[-1][1]
    assert last["err"] == "" and last["current"] == last["total"] == len(files) + 1, events.events
    assert [e["current"] for _, e in events.events] == list(range(len(files))) + [len(files) + 1], events.events
    link = last["link"]
    prefix = f"http://127.0.0.1:{plat.app_port}/records/cloud/download/"
    assert link.startswith(prefix), link
    merged = os.path.join(plat.o.root, "temporary", "cloud_record_download", link[len(prefix):])

    boxes = top_boxes(merged)
    assert boxes.count("ftyp") == 1 and boxes.count("moov") == 1, boxes[:10]
    assert boxes.index("moov") < boxes.index("moof"), boxes[:10]
    probe = probe_packets(merged)
    last_dts = {}
    for pkt in probe["packets"]:
        dts = float(pkt["dts_time"])
        assert dts > last_dts.get(pkt["stream_index"], -1e9), (pkt, last_dts)
        last_dts[pkt["stream_index"]] = dts
    assert sorted(last_dts) == [0, 1], last_dts  # video and audio
    assert abs(float(probe["format"]["duration"]) - recorded) <= SEGMENT_S + 0.5, (probe["format"], recorded)

    # Served publicly with byte ranges.
    size = os.path.getsize(merged)
    whole = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", link],
                           capture_output=True, text=True, timeout=120)
    assert whole.stdout == f"200 {size}", whole.stdout + whole.stderr
    part = subprocess.run(["curl", "-sS", "-D", "-", "-r", "100-199", link], capture_output=True, timeout=60)
    head, _, body = part.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 206"), head
    assert f"Content-Range: bytes 100-199/{size}".encode() in head, head
    with open(merged, "rb") as f:
        f.seek(100)
        assert body == f.read(100)
