"""A relay pull follows a GStreamer RTSP camera across its restart on the same port: the pull
ends with the camera, the group retries as pull_retry_num allows, and the stream plays again."""
from rtsp_camera import rtspvaz  # noqa: F401 (fixture)
from test_stream_server import probe_codecs, wait_until


def test_pull_follows_the_camera_across_a_restart(rtspvaz):
    rtspvaz.start_rtsp()
    # A mount per pull: GStreamer's shared media can break when two players start on it at once
    # under load (a 503 for PLAY, then an SDP without tracks).
    cam = rtspvaz.camera("/tcp=h264+aac", "/udp=h264+aac")
    modes = {"restart_tcp": 0, "restart_udp": 1}
    for name, mode in modes.items():
        # The camera prepares its encoders at each DESCRIBE: slow on a loaded machine.
        rtspvaz.start_pull(cam.url("/" + name[len("restart_"):]), name, rtsp_mode=mode, pull_timeout_ms=30000)
    first = {name: rtspvaz.wait_pulling(name)["session_id"] for name in modes}
    cam.stop()
    cam.start()
    for name in modes:
        try:
            wait_until(lambda: rtspvaz.pull_stat(name).get("session_id", "") not in ("", first[name]) and
                       rtspvaz.pull_stat(name).get("read_bytes_sum", 0) > 0, 120, f"{name}: a new pull session")
        except AssertionError as e:
            raise AssertionError(f"{e}; camera: {cam.state()}") from None
        wait_until(lambda: probe_codecs(rtspvaz.flv(name)) == ["aac", "h264"], 40, f"{name} plays again")
