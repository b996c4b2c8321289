"""SRT publish and play on the stream server's SRT listener, driven with ffmpeg and ffprobe.

The publisher sends what cameras send (H.264 with B-frames and a key frame every 2 s, AAC at
44.1 kHz) as an MPEG transport stream over SRT; players take it back over SRT, HTTP-FLV, RTMP
and HLS.
"""
import hashlib
import subprocess

import pytest

from test_stream_server import StreamServer, probe_codecs, q, serving

SRT_PUBLISH_ARGS = ["-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i",
                    "sine=sample_rate=44100", "-c:v", "libx264", "-g", "50", "-bf", "2", "-c:a", "aac",
                    "-f", "mpegts"]
PASS = "srt-e2e-pass-0123"


def free_udp_port():
    from conftest import free_port
    return free_port()


class SrtServer(StreamServer):
    def __init__(self, ombrino):
        super().__init__(ombrino)
        self.srt_port = free_udp_port()

    def start_srt(self, extra=None):
        changes = {"SrtConfig": {"Enable": "true", "Addr": q(f"127.0.0.1:{self.srt_port}")},
                   "HlsConfig": {"FragmentDurationMs": "1000"}}
        for s, kv in (extra or {}).items():
            changes.setdefault(s, {}).update(kv)
        self.start(changes)

    def srt(self, name="cam1", mode="publish", opts=""):
        return f"srt://127.0.0.1:{self.srt_port}?streamid=#!::h={name},m={mode}" + (f"&{opts}" if opts else "")

    def srt_with_secret(self, secret, name="cam1", mode="publish"):
        return f"srt://127.0.0.1:{self.srt_port}?streamid=#!::h={name},m={mode},vaz_secret={secret}"

    def publish_srt(self, name="cam1", opts="", url=None):
        p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *SRT_PUBLISH_ARGS, url or self.srt(name, "publish", opts)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def hls(self, name="cam1"):
        return f"http://127.0.0.1:{self.http_port}/hls/{name}.m3u8"


@pytest.fixture
def srtvaz(ombrino):
    yield from serving(SrtServer(ombrino))


def decode(url, seconds=4):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-t", str(seconds), "-f", "null", "-"],
                       capture_output=True, timeout=60)
    return r.returncode, r.stderr.decode("utf-8", "replace")


def test_srt_publish_plays_over_srt_http_flv_rtmp_and_hls(srtvaz):
    srtvaz.start_srt()
    pub = srtvaz.publish_srt()
    srtvaz.wait_playable(srtvaz.flv())
    assert probe_codecs(srtvaz.rtmp()) == ["aac", "h264"]
    srtvaz.wait_playable(srtvaz.hls())
    play = srtvaz.srt(mode="request")
    assert probe_codecs(play) == ["aac", "h264"]
    rc, err = decode(play)
    assert rc == 0 and err == "", err
    rc, err = decode(srtvaz.flv())
    assert rc == 0 and err == "", err
    assert pub.poll() is None, pub.stderr.read().decode()
    # A second publisher of the same stream is refused and ends.
    second = srtvaz.publish_srt()
    second.wait(timeout=60)
    assert second.returncode != 0
    assert pub.poll() is None



def test_srt_stream_authentication_needs_vaz_secret_in_the_stream_id(srtvaz):
    key = "e2e-srt-key"
    srtvaz.start_srt({"SimpleAuthConfig": {"Key": q(key), "PubRtmpEnable": "true", "SubHttpflvEnable": "true"}})
    secret = hashlib.md5((key + "cam1").encode()).hexdigest()
    wrong = hashlib.md5(b"wrongcam1").hexdigest()
    # Publishers without the secret, or with a wrong one, are refused and end.
    for url in (srtvaz.srt(), srtvaz.srt_with_secret(wrong)):
        refused = srtvaz.publish_srt(url=url)
        refused.wait(timeout=60)
        assert refused.returncode != 0, url
    pub = srtvaz.publish_srt(url=srtvaz.srt_with_secret(secret))
    srtvaz.wait_playable(srtvaz.flv(query="vaz_secret=" + secret))
    assert probe_codecs(srtvaz.srt(mode="request")) is None
    assert probe_codecs(srtvaz.srt_with_secret(wrong, mode="request")) is None
    assert probe_codecs(srtvaz.srt_with_secret(secret.upper(), mode="request")) == ["aac", "h264"]
    assert pub.poll() is None, pub.stderr.read().decode()
    # The sessions' URLs in the log carry the secret redacted.
    lines = [l for l in (srtvaz.vaz_log() + srtvaz.o.stdout()).splitlines() if "srt://" in l]
    assert any("vaz_secret=***" in l for l in lines), lines
    assert not [l for l in lines if secret in l.lower()], lines
