"""Superior GB28181 platforms for the cascade load tools: one asyncio loop, one UDP SIP socket per
superior on 127.0.0.1. Each answers REGISTER with a digest challenge and, once the answer checks
out against its password, 200; answers every MESSAGE and NOTIFY 200 at once; counts the Catalog
slices (SumNum, Num, the items) and the Keepalives with the time each arrived; can send a
DeviceInfo query and time its 200; can INVITE a channel (s=Play over UDP) and count the RTP that
reaches its media port, then BYE it."""
import asyncio
import hashlib
import re
import secrets
import threading
import time

REALM = "3402000000"
_HEADER = re.compile(rb"^([A-Za-z-]+)[ \t]*:[ \t]*(.*)$")
_COMPACT = {b"v": b"via", b"f": b"from", b"t": b"to", b"i": b"call-id", b"l": b"content-length", b"m": b"contact",
            b"c": b"content-type"}


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse(data):
    """(first line, {lower-case name: [values]}, body) of one SIP datagram."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        m = _HEADER.match(line)
        if m:
            name = m.group(1).lower()
            headers.setdefault(_COMPACT.get(name, name), []).append(m.group(2))
    return lines[0], headers, body


def element(body, name):
    m = re.search(rb"<" + name + rb"(?:\s[^>]*)?>([^<]*)</" + name + rb">", body)
    return m.group(1).decode() if m else None


def digest_params(value):
    return dict(re.findall(r'(\w+)="?([^",]*)"?', value.split(" ", 1)[1] if " " in value else value))


class Superior(asyncio.DatagramProtocol):
    """One superior platform. Counters and time stamps (time.monotonic()) are read from other
    threads; the loop only appends."""

    def __init__(self, sid, password, delay=0.0):
        self.sid, self.password, self.delay = sid, password, delay
        self.transport = None
        self.port = 0
        self.nonce = secrets.token_hex(8)
        self.registered = 0          # 200 answers to REGISTER
        self.bad_auth = 0            # digests that did not check out
        self.keepalives = []         # arrival times
        self.slices = []             # see _message
        self.other = 0
        self.pending = {}            # Call-ID of a request of ours: future of its final answer
        self.lower = None            # where our requests go: the cascade port

    def connection_made(self, transport):
        self.transport = transport
        self.port = transport.get_extra_info("sockname")[1]

    def datagram_received(self, data, addr):
        first, h, body = parse(data)
        if first.startswith(b"SIP/2.0"):
            self._answer_received(first, h, body)
            return
        method = first.split(b" ", 1)[0]
        if method == b"REGISTER":
            self._register(data, h, addr)
        elif method in (b"MESSAGE", b"NOTIFY"):
            self._message(method, h, body, addr)
        elif method == b"ACK":
            return
        else:
            self.other += 1
            self.reply(h, addr, 200, "OK")

    def _register(self, data, h, addr):
        auth = h.get(b"authorization")
        if not auth:
            self.reply(h, addr, 401, "Unauthorized",
                       [f'WWW-Authenticate: Digest realm="{REALM}",nonce="{self.nonce}",algorithm=MD5'])
            return
        p = digest_params(auth[0].decode())
        want = md5(f"{md5(p.get('username', '') + ':' + REALM + ':' + self.password)}:{self.nonce}:"
                   f"{md5('REGISTER:' + p.get('uri', ''))}")
        if p.get("response") != want:
            self.bad_auth += 1
            self.reply(h, addr, 403, "Forbidden")
            return
        self.registered += 1
        self.lower = addr
        self.reply(h, addr, 200, "OK")

    def _message(self, method, h, body, addr):
        now = time.monotonic()
        cmd = element(body, b"CmdType")
        if self.delay and cmd == "Catalog":
            asyncio.get_running_loop().call_later(self.delay, self.reply, h, addr, 200, "OK")
        else:
            self.reply(h, addr, 200, "OK")
        if cmd == "Keepalive":
            self.keepalives.append(now)
        elif cmd == "Catalog":
            m = re.search(rb'<DeviceList Num="(\d+)"', body)
            # (arrival, SumNum, Num, items, method, when the answer left; later for a delayed one)
            self.slices.append((now, int(element(body, b"SumNum") or -1), int(m.group(1)) if m else -1,
                                body.count(b"<Item>"), method.decode(), time.monotonic() + self.delay))
        else:
            self.other += 1

    def reply(self, h, addr, code, reason, extra=()):
        to = h[b"to"][0]
        if b"tag=" not in to:
            to += b";tag=" + secrets.token_hex(4).encode()
        lines = [f"SIP/2.0 {code} {reason}".encode()]
        lines += [b"Via: " + v for v in h.get(b"via", [])]
        lines += [b"From: " + h[b"from"][0], b"To: " + to, b"Call-ID: " + h[b"call-id"][0],
                  b"CSeq: " + h[b"cseq"][0]]
        lines += [e.encode() for e in extra]
        lines += [b"Content-Length: 0", b"", b""]
        self.transport.sendto(b"\r\n".join(lines), addr)

    # ---- requests of ours toward the lower platform ----

    def _answer_received(self, first, h, body):
        call = h.get(b"call-id", [b""])[0].decode()
        code = int(first.split(b" ")[1])
        fut = self.pending.get(call)
        if code >= 200 and fut and not fut.done():
            fut.set_result((code, h, body))

    def request(self, method, uri, to, body=b"", ctype="Application/MANSCDP+xml", call=None, cseq=1,
                from_tag=None, to_tag=None, answer=True):
        """Sends a request to the lower platform; a future of its final answer when answer is set."""
        call = call or secrets.token_hex(12)
        from_tag = from_tag or secrets.token_hex(4)
        lines = [f"{method} {uri} SIP/2.0",
                 f"Via: SIP/2.0/UDP 127.0.0.1:{self.port};rport;branch=z9hG4bK{secrets.token_hex(8)}",
                 f"From: <sip:{self.sid}@{REALM}>;tag={from_tag}",
                 f"To: <{to}>" + (f";tag={to_tag}" if to_tag else ""),
                 f"Call-ID: {call}", f"CSeq: {cseq} {method}", f"Contact: <sip:{self.sid}@127.0.0.1:{self.port}>",
                 "Max-Forwards: 70"]
        if body:
            lines.append(f"Content-Type: {ctype}")
        lines += [f"Content-Length: {len(body)}", "", ""]
        fut = None
        if answer:
            fut = asyncio.get_running_loop().create_future()
            self.pending[call] = fut
        self.transport.sendto("\r\n".join(lines).encode() + body, self.lower)
        return call, from_tag, fut


class Superiors:
    """Superiors on a loop of their own thread; every call from the main thread goes through run()."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.all = []

    def run(self, coro, timeout=60):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def add(self, sid, password, delay=0.0):
        async def make():
            _, proto = await self.loop.create_datagram_endpoint(lambda: Superior(sid, password, delay),
                                                                local_addr=("127.0.0.1", 0))
            return proto
        s = self.run(make())
        self.all.append(s)
        return s

    def device_info(self, s, user, timeout=5.0):
        """A DeviceInfo query to the lower platform (as its user id): seconds until its 200."""
        async def ask():
            body = (f'<?xml version="1.0" encoding="GB2312"?>\r\n<Query>\r\n<CmdType>DeviceInfo</CmdType>\r\n'
                    f"<SN>{secrets.randbelow(100000)}</SN>\r\n<DeviceID>{user}</DeviceID>\r\n</Query>\r\n").encode()
            t = time.monotonic()
            call, _, fut = s.request("MESSAGE", f"sip:{user}@{REALM}", f"sip:{user}@{REALM}", body)
            try:
                code, _, _ = await asyncio.wait_for(fut, timeout)
            finally:
                s.pending.pop(call, None)
            return code, time.monotonic() - t
        return self.run(ask(), timeout + 5)

    def close(self):
        async def stop():
            for s in self.all:
                if s.transport:
                    s.transport.close()
        self.run(stop())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=10)


class MediaSink(asyncio.DatagramProtocol):
    """The superior's RTP receiver: packets and bytes, the first and last arrival."""

    def __init__(self):
        self.packets = self.bytes = 0
        self.first = self.last = None
        self.port = 0

    def connection_made(self, transport):
        self.transport = transport
        self.port = transport.get_extra_info("sockname")[1]

    def datagram_received(self, data, addr):
        now = time.monotonic()
        self.first = self.first or now
        self.last = now
        self.packets += 1
        self.bytes += len(data)


def play_sdp(sid, port):
    return (f"v=0\r\no={sid} 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            f"m=video {port} RTP/AVP 96 98 97\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\na=rtpmap:98 H264/90000\r\n"
            f"a=rtpmap:97 MPEG4/90000\r\ny=0200000001\r\n").encode()


class Call:
    """A superior's live INVITE for a channel and its RTP sink."""

    def __init__(self, group, s, channel):
        self.group, self.s, self.channel = group, s, channel

    def start(self, timeout=30):
        async def invite():
            _, self.sink = await self.group.loop.create_datagram_endpoint(MediaSink, local_addr=("127.0.0.1", 0))
            uri = f"sip:{self.channel}@{REALM}"
            self.call, self.tag, fut = self.s.request("INVITE", uri, uri, play_sdp(self.s.sid, self.sink.port),
                                                      ctype="APPLICATION/SDP")
            code, h, body = await asyncio.wait_for(fut, timeout)
            if code != 200:
                raise AssertionError(f"INVITE answered {code}")
            self.to_tag = re.search(rb"tag=([^;>\s]+)", h[b"to"][0]).group(1).decode()
            self.s.request("ACK", uri, uri, call=self.call, from_tag=self.tag, to_tag=self.to_tag, answer=False)
            return body
        return self.group.run(invite(), timeout + 5)

    def stop(self):
        async def bye():
            uri = f"sip:{self.channel}@{REALM}"
            _, _, fut = self.s.request("BYE", uri, uri, call=self.call, cseq=2, from_tag=self.tag, to_tag=self.to_tag)
            try:
                await asyncio.wait_for(fut, 10)
            finally:
                self.sink.transport.close()
        self.group.run(bye(), 20)
