"""A sipp GB28181 camera for the device tests (scenarios in devices_gb/, filled in here: sipp
takes no keyword inside [authentication]) and its media: the PS camera's frames sent over RTP to
the address the server's INVITE offers, over UDP or as RFC 4571 frames over TCP."""
import os
import re
import socket
import struct
import subprocess
import time

from conftest import free_port
from ps_camera import PsCamera, pack_header, pes, stream_map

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


class GbCamera:
    def __init__(self, folder, sip_port, device, password, first, second, second_after_ms=15000, channel=""):
        self.home = os.path.join(folder, "cam_" + device)
        os.makedirs(self.home, exist_ok=True)
        marks = {"@DEVICE@": device, "@PASSWORD@": password, "@CATALOG1@": catalog(first),
                 "@CATALOG2@": catalog(second), "@CATALOG2_AFTER_MS@": str(second_after_ms)}
        for name in ("camera.xml", "answers.xml"):
            with open(os.path.join(SCENARIOS, name), encoding="utf-8") as f:
                text = f.read()
            for k, v in marks.items():
                text = text.replace(k, v)
            with open(os.path.join(self.home, name), "w", encoding="utf-8") as f:
                f.write(text)
        self.messages = os.path.join(self.home, "msg.log")
        argv = ["/usr/bin/sipp", "-sf", os.path.join(self.home, "camera.xml"), "-oocsf",
                os.path.join(self.home, "answers.xml"), "-key", "device", device, "-key", "channel",
                channel or device, "-m", "1", "-i", "127.0.0.1", "-p", str(free_port()), "-t", "u1", "-timeout",
                "600s", "-trace_msg", "-message_file", self.messages, "-trace_err", "-error_file",
                os.path.join(self.home, "err.log"), f"127.0.0.1:{sip_port}"]
        self.p = subprocess.Popen(argv, cwd=self.home, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)

    def text(self):
        try:
            with open(self.messages, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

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

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


class RtpPsSender(PsCamera):
    """The PS camera's frames to (host, port) over UDP, or over TCP when the offer says so."""

    def __init__(self, folder, offer, seconds=90):
        host, port, transport, ssrc = offer
        super().__init__(folder, port, seconds)
        self.host, self.tcp, self.ssrc = host, "TCP" in transport, ssrc & 0xFFFFFFFF

    def _run(self):
        if self.tcp:
            s = socket.create_connection((self.host, self.port), timeout=10)
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        seq = 0
        start, first = time.monotonic(), self.items[0][0]
        try:
            for dts, pts, sid, key, data in self.items:
                if self.stop.is_set():
                    break
                wait = (dts - first) / 90000 - (time.monotonic() - start)
                if wait > 0:
                    time.sleep(wait)
                unit = pack_header(dts) + (stream_map() if key else b"") + pes(sid, data, pts, dts)
                for off in range(0, len(unit), 1400):
                    chunk = unit[off:off + 1400]
                    marker = 0x80 if off + 1400 >= len(unit) else 0
                    pkt = struct.pack(">BBHII", 0x80, marker | 96, seq & 0xFFFF, dts & 0xFFFFFFFF, self.ssrc) + chunk
                    if self.tcp:
                        s.sendall(struct.pack(">H", len(pkt)) + pkt)
                    else:
                        s.sendto(pkt, (self.host, self.port))
                    seq += 1
        except OSError:
            pass  # the server ended the session
        finally:
            s.close()
