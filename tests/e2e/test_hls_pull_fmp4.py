"""HLS relay pull of fMP4 segments: ffmpeg writes a live HLS folder with an init section and
moof/mdat segments (H.264 with B-frames and a key frame every 2 s, AAC at 48 or 44.1 kHz; old
segments deleted), Python's http.server serves it, and the pulled stream plays as HTTP-FLV
with rising time stamps, its B-frames and key frames kept, and its audio rate unchanged. The
48 kHz case also restarts ffmpeg (new init section under the same name) and plays on."""
import json
import subprocess

import pytest

from test_hls_pull import hlsvaz, pull_log, pulled  # noqa: F401 (fixture)
from test_srt import decode
from test_srt_pull import pull_session
from test_stream_server import wait_until


def fmp4_args(rate):
    return ["-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
            "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-bf", "2", "-c:a", "aac", "-ar", str(rate),
            "-f", "hls", "-hls_segment_type", "fmp4", "-hls_time", "2", "-hls_list_size", "5",
            "-hls_flags", "delete_segments"]


def probe(url, seconds=6):
    """Streams and packets of the first seconds of an HTTP-FLV play, and the video picture types."""
    r = subprocess.run(["ffprobe", "-v", "error", "-read_intervals", f"%+{seconds}",
                        "-show_entries", "stream=index,codec_type,codec_name,sample_rate",
                        "-show_entries", "packet=stream_index,dts_time,pts_time,flags", "-of", "json", url],
                       capture_output=True, timeout=60)
    out = json.loads(r.stdout or b"{}")
    f = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#75",
                        "-show_entries", "frame=pict_type", "-of", "csv=p=0", url], capture_output=True, timeout=60)
    pictures = [ln.strip() for ln in f.stdout.decode().splitlines() if ln.strip()]
    return out.get("streams", []), out.get("packets", []), pictures


def check_play(vaz, url, rate, key_spacing=True):
    rc, err = decode(url, seconds=6)
    assert rc == 0 and err == "", err
    for attempt in range(3):  # a probe slowed past real time on a loaded machine may see little
        streams, packets, pictures = probe(url)
        if len(packets) > 100 and len(pictures) > 50:
            break
    kinds = {s["index"]: s for s in streams}
    assert sorted(s["codec_name"] for s in streams) == ["aac", "h264"], streams
    audio = [s for s in streams if s["codec_type"] == "audio"][0]
    assert int(audio["sample_rate"]) == rate, audio
    for kind in ("video", "audio"):
        pk = [p for p in packets if kinds[p["stream_index"]]["codec_type"] == kind and p.get("dts_time", "N/A") != "N/A"]
        assert len(pk) > 20, (kind, len(pk), pull_log(vaz))
        dts = [float(p["dts_time"]) for p in pk]
        steps = [round(b - a, 3) for a, b in zip(dts, dts[1:])]
        assert all(st > 0 for st in steps), (kind, steps)
        if kind == "video":
            # B-frames: pictures shown later than they are decoded, and B pictures decoded.
            assert any(float(p["pts_time"]) > float(p["dts_time"]) for p in pk), pk[:10]
            keys = [float(p["dts_time"]) for p in pk if "K" in p["flags"]]
            assert len(keys) >= 2, keys
            # (Across a source's restart the last key interval of the old run may be short.)
            assert not key_spacing or all(abs(b - a - 2.0) < 0.05 for a, b in zip(keys, keys[1:])), keys
    assert "B" in pictures and "I" in pictures, pictures


@pytest.mark.parametrize("rate", [48000, 44100])
def test_hls_pull_of_fmp4_segments_plays_as_http_flv(hlsvaz, rate):
    vaz, origin = hlsvaz
    origin.args, origin.suffix = fmp4_args(rate), ".m4s"
    first = pulled(vaz, origin)
    check_play(vaz, vaz.flv("pulled"), rate)
    if rate != 48000:
        return

    # ffmpeg starts over: its numbering begins again and it writes a new init section under
    # the same name, which the pull reads again.
    origin.kill()
    fetched = len(origin.segment_requests())
    origin.start()
    wait_until(lambda: len(origin.segment_requests()) > fetched, 60, "a segment of the new run fetched")
    check_play(vaz, vaz.flv("pulled"), rate, key_spacing=False)
    assert pull_session(vaz, "pulled") == first
