"""The stream outputs as the README presents them: the shipped vaz.toml, only the switches the
README names, a camera-like publish (a key frame every 2 s), and every player URL the README
shows. Also what a switched-on output without its settings does at start."""
import os
import re
import urllib.error
import urllib.request

import pytest

from test_stream_server import StreamServer, probe_codecs, q, stop_cleanly, wait_until

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")

# The two switches the README names for fMP4 segments and DASH, as it names them.
README_SWITCHES = {"HlsConfig.Fmp4": {"Enable": "true"}, "DashConfig.CommonHttpServerConfig": {"Enable": "true"}}


def readme_urls():
    """Every stream URL of the README on the stream server's HTTP port, for stream NAME = cam1."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    urls = sorted(set(re.findall(r"http://HOST:28080(/[^\s`)]+)", text)))
    out = [u.replace("NAME", "cam1") for u in urls if not u.startswith("/api")]
    # The forms listed after the FLV URL (".ts", ".mp4") share its route.
    if "/live/cam1.flv" in out:
        out += ["/live/cam1.ts", "/live/cam1.mp4"]
    return sorted(set(out))


def test_readme_names_the_dash_and_fmp4_urls():
    urls = readme_urls()
    for want in ("/live/cam1.flv", "/hls/ts/cam1/ts-playlist.m3u8", "/hls/fmp4/cam1/fmp4-playlist.m3u8",
                 "/dash/cam1.mpd"):
        assert want in urls, urls


@pytest.fixture
def readme_server(ombrino):
    s = StreamServer(ombrino)
    try:
        s.start(README_SWITCHES)
        s.publish()  # the README's publish: -g 50, a key frame every 2 s at 25 fps
        s.wait_playable(s.flv())
        yield s
    finally:
        s.close()
        stop_cleanly(ombrino)


def test_every_readme_url_plays_with_the_readme_switches(readme_server):
    s = readme_server
    faults = {}
    for path in readme_urls():
        url = f"http://127.0.0.1:{s.http_port}{path}"
        try:
            wait_until(lambda: probe_codecs(url) == ["aac", "h264"], 40, f"{path} with video and audio")
        except AssertionError as e:
            faults[path] = str(e)
    assert not faults, faults
    log = s.vaz_log()
    assert "lack settings" not in log
    # The build information that the stream server logs at start is git's, not "unknown".
    commit = os.environ.get("OMBRINO_EXPECT_GIT_COMMIT_ID", "")
    assert f"GitCommitLog={commit + ' ' if commit else 'unknown.'}" in log, [
        l for l in log.splitlines() if "bininfo" in l]


def test_switched_on_dash_without_its_settings_is_named_at_start(ombrino):
    s = StreamServer(ombrino)
    try:
        s.start({"DashConfig.CommonHttpServerConfig": {"Enable": "true", "UrlPattern": q("")},
                 "DashConfig.Config": {"OutPath": q(""), "FragmentNum": "0", "FragmentDuration": "0",
                                       "DeleteThreshold": "0"}})
        s.publish()
        s.wait_playable(s.flv())
        wait_until(lambda: "lack settings" in s.vaz_log(), 20, "the error line")
        lines = [l for l in s.vaz_log().splitlines() if "lack settings" in l]
        assert len(lines) == 1, lines
        assert "ERROR" in lines[0], lines
        assert "missing=DashConfig.CommonHttpServerConfig.UrlPattern, DashConfig.Config.OutPath " in lines[0], lines
        # DASH stays off: nothing is written into the working folder, nothing is served.
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(f"http://127.0.0.1:{s.http_port}/dash/cam1.mpd", timeout=5)
        assert e.value.code == 404
        assert not os.path.exists(os.path.join(ombrino.root, "cam1"))
    finally:
        s.close()
        stop_cleanly(ombrino)
