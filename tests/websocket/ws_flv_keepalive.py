"""A WebSocket-FLV player that talks back as browsers and libraries do: python3-websockets
(over ws: or wss:) pings it every 0.3 s (its own keep-alive, shortened), a text and a binary frame go to it
on the way, and FLV frames keep coming the whole time; then a close frame gets a close
frame back. Prints "ok" or the fault; exit status 0 only for "ok".

usage: ws_flv_keepalive.py <ws url> <seconds>
"""
import asyncio
import ssl
import sys

import websockets


async def play(url, seconds):
    tls = None
    if url.startswith("wss:"):
        # The test's own self-signed certificate.
        tls = ssl.create_default_context()
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
    async with websockets.connect(url, max_size=None, compression=None, ping_interval=0.3,
                                  ping_timeout=5, ssl=tls) as ws:
        first = await asyncio.wait_for(ws.recv(), 10)
        assert isinstance(first, bytes) and first[:3] == b"FLV", first[:16]
        frames = 0

        async def read():
            # Media is taken as it comes: a full receive queue would hold the pongs back.
            nonlocal frames
            async for got in ws:
                assert isinstance(got, bytes), type(got)
                frames += 1

        reader = asyncio.create_task(read())
        pongs = 0
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        while loop.time() < end:
            # An explicit ping as well, whose pong is awaited.
            waiter = await ws.ping(b"are you there")
            await asyncio.wait_for(waiter, 5)
            pongs += 1
            await ws.send("a text frame the player ignores")
            await ws.send(b"\x00" * 1000)
            await asyncio.sleep(0.2)
        seen = frames
        await asyncio.sleep(0.5)
        assert frames > seen, "media stopped"
        await ws.close(code=1000)
        await asyncio.wait_for(reader, 10)
        assert ws.close_code == 1000, ws.close_code
        assert pongs > 0 and frames > 0
        return frames, pongs


def main():
    try:
        frames, pongs = asyncio.run(play(sys.argv[1], float(sys.argv[2])))
    except Exception as e:  # noqa: BLE001 (the fault is the output)
        import traceback
        print(f"fault: {type(e).__name__}: {e} {traceback.format_exc(limit=-2)}")
        return 1
    print(f"ok frames={frames} pongs={pongs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
