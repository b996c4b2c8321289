"""The stream server's segmented and HTTP outputs, end to end.

One ffmpeg RTMP publish into ombrino; the live HLS (TS and fMP4 segments), DASH, HTTP-TS and
HTTP-fMP4 outputs are read with ffprobe and ffmpeg, and played in headless Chromium with
hls.js, dash.js and mpegts.js (HTTP-TS over WebSocket). Pages and player scripts are served
by the test on loopback from tests/e2e/stream.
"""
import os
import subprocess
import urllib.request

import pytest

from conftest import free_port
from test_stream_server import PageServer as FlvPageServer
from test_stream_server import (STREAM_DIR, StreamServer, play_page, probe_codecs, q, stop_cleanly, vaz,  # noqa: F401 (fixture)
                                wait_until)

# Short fragments keep the wait for a first playlist short.
OUTPUT_CHANGES = {
    "HlsConfig": {"Enable": "true", "UrlPattern": q("/hls/*streamName"), "OutPath": q("hls"),
                  "FragmentDurationMs": "1000", "FragmentNum": "6", "DeleteThreshold": "6", "CleanupMode": "1"},
    "HlsConfig.Fmp4": {"Enable": "true", "UrlPattern": q("/hls/*streamName")},
    "DashConfig.CommonHttpServerConfig": {"Enable": "true", "UrlPattern": q("/dash/*streamName")},
    "DashConfig.Config": {"OutPath": q("dash"), "FragmentNum": "6", "FragmentDuration": "1", "DeleteThreshold": "6"},
    "HttptsConfig": {"Enable": "true", "UrlPattern": q("/live/:streamName")},
    "HttpFmp4Config": {"Enable": "true", "UrlPattern": q("/live/:streamName")},
}

OUTPUTS = {
    "hls-ts": "/hls/ts/cam1/ts-playlist.m3u8",
    "hls-fmp4": "/hls/fmp4/cam1/fmp4-playlist.m3u8",
    "dash": "/dash/live/cam1.mpd",
    "http-ts": "/live/cam1.ts",
    "http-fmp4": "/live/cam1.mp4",
}


def serve_outputs(ombrino, changes):
    s = StreamServer(ombrino)
    try:
        s.start(changes)
        # A key frame every second, so that every 1 s fragment starts at one.
        s.publish(extra=("-g", "25"))
        s.wait_playable(s.flv())
        yield s
    finally:
        s.close()
        stop_cleanly(ombrino)


@pytest.fixture
def outputs(ombrino):
    yield from serve_outputs(ombrino, OUTPUT_CHANGES)


# ffmpeg's DASH reader (5.1) follows a live timeline only while its first number stays put: after
# a manifest refresh it takes a segment's place in the timeline for its number, so every slide of
# the window sends it one segment back; at the live edge it counts on past each 404. It reads
# here from a window that does not slide within the read, at the stream's own pace (-re). The
# window must outlast every wait before the read too: at 30 segments it began to slide 30 s after
# the publish, which a loaded machine reached before the read had ended. 300 segments (5 minutes)
# outlast the whole test.
FFMPEG_DASH_CHANGES = dict(OUTPUT_CHANGES, **{"DashConfig.Config": dict(
    OUTPUT_CHANGES["DashConfig.Config"], DeleteThreshold="300")})


@pytest.fixture
def outputs_for_ffmpeg(ombrino):
    yield from serve_outputs(ombrino, FFMPEG_DASH_CHANGES)


def listed_segments(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.read().decode().count("<S ")
    except OSError:
        return 0


def url_of(s, kind, scheme="http"):
    return f"{scheme}://127.0.0.1:{s.http_port}{OUTPUTS[kind]}"


def test_every_output_reads_with_ffprobe_and_decodes_with_ffmpeg(outputs_for_ffmpeg):
    faults = {}
    # DASH first, while its window is still far from full.
    for kind in sorted(OUTPUTS, key=lambda k: k != "dash"):
        url = url_of(outputs_for_ffmpeg, kind)
        # Segmented outputs appear once their first segments are written.
        wait_until(lambda: probe_codecs(url) == ["aac", "h264"], 40, f"{kind} with video and audio")
        pace = []
        if kind == "dash":
            # Three segments of each track listed: the reader starts at the oldest, behind the edge.
            wait_until(lambda: listed_segments(url) >= 6, 40, "three DASH segments")
            pace = ["-re"]
        # A stopped live manifest would keep ffmpeg waiting: bounded by -t and by the process time.
        r = subprocess.run(["timeout", "60", "ffmpeg", "-nostdin", "-v", "error", *pace, "-rw_timeout", "15000000",
                            "-i", url, "-t", "10", "-f", "null", "-"], capture_output=True, timeout=90)
        if r.returncode != 0 or r.stderr:
            faults[kind] = (r.returncode, r.stderr.decode()[-500:])
    # Every output is read before judging, so one report names every faulty output.
    assert not faults, faults


def test_hls_and_dash_requests_stay_inside_the_output_roots(outputs):
    wait_until(lambda: probe_codecs(url_of(outputs, "hls-ts")) == ["aac", "h264"], 40, "live HLS")
    base = f"http://127.0.0.1:{outputs.http_port}"
    for path in ("/hls/ts/../../configs/vaz.toml", "/hls/ts/%2e%2e/%2e%2e/configs/config.m3u8",
                 "/hls/..%2f..%2fconfigs%2fconfig.ts", "/hls/ts/%2Fetc%2Fpasswd.m3u8", "/dash/x/..%2f..%2fconfig.mpd",
                 "/dash/x/%2e%2e.mpd"):
        r = subprocess.run(["curl", "-s", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                            base + path], capture_output=True, text=True, timeout=20)
        assert r.stdout == "404", (path, r.stdout)


class PageServer(FlvPageServer):
    """The player page and the player scripts, from the test's own folder (nothing from a CDN)."""

    FILES = {"/outputs_player.html": ("outputs_player.html", "text/html"),
             "/hls.js": ("node_modules/hls.js/dist/hls.min.js", "application/javascript"),
             "/dash.js": ("node_modules/dashjs/dist/dash.all.min.js", "application/javascript"),
             "/mpegts.js": ("node_modules/mpegts.js/dist/mpegts.js", "application/javascript")}


@pytest.mark.parametrize("player,kind,scheme", [("hls", "hls-ts", "http"), ("hls", "hls-fmp4", "http"),
                                                ("dash", "dash", "http"),
                                                ("mpegts", "http-ts", "ws")])
def test_browser_players_advance_and_show_a_picture(outputs, player, kind, scheme):
    for name, _ in PageServer.FILES.values():
        if not os.path.exists(os.path.join(STREAM_DIR, name)):
            pytest.fail(f"{name} missing: run scripts/setup.sh (npm install in tests/e2e/stream)")
    wait_until(lambda: probe_codecs(url_of(outputs, kind)) == ["aac", "h264"], 40, f"{kind} ready")
    # DASH plays past its 5 s window, so the player must follow the sliding manifest.
    play_and_check(player, url_of(outputs, kind, scheme), 8 if player == "dash" else 2)


def play_and_check(player, src, advance):
    result = play_page(PageServer, f"outputs_player.html?kind={player}&src={src}&advance={advance}", 60000)
    assert result["ok"], result
    assert (result["width"], result["height"]) == (640, 360), result
    assert result["t"] >= result["t0"] + advance, result


def self_signed_pair(folder):
    cert, key = os.path.join(folder, "tls.crt"), os.path.join(folder, "tls.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-days", "2", "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


def serve_over_tls(ombrino, section, **settings):
    """The outputs with a TLS listener of their own, which the given section serves on too."""
    https_port = free_port()
    cert, key = self_signed_pair(ombrino.root)
    changes = dict(OUTPUT_CHANGES)
    changes["DefaultHttpConfig"] = {"HttpsListenAddr": q(f"127.0.0.1:{https_port}"), "HttpsCertFile": q(cert),
                                    "HttpsKeyFile": q(key)}
    changes[section] = dict(OUTPUT_CHANGES[section], EnableHttps="true", **settings)
    for s in serve_outputs(ombrino, changes):
        s.https_port = https_port
        yield s


@pytest.fixture
def tls_outputs(ombrino):
    yield from serve_over_tls(ombrino, "HttptsConfig")


def test_mpegts_js_plays_over_wss(tls_outputs):
    """A page served over HTTPS can only open wss:// players: HTTP-TS over WebSocket on the TLS listener."""
    s = tls_outputs
    wait_until(lambda: probe_codecs(url_of(s, "http-ts")) == ["aac", "h264"], 40, "http-ts ready")
    play_and_check("mpegts", f"wss://127.0.0.1:{s.https_port}{OUTPUTS['http-ts']}", 2)


def test_output_folders_go_after_the_stream_ends(outputs):
    hls_dir = os.path.join(outputs.o.root, "hls", "cam1")
    dash_dir = os.path.join(outputs.o.root, "dash", "cam1")
    wait_until(lambda: os.path.isdir(hls_dir) and os.path.isdir(dash_dir), 40, "output folders")
    for p in outputs.procs:
        p.kill()
        p.wait()
    # 1 s fragments x (6 + 6): the folders go about 12 s after the muxers stopped.
    wait_until(lambda: not os.path.exists(hls_dir) and not os.path.exists(dash_dir), 60, "output folders removed")
    log = outputs.vaz_log() + outputs.o.stdout()
    assert "cleanup hls file path. streamName=cam1" in log
    assert "cleanup dash file path. streamName=cam1" in log


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read()


def wait_listed(url, segments):
    """The live playlist once it lists that many segments."""
    def listed():
        try:
            text = fetch(url).decode()
        except OSError:
            return None
        return text if text.count("#EXTINF") >= segments else None

    return wait_until(listed, 60, f"{segments} live HLS segments")


def test_live_hls_with_the_shipped_settings_cuts_at_key_frames(vaz):
    # The shipped HLS settings (3 s fragments) and a camera-like publish: a key frame every 2 s
    # with B-frames. Every segment is cut at a key frame, only the first is a discontinuity,
    # and ffmpeg reads the live playlist without a complaint.
    vaz.start()
    vaz.publish(extra=("-bf", "2"))
    url = url_of(vaz, "hls-ts")
    base = url.rsplit("/", 1)[0]

    text = wait_listed(url, 3)
    r = subprocess.run(["timeout", "60", "ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "15000000", "-i", url,
                        "-t", "8", "-f", "null", "-"], capture_output=True, timeout=90)
    assert r.returncode == 0 and not r.stderr, r.stderr.decode()[-2000:]
    text = fetch(url).decode()
    names = [line for line in text.splitlines() if line and not line.startswith("#")]
    assert text.count("#EXT-X-DISCONTINUITY") <= 1, text
    if "#EXT-X-DISCONTINUITY" in text:
        assert names[0].endswith("-0.ts"), text
    for name in names:
        seg = fetch(f"{base}/{name}")
        p = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags",
                            "-read_intervals", "%+#1", "-of", "csv=p=0", "-"], input=seg, capture_output=True,
                           timeout=30)
        assert p.stdout.decode().startswith("K"), (name, p.stdout, p.stderr)


@pytest.fixture
def tls_hls(ombrino):
    # 4 s segments of this camera are about 450 KB.
    yield from serve_over_tls(ombrino, "HlsConfig", FragmentDurationMs="4000")


def test_hls_segments_over_https_are_the_bytes_of_plain_http(tls_hls):
    """Segments much larger than a TLS record, over HTTP/1.1 and HTTP/2 on the TLS listener."""
    s = tls_hls
    url = url_of(s, "hls-ts")
    base = url.rsplit("/", 1)[0]

    text = wait_listed(url, 2)
    names = [line for line in text.splitlines() if line and not line.startswith("#")]
    for name in names[:2]:
        plain = fetch(f"{base}/{name}")
        assert len(plain) > 100_000, len(plain)
        for proto in ("--http1.1", "--http2"):
            r = subprocess.run(["curl", "-sk", proto, "--max-time", "10", "-o", "-",
                                base.replace(f"http://127.0.0.1:{s.http_port}", f"https://127.0.0.1:{s.https_port}") +
                                "/" + name], capture_output=True, timeout=30)
            assert r.returncode == 0, (name, proto, r.returncode, len(r.stdout), len(plain))
            assert r.stdout == plain, (name, proto, len(r.stdout), len(plain))
