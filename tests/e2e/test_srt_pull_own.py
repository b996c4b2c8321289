"""SRT relay pull through the control API from this server's own SRT listener: the pulled copy
of an SRT-published stream plays."""
from test_srt import srtvaz  # noqa: F401 (fixture)
from test_srt_pull import start_pull
from test_stream_server import probe_codecs


def test_srt_pull_from_this_servers_own_listener(srtvaz):
    srtvaz.start_srt()
    srtvaz.publish_srt("cam1")
    srtvaz.wait_playable(srtvaz.flv("cam1"))
    start_pull(srtvaz, f"srt://127.0.0.1:{srtvaz.srt_port}?streamid=h=cam1,m=request", "copy")
    srtvaz.wait_playable(srtvaz.flv("copy"), timeout=40)
    assert probe_codecs(srtvaz.flv("copy")) == ["aac", "h264"]
