#!/usr/bin/python3
"""HLS viewers of live streams on one asyncio loop: each viewer reads its playlist about twice a
segment's duration, fetches every new segment once, in order, over one keep-alive connection,
and checks it (MPEG-TS sync bytes every 188 bytes, a whole file). Prints one JSON line of counts
at the end (and every REPORT seconds when asked):

  hls_viewers.py --urls URL,URL|@FILE --seconds S [--report 60] [--json-out FILE]

Counts: viewers, playlists, segments, bytes, skipped (segments that left the playlist before the
viewer came back for them), bad (a segment that is not whole TS), waits (404 before the stream's
first playlist, asked again a second later), errors (any other HTTP answer or a connection
failure; the viewer connects again) by kind, stalled (viewers whose playlist stopped moving for
3 target durations at the end).
"""
import argparse
import asyncio
import json
import sys
import time
import urllib.parse


class Conn:
    """One HTTP/1.1 keep-alive connection; connects again after any failure."""

    def __init__(self, host, port):
        self.host, self.port, self.r, self.w = host, port, None, None

    async def get(self, path, timeout=15):
        for attempt in (0, 1):
            try:
                if self.w is None:
                    self.r, self.w = await asyncio.wait_for(asyncio.open_connection(self.host, self.port), timeout)
                self.w.write(f"GET {path} HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n\r\n".encode())
                return await asyncio.wait_for(self._answer(), timeout)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
                self.close()
                if attempt:
                    raise
        return None

    async def _answer(self):
        head = (await self.r.readuntil(b"\r\n\r\n")).decode("latin-1").split("\r\n")
        code = int(head[0].split()[1])
        fields = {k.strip().lower(): v.strip() for k, _, v in (h.partition(":") for h in head[1:] if h)}
        if fields.get("transfer-encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                n = int((await self.r.readuntil(b"\r\n")).split(b";")[0], 16)
                body += await self.r.readexactly(n + 2)
                if n == 0:
                    break
                del body[-2:]
            body = bytes(body[:-2]) if body.endswith(b"\r\n") else bytes(body)
        else:
            body = await self.r.readexactly(int(fields.get("content-length", "0")))
        if fields.get("connection", "").lower() == "close":
            self.close()
        return code, body

    def close(self):
        if self.w is not None:
            self.w.close()
        self.r = self.w = None


def parse_playlist(text):
    seq, target, uris = 0, 2.0, []
    for line in text.splitlines():
        if line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
            seq = int(line.split(":", 1)[1])
        elif line.startswith("#EXT-X-TARGETDURATION:"):
            target = float(line.split(":", 1)[1])
        elif line and not line.startswith("#"):
            uris.append(line)
    return seq, target, uris


def whole_ts(data):
    return len(data) >= 188 and len(data) % 188 == 0 and all(data[i] == 0x47 for i in range(0, len(data), 188 * 16))


def count_error(n, kind):
    n["errors"] += 1
    n["error_kinds"][kind] = n["error_kinds"].get(kind, 0) + 1


async def viewer(url, until, n):
    u = urllib.parse.urlsplit(url)
    conn = Conn(u.hostname, u.port or 80)
    base = u.path.rsplit("/", 1)[0] + "/"
    query = ("?" + u.query) if u.query else ""
    next_seq, moved, target = None, time.monotonic(), 2.0
    try:
        while time.monotonic() < until:
            try:
                code, body = await conn.get(u.path + query)
                n["playlists"] += 1
                if code == 404 and next_seq is None:
                    n["waits"] += 1  # the stream's first segments are not cut yet
                    await asyncio.sleep(1)
                    continue
                if code != 200:
                    count_error(n, f"playlist {code}")
                    await asyncio.sleep(1)
                    continue
                seq, target, uris = parse_playlist(body.decode("utf-8", "replace"))
                if next_seq is None:
                    next_seq = seq + max(0, len(uris) - 2)  # a player starts near the live edge
                if seq > next_seq:
                    n["skipped"] += seq - next_seq
                    next_seq = seq
                for i, uri in enumerate(uris):
                    if seq + i < next_seq:
                        continue
                    path = uri if uri.startswith("/") else base + uri
                    scode, data = await conn.get(path if "?" in path else path + query)
                    if scode != 200:
                        count_error(n, f"segment {scode}")
                        break
                    n["segments"] += 1
                    n["bytes"] += len(data)
                    if not whole_ts(data):
                        n["bad"] += 1
                    next_seq = seq + i + 1
                    moved = time.monotonic()
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError, IndexError) as e:
                count_error(n, type(e).__name__)
                await asyncio.sleep(1)
            await asyncio.sleep(max(0.5, target / 2))
    finally:
        conn.close()
    if time.monotonic() - moved > 3 * target:
        n["stalled"] += 1


async def run(urls, seconds, report, json_out):
    n = dict(viewers=len(urls), playlists=0, segments=0, bytes=0, skipped=0, bad=0, errors=0, stalled=0, waits=0, error_kinds={})
    until = time.monotonic() + seconds
    tasks = []
    for i, url in enumerate(urls):
        tasks.append(asyncio.create_task(viewer(url, until, n)))
        await asyncio.sleep(0.01)  # spread the viewers' polls
    if report:
        async def reporter():
            while (left := until - time.monotonic()) > 0:
                await asyncio.sleep(min(report, left))
                if time.monotonic() < until:
                    print("stats " + json.dumps(n), flush=True)
        tasks.append(asyncio.create_task(reporter()))
    await asyncio.gather(*tasks)
    line = json.dumps(n)
    print("final " + line, flush=True)
    if json_out:
        with open(json_out, "w") as f:
            f.write(line)
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--urls", required=True)
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--report", type=float, default=0)
    ap.add_argument("--json-out", default="")
    a = ap.parse_args()
    text = open(a.urls[1:]).read() if a.urls.startswith("@") else a.urls.replace(",", "\n")
    urls = [x.strip() for x in text.splitlines() if x.strip()]
    n = asyncio.run(run(urls, a.seconds, a.report, a.json_out))
    sys.exit(0 if n["errors"] == 0 and n["bad"] == 0 else 1)


if __name__ == "__main__":
    main()
