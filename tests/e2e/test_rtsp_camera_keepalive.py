"""A GStreamer RTSP camera that answers GET_PARAMETER with 501 and lists no GET_PARAMETER in
its OPTIONS answer, with a short RTSP session timeout: pulls over UDP (whose control connection
carries nothing but keep-alive answers) and over TCP stay the same session past that timeout and
past the client's read time limit, and keep receiving media. The UDP pull dumps its SDP and
RTP packets to the file its request names; a dump path outside the dump folder is refused and
that pull goes on without one."""
import os
import struct
import time

from rtsp_camera import rtspvaz  # noqa: F401 (fixture)
from test_stream_server import wait_until

SESSION_TIMEOUT = 15
# Past the camera's session timeout and past two 10 s read limits of a silent control connection.
WATCH_SECONDS = 25


def test_camera_without_get_parameter_stays_pulled(rtspvaz):
    rtspvaz.start_rtsp()
    # A mount per pull: GStreamer's shared media can break when two players start on it at once.
    cam = rtspvaz.camera("/noget_udp=h264+aac,no-get-parameter", "/noget_tcp=h264+aac,no-get-parameter",
                         session_timeout=SESSION_TIMEOUT)
    modes = {"noget_udp": 1, "noget_tcp": 0}
    dumps = {"noget_udp": "noget_udp.mrvd", "noget_tcp": "../../escape.mrvd"}
    for name, mode in modes.items():
        rtspvaz.start_pull(cam.url("/" + name), name, rtsp_mode=mode, debug_dump_packet=dumps[name])
    first = {name: rtspvaz.wait_pulling(name) for name in modes}
    end = time.monotonic() + WATCH_SECONDS
    seen = dict(first)
    while time.monotonic() < end:
        for name in modes:
            st = rtspvaz.pull_stat(name)
            assert st.get("session_id") == first[name]["session_id"], (name, first[name], st)
            seen[name] = st
        time.sleep(1)
    # Media still arrives at the end (the statistics are refreshed every few seconds).
    for name in modes:
        wait_until(lambda: rtspvaz.pull_stat(name).get("read_bytes_sum", 0) > seen[name]["read_bytes_sum"], 20,
                   f"{name}: more media")
        assert rtspvaz.pull_stat(name).get("session_id") == first[name]["session_id"], name

    root = rtspvaz.o.root
    assert not os.path.exists(os.path.join(root, "..", "escape.mrvd"))
    assert not os.path.exists(os.path.join(root, "escape.mrvd"))
    kinds = [typ for typ, _ in dump_records(os.path.join(root, "dump", "noget_udp.mrvd"))]
    assert kinds[:2] == [49, 18], kinds[:5]
    assert kinds.count(17) > 100 and set(kinds) == {49, 18, 17}, kinds[:5]


def dump_records(path):
    """(type, body) of each record: version, type, length, Unix ms (big-endian), "MRVD"."""
    with open(path, "rb") as f:
        data = f.read()
    out, off = [], 0
    while off + 24 <= len(data):
        version, typ, n, _ = struct.unpack(">IIIQ", data[off:off + 20])
        assert version == 3 and data[off + 20:off + 24] == b"MRVD", data[off:off + 24]
        if off + 24 + n > len(data):
            break  # the record being written
        body = data[off + 24:off + 24 + n]
        if typ == 18:
            assert b"m=video" in body and b"m=audio" in body, body
        if typ == 17:
            assert body[0] >> 6 == 2, body[:12]
        out.append((typ, body))
        off += 24 + n
    return out
