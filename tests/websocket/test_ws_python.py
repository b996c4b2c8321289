"""WebSocket players through python3-websockets: the upgrade is answered, our binary frames
arrive intact, masked client frames come back, and an over-long frame closes only its own
connection."""
import asyncio
import socket
import subprocess
import sys

import websockets


def pattern(n):
    return bytes(i % 251 for i in range(n))


async def player(port):
    uri = f"ws://127.0.0.1:{port}/live/cam1.flv"
    async with websockets.connect(uri, max_size=None, compression=None) as ws:
        assert ws.response_headers["Upgrade"].lower() == "websocket"
        for n in (10, 300, 70000):
            got = await asyncio.wait_for(ws.recv(), 10)
            assert isinstance(got, bytes), type(got)
            assert got == pattern(n), (n, len(got))
        for msg in (b"\x00\x01masked", bytes(range(256)) * 300):
            await ws.send(msg)  # the client masks every frame
            echo = await asyncio.wait_for(ws.recv(), 10)
            assert echo == msg, (len(echo), len(msg))
        await ws.send(b"bye")
        assert await asyncio.wait_for(ws.recv(), 10) == b"bye"


def over_long_frame(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /live/cam1.flv HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              b"Sec-WebSocket-Version: 13\r\n\r\n")
    # A masked binary frame that announces 2^40 bytes.
    s.sendall(bytes([0x82, 0xFF]) + (1 << 40).to_bytes(8, "big") + b"\x01\x02\x03\x04")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break  # the server closed this connection
        data += chunk
    s.close()
    assert data.startswith(b"HTTP/1.1 101 Switching Protocol\r\n"), data[:80]
    assert b"Sec-WebSocket-Accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" in data


def main():
    server = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        asyncio.run(player(port))
        over_long_frame(port)
        asyncio.run(player(port))  # the server still serves others
        assert server.poll() is None
        print("websocket python: ok")
    finally:
        server.terminate()
        server.wait(10)


if __name__ == "__main__":
    main()
