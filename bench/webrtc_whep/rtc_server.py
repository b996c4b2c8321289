"""The running ombrino with WebRTC on, in a folder of its own, for the WebRTC benches."""
import contextlib
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))


@contextlib.contextmanager
def rtc_server(binary, prefix, changes=None):
    """Yields (RtcServer, Ombrino); everything started is stopped and the folder removed."""
    os.environ["OMBRINO_BIN"] = os.path.abspath(binary)
    import conftest
    from test_webrtc import RtcServer
    root = tempfile.mkdtemp(prefix=prefix)
    o = conftest.Ombrino(root)
    s = RtcServer(o)
    try:
        s.start_rtc(changes) if changes else s.start_rtc()
        yield s, o
    finally:
        s.close()
        o.close()
        shutil.rmtree(root, ignore_errors=True)


async def whep_join(pc, url):
    """Receives video and audio over WHEP: the offer posted, the answer taken."""
    import asyncio
    from aiortc import RTCSessionDescription
    sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "webrtc"))
    from signalling import post_offer
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    status, _, answer = await asyncio.get_running_loop().run_in_executor(None, post_offer, url,
                                                                         pc.localDescription.sdp)
    if status != 201:
        raise RuntimeError(f"WHEP answered {status}")
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
