"""Two stream servers under one application on PostgreSQL: the first ombrino lists its own stream
server and the stream server of a second ombrino (own folder, own ports, the same database, so
the second one's application answers its stream server's reports with the same plans). Pulled
plays and push addresses follow the rotation over the list; channels pushed to both servers are
recorded by one plan and listed and played back through the first one's record routes; with the
second one stopped, the rotation keeps choosing it (the selection does not look at a server's
health), so new plays that land on it fail and the others run on the first."""
import os
import shutil
import tempfile
import urllib.parse

import pytest

from conftest import Ombrino
from devices_support import Platform, probe_codecs, relay_running, rtsp_camera, stop_all, wait_until
from pg_cluster import PgCluster
from test_api_road import wait_listed_online
from test_records_playback import SEGMENT_S, segments


ASKS = 4


class FirstPlatform(Platform):
    """The first ombrino: its own stream server, then the second one's, in config.toml."""
    second = None

    def config_text(self, conf):
        s = self.second
        return super().config_text(conf) + (
            f"[[VAZ]]\nServerID = 'second'\nServerName = 'second'\nLanIP = '127.0.0.1'\nWanIP = '127.0.0.1'\n"
            f"HTTPPort = {s.http_port}\nRTMPAddr = '{s.rtmp_port}'\nRTSPAddr = '{s.rtsp_port}'\n")


def start_recording(p, dsn):
    p.write(conf={"Dsn": dsn})
    p.store = os.path.join(p.o.root, "recordings")
    p.write_storage(Path=p.store, Days=7, FragmentDurationS=SEGMENT_S, Format="mp4")
    p.restart()


@pytest.fixture
def servers(ombrino):
    pg = PgCluster().start()
    other = Ombrino(tempfile.mkdtemp(prefix="ombrino-e2e-"))
    second = Platform(other)
    first = FirstPlatform(ombrino)
    first.second = second
    try:
        # The first migrates the schema; the second finds it made.
        start_recording(first, pg.dsn())
        start_recording(second, pg.dsn())
        yield first, second
    finally:
        try:
            stop_all(second, [])
            stop_all(first, [])
        finally:
            other.close()
            if not os.environ.get("OMBRINO_E2E_KEEP"):
                shutil.rmtree(other.root, ignore_errors=True)
            pg.stop()


def server_of(plats, url):
    """The platform whose stream server a play or push address names."""
    port = urllib.parse.urlsplit(url).port
    return next(p for p in plats if port in (p.http_port, p.rtmp_port, p.rtsp_port))


def stream(pull_device):
    """The stream name of a pull device's channel: the device id and the channel id."""
    return f"{pull_device}_{pull_device}_01"


def test_two_stream_servers(servers):
    first, second = servers
    both = (first, second)
    cam, cam_port = rtsp_camera(["/open=h264+aac"])
    try:
        devices = [first.add_pull(f"rtsp://127.0.0.1:{cam_port}/open", name=f"pull{i}") for i in range(6)]
        for did in devices:
            wait_listed_online(first, did, did + "_01")
        pulls, fresh = devices[:2], devices[2:]

        # Two plays in a row: one relay on each server, each answer on the server it started on.
        started = []
        for did in pulls:
            r = first.play(did + "_01", active_second=120)
            assert r.code == 200, r
            started.append(server_of(both, r.json["address"]["http_flv"]))
            wait_until(lambda: probe_codecs(r.json["address"]["http_flv"]) == ["aac", "h264"], 60,
                       f"{did} played")
        assert set(started) == set(both), [p.http_port for p in started]
        for did, p in zip(pulls, started):
            other = second if p is first else first
            assert relay_running(p, stream(did)) and not relay_running(other, stream(did)), did

        # Push addresses alternate too; a stream pushed to either server is recorded there by
        # the one plan. The second application reads plans only when it starts.
        plan = first.call("POST", "/records/plans", {"name": "全周", "enabled": True, "plans": "1" * 168})
        assert plan.code == 200, plan
        pushed = []
        for i in range(2):
            r = first.add_device(name=f"push{i}", protocol="PUSH", network="LAN")
            assert r.code == 200, r
            pushed.append((r.json["device"]["id"], server_of(both, r.json["rtmp_addr"]), r.json["rtmp_addr"]))
        assert {p for _, p, _ in pushed} == set(both), pushed
        bound = first.call("POST", f"/records/plans/{plan.json['id']}/channels",
                           {"channel_ids": [did + "_01" for did, _, _ in pushed]})
        assert bound.code == 200, bound
        second.o.stop()
        second.restart()
        for _, p, url in pushed:
            first.push(url)
        for did, p, _ in pushed:
            wait_until(lambda: len(segments(p, did, did + "_01")) >= 2, 90, f"{did} recorded on {p.http_port}")
            other = second if p is first else first
            assert segments(other, did, did + "_01") == [], did

        # The record routes ask the next server each time (the plan's tick plays too): within a
        # few asks each channel's segments are listed as its server holds them, and its
        # playlist plays.
        for did, p, _ in pushed:
            cid = did + "_01"
            files = segments(p, did, cid)
            start, end = files[0][0], files[-1][0] + files[-1][1]
            span = f"channel_id={cid}&start={start}&end={end}&source=CLOUD"
            listed = [(f[0], f[1]) for f in files]
            seen = []
            for _ in range(ASKS):
                t = first.call("GET", f"/records/timeline?{span}")
                assert t.code == 200, t
                # A segment closed since the files were read may start right at the span's end.
                seen.append([(i["start"], i["duration"]) for i in t.json["items"] or []][:len(listed)])
                if seen[-1] == listed:
                    break
            assert listed in seen, (files, seen)
            # The playlist is made by the server the playback route asks and kept for the link.
            got = []
            for _ in range(ASKS):
                url = first.call("GET", "/records?" + span).json["url"]
                assert url.startswith(f"http://127.0.0.1:{first.app_port}/records/hls/index.m3u8?"), url
                got.append(probe_codecs(url))
                if got[-1] == ["aac", "h264"]:
                    break
            assert ["aac", "h264"] in got, (cid, got)

        # The second stopped: the rotation still lands on it every other time, so new plays
        # there fail and the others start on the first.
        stop_all(second, [])
        answers = []
        for did in fresh:
            r = first.play(did + "_01", active_second=120)
            answers.append(r)
            if r.code == 200:
                assert server_of(both, r.json["address"]["http_flv"]) is first, r
                wait_until(lambda: relay_running(first, stream(did)), 30, f"{did} relayed on the first")
        codes = [r.code for r in answers]
        assert 200 in codes and any(c != 200 for c in codes), answers
    finally:
        cam.stop()
