"""SRT relay pull through the control API from srt-live-transmit as a remote SRT source, also
across a restart of that source."""
import json
import subprocess

from conftest import curl
from test_srt import SRT_PUBLISH_ARGS, free_udp_port, srtvaz  # noqa: F401 (fixture)
from test_stream_server import wait_until


def api(vaz, method, path, body=None):
    args = ["-X", method, f"http://127.0.0.1:{vaz.http_port}{path}"]
    if body is not None:
        args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
    return json.loads(curl(*args))


def pull_session(vaz, name):
    g = api(vaz, "GET", f"/api/stat/group?stream_name={name}").get("data") or {}
    return (g.get("pull") or {}).get("session_id") or ""


def start_pull(vaz, url, name):
    r = api(vaz, "POST", "/api/ctrl/start_relay_pull",
            {"url": url, "stream_name": name, "pull_retry_num": -1, "pull_timeout_ms": 5000})
    assert r["code"] == 0, r
    return r


def test_srt_pull_from_srt_live_transmit_follows_a_restart(srtvaz):
    srtvaz.start_srt()
    udp, srt_port = free_udp_port(), free_udp_port()
    feed = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *SRT_PUBLISH_ARGS, f"udp://127.0.0.1:{udp}?pkt_size=1316"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    srtvaz.procs.append(feed)

    def source():
        p = subprocess.Popen(["srt-live-transmit", "-q", f"udp://127.0.0.1:{udp}", f"srt://127.0.0.1:{srt_port}?mode=listener"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        srtvaz.procs.append(p)
        return p

    src = source()
    start_pull(srtvaz, f"srt://127.0.0.1:{srt_port}", "pulled")
    srtvaz.wait_playable(srtvaz.flv("pulled"), timeout=40)
    first = pull_session(srtvaz, "pulled")
    assert first.startswith("SRTPULL"), first
    src.kill()
    src.wait()
    src = source()
    # The pull ends with its source and the group starts a new one; the stream plays again.
    wait_until(lambda: pull_session(srtvaz, "pulled") not in ("", first), 60, "a new pull session")
    srtvaz.wait_playable(srtvaz.flv("pulled"), timeout=40)
    stop = api(srtvaz, "POST", "/api/ctrl/stop_relay_pull?stream_name=pulled")
    assert stop["code"] == 0, stop

