"""A sipp GB28181 camera for the device tests (scenarios in devices_gb/, filled in here: sipp
takes no keyword inside [authentication]) and its media: the PS camera's frames sent over RTP to
the address the server's INVITE offers, over UDP or as RFC 4571 frames over TCP."""
import contextlib
import os
import re
import socket
import struct
import subprocess
import threading
import time

from conftest import free_port
from ps_camera import PsCamera, media
from test_stream_server import probe_codecs, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.path.join(HERE, "devices_gb")


def item(dev_id, name, parent, parental):
    return (f"<Item>\n<DeviceID>{dev_id}</DeviceID>\n<Name>{name}</Name>\n<Manufacturer>Acme</Manufacturer>\n"
            f"<Model>IPC</Model>\n<Owner>0</Owner>\n<CivilCode>340200</CivilCode>\n<Address>gate</Address>\n"
            f"<Parental>{parental}</Parental>\n<ParentID>{parent}</ParentID>\n<SafetyWay>0</SafetyWay>\n"
            f"<RegisterWay>1</RegisterWay>\n<Secrecy>0</Secrecy>\n<Status>ON</Status>\n</Item>")


def catalog(entries):
    """entries: [(id, name, parent id, parental)] as the camera reports them."""
    return (f"<SumNum>{len(entries)}</SumNum>\n<DeviceList Num=\"{len(entries)}\">\n" +
            "\n".join(item(*e) for e in entries) + "\n</DeviceList>")


@contextlib.contextmanager
def gb_platform(ombrino, password, rtp_base=None):
    """ombrino with its SIP server taking password (and RTP ports rtp_base to rtp_base + 39 when
    given), and the list of what the test starts: (platform, processes), all stopped after."""
    from devices_support import Platform, q, stop_all
    plat = Platform(ombrino)
    procs = []
    try:
        sip = {"Password": q(password)}
        if rtp_base:
            sip.update(PortStart=str(rtp_base), PortEnd=str(rtp_base + 39))
        plat.start(conf={"Sip": sip})
        plat.o.wait_port(plat.sip_port)
        yield plat, procs
    finally:
        stop_all(plat, procs)


def received_requests(message_file, method=None):
    """The requests a sipp camera received (of that method when given), each as its text, from
    its -trace_msg file."""
    try:
        with open(message_file, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    out = []
    for part in re.split(r"-{10,}[^\n]*\n[^\n]*message received[^\n]*\n", text)[1:]:
        part = part.lstrip()
        if not part.startswith("SIP/2.0") and (method is None or part.startswith(method + " ")):
            out.append(re.split(r"\n-{10,}", part)[0])
    return out


class SippCamera:
    """sipp as a camera from 127.0.0.1:port, in a folder of its own (home): the scenarios
    camera.xml (registers, keeps alive) and answers.xml (what the server asks) written there
    from the sources with the marks filled in, the messages traced into msg.log."""

    def run(self, sip_port, marks, sources, key_channel, answers=None, timeout="600s", errors=True):
        """sources: the (camera, answers) scenario files; answers: a function that rewrites the
        filled answers' text (a test's own branches added); errors: sipp's errors into err.log."""
        for src, name in zip(sources, ("camera.xml", "answers.xml")):
            with open(src, encoding="utf-8") as f:
                text = f.read()
            for k, v in marks.items():
                text = text.replace(k, v)
            if name == "answers.xml" and answers:
                text = answers(text)
            with open(os.path.join(self.home, name), "w", encoding="utf-8") as f:
                f.write(text)
        self.messages = os.path.join(self.home, "msg.log")
        argv = ["/usr/bin/sipp", "-sf", os.path.join(self.home, "camera.xml"), "-oocsf",
                os.path.join(self.home, "answers.xml"), "-key", "device", marks["@DEVICE@"], "-key", "channel",
                key_channel, "-m", "1", "-i", "127.0.0.1", "-p", str(self.port), "-t", "u1", "-timeout", timeout,
                "-trace_msg", "-message_file", self.messages]
        if errors:
            argv += ["-trace_err", "-error_file", os.path.join(self.home, "err.log")]
        self.p = subprocess.Popen(argv + [f"127.0.0.1:{sip_port}"], cwd=self.home, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def text(self):
        try:
            with open(self.messages, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def received(self, method=None):
        """The requests of that method the camera received, each as its text."""
        return received_requests(self.messages, method)

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


class GbCamera(SippCamera):
    """Registers from 127.0.0.1:port (a free one unless given: a camera that comes back uses
    its old address), keeps alive, answers the catalog query with entries and the INVITE.
    answers: a function that rewrites the filled answers scenario's text."""

    def __init__(self, folder, sip_port, device, password, entries, port=0, answers=None):
        self.port = port or free_port()
        self.home = os.path.join(folder, f"cam_{device}_{self.port}_{time.monotonic_ns()}")
        os.makedirs(self.home)
        marks = {"@DEVICE@": device, "@PASSWORD@": password, "@CATALOG@": catalog(entries)}
        self.run(sip_port, marks, (os.path.join(SCENARIOS, "camera.xml"), os.path.join(SCENARIOS, "answers.xml")),
                 device, answers=answers)

    def invite(self):
        """The media offer of the last INVITE the camera received: (host, port, transport, ssrc)."""
        text = self.text()
        at = text.rfind("INVITE sip:")
        if at < 0:
            return None
        body = text[at:at + 4000]
        m = re.search(r"m=video (\d+) ([A-Z/]+)", body)
        c = re.search(r"c=IN IP4 ([0-9.]+)", body)
        y = re.search(r"y=(\d+)", body)
        if not (m and c):
            return None
        return c.group(1), int(m.group(1)), m.group(2), int(y.group(1)) if y else 0x0BADCAFE


class RtpPsSender:
    """The PS camera's RTP to the offer's (host, port): the camera sends to a loopback socket of
    ours, which stamps the offer's SSRC and passes each packet on over UDP, or as RFC 4571
    frames over TCP when the offer says so."""

    def __init__(self, folder, offer, seconds=90):
        self.host, self.port, transport, ssrc = offer
        self.tcp, self.ssrc = "TCP" in transport, struct.pack(">I", ssrc & 0xFFFFFFFF)
        self.rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rx.bind(("127.0.0.1", 0))
        self.rx.settimeout(0.5)
        self.camera = PsCamera(folder, self.rx.getsockname()[1], seconds)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._forward, daemon=True)

    def start(self):
        self.thread.start()
        self.camera.start()
        return self

    def _connect(self, seconds=15):
        # On a loaded host the offer can be read before the receiver behind it listens.
        deadline = time.monotonic() + seconds
        while not self.done.is_set():
            try:
                return socket.create_connection((self.host, self.port), timeout=10)
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        return None

    def _forward(self):
        if self.tcp:
            out = self._connect()
            if out is None:
                return
        else:
            out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            while not self.done.is_set():
                try:
                    pkt = self.rx.recv(65536)
                except socket.timeout:
                    continue
                pkt = pkt[:8] + self.ssrc + pkt[12:]
                if self.tcp:
                    out.sendall(struct.pack(">H", len(pkt)) + pkt)
                else:
                    out.sendto(pkt, (self.host, self.port))
        except OSError:
            pass  # the server ended the session
        finally:
            out.close()

    def close(self):
        self.camera.close()
        self.done.set()
        self.thread.join(timeout=10)
        self.rx.close()


def play_until_flowing(plat, cam, channel, folder, procs, active_second):
    """Presses play on the camera's channel and sends its recording to the INVITE's offer until
    HTTP-FLV carries it; returns the play reply. On a loaded host the camera's first session can
    end before its RTP flows: the operator presses play once more, and so does this. The sender
    joins procs."""
    media(folder, 240)  # the camera's recording, ready before play is pressed
    seen = None
    for attempt in range(2):
        r = plat.play(channel, active_second=active_second)
        assert r.code == 200, r
        offer = wait_until(lambda: (cam.invite() if cam.invite() != seen else None), 30, "the INVITE at the camera")
        seen = offer
        procs.append(RtpPsSender(folder, offer, seconds=240).start())
        try:
            wait_until(lambda: probe_codecs(r.json["address"]["http_flv"]) == ["aac", "h264"], 90, "the camera's stream")
            return r
        except AssertionError:
            if attempt == 1:
                raise
            procs.pop().close()
            plat.call("DELETE", f"/channels/{channel}/play")
