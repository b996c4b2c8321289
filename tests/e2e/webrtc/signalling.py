"""What the test peers share: one HTTP exchange, loopback-only ICE gathering, the players'
arguments and the end of their session, the publishers' offer and answer."""
import argparse
import asyncio
import json
import urllib.error
import urllib.request

import aioice.ice
from aiortc import RTCSessionDescription

# Tests stay on loopback, which aioice leaves out of its host candidates by default.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def http(method, url, body=None, headers=None):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


def post_offer(url, sdp):
    return http("POST", url, sdp.encode(), {"Content-Type": "application/sdp"})


def delete_session(url, location):
    """DELETE of the session at location (beside the url the offer went to); its status."""
    return http("DELETE", url.rsplit("/", 1)[0] + "/" + location)[0]


def player_arguments():
    """What every player takes: the url to offer to, the video and audio frames to wait for, how
    long at most, and whether to end the session with a DELETE."""
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("--video", type=int, default=50)
    p.add_argument("--audio", type=int, default=0)
    p.add_argument("--timeout", type=float, default=40)
    p.add_argument("--delete", action="store_true")
    return p


async def publish_offer(pc, url, seconds, edit=lambda sdp: sdp):
    """Offers pc's tracks (the offer's SDP through edit) to the WHIP url and prints one JSON line
    {"status", "location", "answer"}; answered, sends for seconds. Closes pc."""
    await pc.setLocalDescription(await pc.createOffer())
    status, headers, answer = post_offer(url, edit(pc.localDescription.sdp))
    print(json.dumps({"status": status, "location": headers.get("Location", ""), "answer": answer}), flush=True)
    if status == 201:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        await asyncio.sleep(seconds)
    await pc.close()
