"""Stream authentication seen from a viewer on another LAN address.

The server runs in one network namespace and the viewer in another, joined by a veth pair; an
ffmpeg publisher beside the server pushes RTMP with its vaz_secret. From the viewer's address
every player protocol gets no media without the stream's vaz_secret and plays with it: HTTP-FLV,
HTTP-TS, HTTP-fMP4, WebSocket-FLV, WebSocket-fMP4, HLS (playlist and segments), DASH (manifest
and segments), RTMP and RTSP. No secret reaches the stream server's log.
"""
import hashlib
import json
import re
import subprocess

import pytest

from conftest import PAIR_ADDRS, free_port, toml_text
from test_stream_server import PUBLISH_ARGS, SHIPPED_VAZ_TOML, q, set_keys, stop_cleanly, wait_until

KEY = "lan-stream-key"
SECRET = hashlib.md5((KEY + "cam1").encode()).hexdigest()

# Reads a WebSocket player address for a few seconds; prints the bytes received and whether
# the media's own marks came (FLV tags after the header, or fMP4 fragments).
WS_READ = r"""
import asyncio, sys, websockets
async def main(url):
    got = b""
    try:
        async with websockets.connect(url, open_timeout=5, max_size=None) as ws:
            while len(got) < 400000:
                m = await asyncio.wait_for(ws.recv(), 4)
                got += m if isinstance(m, bytes) else m.encode()
    except Exception:
        pass
    media = (b"moof" in got and b"mdat" in got) if url.split("?")[0].endswith(".mp4") else len(got) > 13 + 11
    print(len(got), int(media))
asyncio.run(main(sys.argv[1]))
"""


class Ns:
    """Commands inside one network namespace."""

    def __init__(self, name):
        self.name = name

    def cmd(self, *args):
        return ["ip", "netns", "exec", self.name, *args]

    def run(self, *args, timeout=60):
        return subprocess.run(self.cmd(*args), capture_output=True, timeout=timeout)

    def reaches(self, host, port):
        probe = f"import socket; socket.create_connection(({host!r}, {port}), 0.5)"
        return self.run("/usr/bin/python3", "-c", probe, timeout=20).returncode == 0


class LanStreams:
    def __init__(self, ombrino, srv, viewer):
        self.o, self.srv, self.peer, h = ombrino, Ns(srv), Ns(viewer), PAIR_ADDRS[0]
        self.host = h
        self.app_port, self.rtmp, self.rtsp, self.http = free_port(), free_port(), free_port(), free_port()
        text = toml_text(self.app_port, vaz_http_port=self.http)
        ombrino.write_config(text.replace("LanIP = '127.0.0.1'", f"LanIP = '{h}'").replace("WanIP = '127.0.0.1'",
                                                                                             f"WanIP = '{h}'"))
        on = "true"
        changes = {
            "": {"LanIP": q(h), "WanIP": q(h), "ServerId": q("e2e")},
            "RtmpConfig": {"Addr": q(f":{self.rtmp}")},
            "DefaultHttpConfig": {"HttpListenAddr": q(f":{self.http}"), "HttpsListenAddr": q("")},
            "RtspConfig": {"Enable": on, "Addr": q(f":{self.rtsp}")},
            "HlsConfig": {"FragmentDurationMs": "1000"},
            "DashConfig.CommonHttpServerConfig": {"Enable": on},
            "DashConfig.Config": {"FragmentDuration": "1"},
            "LogConfig": {"Filename": q("vazlogs/vaz.log"), "IsRotateDaily": "false"},
            "SimpleAuthConfig": {"Key": q(KEY), "PubRtmpEnable": on, "SubRtmpEnable": on, "SubHttpflvEnable": on,
                                 "SubHttptsEnable": on, "SubRtspEnable": on, "HlsM3u8Enable": on},
        }
        with open(SHIPPED_VAZ_TOML, encoding="utf-8") as f:
            vaz = set_keys(f.read(), changes)
        with open(f"{ombrino.configs}/vaz.toml", "w", encoding="utf-8") as f:
            f.write(vaz)
        self.pub = None

    def start(self):
        self.o.start(netns=self.srv.name)
        for port in (self.app_port, self.rtmp, self.rtsp, self.http):
            wait_until(lambda: self.o.proc.poll() is None and self.srv.reaches("127.0.0.1", port), 90, f"port {port}")
        assert self.o.proc.poll() is None, self.o.stderr()[-3000:]
        self.pub = subprocess.Popen(self.srv.cmd("ffmpeg", "-nostdin", "-v", "error", *PUBLISH_ARGS, "-g", "25",
                                                 f"rtmp://127.0.0.1:{self.rtmp}/live/cam1?vaz_secret={SECRET}"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def url(self, kind, secret):
        h, query = self.host, f"?vaz_secret={SECRET}" if secret else ""
        return {
            "http-flv": f"http://{h}:{self.http}/live/cam1.flv",
            "http-ts": f"http://{h}:{self.http}/live/cam1.ts",
            "http-fmp4": f"http://{h}:{self.http}/live/cam1.mp4",
            "ws-flv": f"ws://{h}:{self.http}/live/cam1.flv",
            "ws-fmp4": f"ws://{h}:{self.http}/live/cam1.mp4",
            "hls": f"http://{h}:{self.http}/hls/ts/cam1/ts-playlist.m3u8",
            "dash": f"http://{h}:{self.http}/dash/live/cam1.mpd",
            "rtmp": f"rtmp://{h}:{self.rtmp}/live/cam1",
            "rtsp": f"rtsp://{h}:{self.rtsp}/live/cam1",
        }[kind] + query

    def probe(self, url):
        """The codecs ffprobe finds from the peer's address (None: it read nothing)."""
        extra = ["-rtsp_transport", "tcp"] if url.startswith("rtsp") else []
        r = self.peer.run("ffprobe", "-v", "error", "-rw_timeout", "8000000", *extra, "-show_entries",
                          "stream=codec_name", "-of", "json", url, timeout=40)
        if r.returncode != 0:
            return None
        return sorted(st["codec_name"] for st in json.loads(r.stdout).get("streams", []))

    def http_body(self, url):
        """Status and body bytes a plain GET from the peer receives within 4 s."""
        r = self.peer.run("curl", "-s", "--max-time", "4", "-o", "/dev/stdout", "-w", "\n%{http_code}", url, timeout=30)
        body, _, code = r.stdout.rpartition(b"\n")
        return code.decode(), body

    def ws_read(self, url):
        r = self.peer.run("/usr/bin/python3", "-c", WS_READ, url, timeout=40)
        n, media = r.stdout.decode().split()
        return int(n), media == "1"

    def close(self):
        if self.pub and self.pub.poll() is None:
            self.pub.kill()
        if self.pub:
            self.pub.wait()


@pytest.fixture
def lan(ombrino, netns):
    s = LanStreams(ombrino, *netns.pair())
    try:
        s.start()
        yield s
    finally:
        s.close()
        stop_cleanly(ombrino)


def test_every_player_protocol_needs_the_vaz_secret_from_another_address(lan):
    wait_until(lambda: lan.probe(lan.url("http-flv", True)) == ["aac", "h264"], 60, "HTTP-FLV with the secret")
    wait_until(lambda: lan.probe(lan.url("hls", True)) == ["aac", "h264"], 60, "HLS with the secret")
    wait_until(lambda: lan.probe(lan.url("dash", True)) == ["aac", "h264"], 60, "DASH with the secret")
    faults = {}
    for kind in ("http-flv", "http-ts", "http-fmp4"):
        code, body = lan.http_body(lan.url(kind, False))
        if body:
            faults[kind + " without"] = (code, len(body))
        if lan.probe(lan.url(kind, True)) != ["aac", "h264"]:
            faults[kind + " with"] = "does not play"
    for kind in ("ws-flv", "ws-fmp4"):
        n, media = lan.ws_read(lan.url(kind, False))
        if n:
            faults[kind + " without"] = n
        n, media = lan.ws_read(lan.url(kind, True))
        if not media:
            faults[kind + " with"] = n
    # HLS: neither the playlist nor a segment named in it, without the secret.
    code, playlist = lan.http_body(lan.url("hls", True))
    segments = re.findall(rb"^([^#\s][^?\s]*)", playlist, re.M)
    code_without, body = lan.http_body(lan.url("hls", False))
    if body or code_without == "200":
        faults["hls playlist without"] = (code_without, len(body))
    if not segments:
        faults["hls segments"] = playlist[:200]
    else:
        seg = lan.url("hls", False).rsplit("/", 1)[0] + "/" + segments[-1].decode()
        code_seg, body = lan.http_body(seg)
        if body or code_seg == "200":
            faults["hls segment without"] = (code_seg, len(body))
    # DASH: neither the manifest nor a segment, without the secret; the manifest given with the
    # secret hands it on to the segment addresses (the probe above read them through it).
    code, manifest = lan.http_body(lan.url("dash", True))
    code_without, body = lan.http_body(lan.url("dash", False))
    if body or code_without == "200":
        faults["dash manifest without"] = (code_without, len(body))
    if f'media="cam1-$Number$.m4v?vaz_secret={SECRET}"'.encode() not in manifest:
        faults["dash manifest with"] = (code, manifest[:300])
    base = lan.url("dash", False).rsplit("/", 1)[0] + "/cam1/"
    for seg in ("cam1-init.m4v", "cam1-init.m4a"):
        code_seg, body = lan.http_body(base + seg)
        if body or code_seg == "200":
            faults["dash segment without " + seg] = (code_seg, len(body))
        code_seg, body = lan.http_body(base + seg + f"?vaz_secret={SECRET}")
        if code_seg != "200" or not body:
            faults["dash segment with " + seg] = (code_seg, len(body))
    for kind in ("rtmp", "rtsp"):
        if lan.probe(lan.url(kind, False)) is not None:
            faults[kind + " without"] = "played"
        if lan.probe(lan.url(kind, True)) != ["aac", "h264"]:
            faults[kind + " with"] = "does not play"
    assert not faults, faults
    # The secret of the publisher and of every player stays out of the stream server's log.
    with open(f"{lan.o.root}/vazlogs/vaz.log", encoding="utf-8", errors="replace") as f:
        log = f.read()
    assert "vaz_secret=***" in log
    assert SECRET not in log, [l for l in log.splitlines() if SECRET in l][:5]
