#!/usr/bin/python3
"""ONVIF camera stand-in: a SOAP responder for the device, media and PTZ calls, one HTTP
listener per camera on 127.0.0.1 (port 0). It checks the WS-Security UsernameToken digest with
zeep's own code and refuses a wrong or missing one with a NotAuthorized fault; every request it
gets is appended to --log as one JSON line (port, path, action, auth, body, authorization).

  /usr/bin/python3 tests/support/onvif_camera.py --cameras 2 --dead 1 --user admin --password pw
  prints "ready PORT PORT", then "dead PORT" (those accept and never answer), then "ctrl PORT":
  a stream server's control API stand-in that records what it gets (action "ctrl" and the path)
  and answers success; ends on SIGTERM or when its stdin closes.
"""
import argparse
import asyncio
import base64
import json
import os
import signal
import sys
import xml.etree.ElementTree as ET

from zeep.wsse.username import UsernameToken

SOAP = "http://www.w3.org/2003/05/soap-envelope"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"


class RawNonce(str):
    """zeep encodes its nonce text as UTF-8; ours is Base64 of raw bytes, so hand zeep the bytes."""

    def encode(self, *a, **k):
        return self.raw


class Created:
    """The creation time exactly as the client wrote it (zeep would drop a fraction)."""

    def __init__(self, text):
        self.text = text

    def replace(self, **k):
        return self

    def isoformat(self):
        return self.text


def expected_digest(password, nonce_text, created_text):
    nonce = RawNonce(nonce_text)
    nonce.raw = base64.b64decode(nonce_text)
    token = UsernameToken("ignored", password, use_digest=True, nonce=nonce, created=Created(created_text))
    return token._create_password_digest()[0].text


def local(tag):
    return tag.rsplit("}", 1)[-1]


def find_local(node, name):
    for c in node:
        if local(c.tag) == name:
            return c
    return None


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?><env:Envelope xmlns:env="%s" '
            'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" '
            'xmlns:tptz="http://www.onvif.org/ver20/ptz/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema" '
            'xmlns:ter="http://www.onvif.org/ver10/error"><env:Body>%s</env:Body></env:Envelope>' % (SOAP, body))


def fault(subcode, reason):
    return envelope('<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>%s</env:Value>'
                    '</env:Subcode></env:Code><env:Reason><env:Text xml:lang="en">%s</env:Text></env:Reason>'
                    '</env:Fault>' % (subcode, reason))


class Camera:
    def __init__(self, args, log):
        self.args = args
        self.log = log
        self.port = 0
        self.presets = {}

    def check_auth(self, root):
        if not self.args.user:
            return True
        header = find_local(root, "Header")
        sec = find_local(header, "Security") if header is not None else None
        tok = find_local(sec, "UsernameToken") if sec is not None else None
        if tok is None:
            return False
        parts = {local(c.tag): (c.text or "") for c in tok}
        if parts.get("Username") != self.args.user:
            return False
        try:
            want = expected_digest(self.args.password, parts.get("Nonce", ""), parts.get("Created", ""))
        except Exception:
            return False
        return want == parts.get("Password")

    def answer(self, action, op):
        host = "%s:%d" % (self.args.host, self.port)
        token = lambda: (op.findtext("{*}ProfileToken") or "").strip()
        if action == "GetCapabilities":
            # The media service is reported at another host: the client must call the one it knows.
            return envelope(
                '<tds:GetCapabilitiesResponse><tds:Capabilities>'
                '<tt:Device><tt:XAddr>http://%s/onvif/device_service</tt:XAddr></tt:Device>'
                '<tt:Events><tt:XAddr>http://%s/onvif/event_service</tt:XAddr></tt:Events>'
                '<tt:Media><tt:XAddr>http://10.255.255.1:8999/onvif/media_service</tt:XAddr>'
                '<tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP>'
                '<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>'
                '<tt:PTZ><tt:XAddr>http://%s/onvif/ptz_service</tt:XAddr></tt:PTZ>'
                '</tds:Capabilities></tds:GetCapabilitiesResponse>' % (host, host, host))
        if action == "GetDeviceInformation":
            return envelope('<tds:GetDeviceInformationResponse><tds:Manufacturer>Stand-in</tds:Manufacturer>'
                            '<tds:Model>SI-%d</tds:Model><tds:FirmwareVersion>1.0</tds:FirmwareVersion>'
                            '<tds:SerialNumber>%d</tds:SerialNumber><tds:HardwareId>1</tds:HardwareId>'
                            '</tds:GetDeviceInformationResponse>' % (self.port, self.port))
        if action == "GetProfiles":
            names = ["main", "sub", "third", "fourth"]
            ps = "".join('<trt:Profiles token="profile_%d" fixed="true"><tt:Name>%s</tt:Name></trt:Profiles>'
                         % (i + 1, names[i % 4]) for i in range(self.args.profiles))
            return envelope('<trt:GetProfilesResponse>%s</trt:GetProfilesResponse>' % ps)
        if action == "GetStreamUri":
            uri = self.args.rtsp or "rtsp://127.0.0.1:554/%s" % token()
            return envelope('<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>%s</tt:Uri>'
                            '<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>'
                            '<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>'
                            '</trt:MediaUri></trt:GetStreamUriResponse>' % uri)
        if action == "GetSnapshotUri":
            return envelope('<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>http://%s/snapshot/%s.jpg</tt:Uri>'
                            '</trt:MediaUri></trt:GetSnapshotUriResponse>' % (host, token()))
        if action == "SetPreset":
            t = (op.findtext("{*}PresetToken") or "").strip() or "preset_%d" % (len(self.presets) + 1)
            self.presets[t] = (op.findtext("{*}PresetName") or "").strip()
            return envelope('<tptz:SetPresetResponse><tptz:PresetToken>%s</tptz:PresetToken>'
                            '</tptz:SetPresetResponse>' % t)
        if action == "GetPresets":
            ps = "".join('<tptz:Preset token="%s"><tt:Name>%s</tt:Name><tt:PTZPosition>'
                         '<tt:PanTilt x="0.5" y="-0.25"/><tt:Zoom x="1"/></tt:PTZPosition></tptz:Preset>'
                         % (t, n) for t, n in self.presets.items())
            return envelope('<tptz:GetPresetsResponse>%s</tptz:GetPresetsResponse>' % ps)
        if action == "RemovePreset":
            self.presets.pop((op.findtext("{*}PresetToken") or "").strip(), None)
        if action == "GetNetworkInterfaces":
            # Two interfaces: the later one overwrites only what it holds.
            return envelope(
                '<tds:GetNetworkInterfacesResponse>'
                '<tds:NetworkInterfaces token="eth0"><tt:Enabled>true</tt:Enabled>'
                '<tt:Info><tt:Name>eth0</tt:Name><tt:HwAddress>00:11:22:33:44:55</tt:HwAddress><tt:MTU>1500</tt:MTU></tt:Info>'
                '<tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual><tt:Address>%s</tt:Address>'
                '<tt:PrefixLength>24</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4>'
                '</tds:NetworkInterfaces>'
                '<tds:NetworkInterfaces token="eth1"><tt:Info><tt:MTU>9000</tt:MTU></tt:Info></tds:NetworkInterfaces>'
                '</tds:GetNetworkInterfacesResponse>' % self.args.host)
        if action == "GetStorageConfigurations":
            return envelope(
                '<tds:GetStorageConfigurationsResponse><tds:StorageConfigurations token="sd1">'
                '<tds:Data type="LocalStorage"><tt:LocalPath>/mnt/sd</tt:LocalPath><tt:StorageUri>file:///mnt/sd</tt:StorageUri>'
                '<tt:User><tt:UserName>nas</tt:UserName><tt:Password>nas-secret</tt:Password></tt:User></tds:Data>'
                '</tds:StorageConfigurations></tds:GetStorageConfigurationsResponse>')
        if action == "GetSystemDateAndTime":
            return envelope(
                '<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>'
                '<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>CST-8</tt:TZ></tt:TimeZone>'
                '<tt:UTCDateTime><tt:Time><tt:Hour>3</tt:Hour><tt:Minute>4</tt:Minute><tt:Second>5</tt:Second></tt:Time>'
                '<tt:Date><tt:Year>2026</tt:Year><tt:Month>12</tt:Month><tt:Day>16</tt:Day></tt:Date></tt:UTCDateTime>'
                '</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>')
        if action == "SystemReboot":
            return envelope('<tds:SystemRebootResponse><tds:Message>Rebooting in 30 seconds</tds:Message>'
                            '</tds:SystemRebootResponse>')
        if action == "GetPresetTours":
            return envelope(
                '<tptz:GetPresetToursResponse><tptz:PresetTour token="tour_1"><tt:Name>Round</tt:Name>'
                '<tt:Status><tt:State>Idle</tt:State></tt:Status><tt:AutoStart>true</tt:AutoStart>'
                '<tt:StartingCondition><tt:RecurringTime>3</tt:RecurringTime><tt:Direction>Forward</tt:Direction>'
                '</tt:StartingCondition>'
                '<tt:TourSpot><tt:PresetDetail><tt:PresetToken>1</tt:PresetToken></tt:PresetDetail>'
                '<tt:StayTime>PT10S</tt:StayTime></tt:TourSpot>'
                '<tt:TourSpot><tt:PresetDetail><tt:PresetToken>2</tt:PresetToken></tt:PresetDetail>'
                '<tt:StayTime>PT5S</tt:StayTime></tt:TourSpot>'
                '</tptz:PresetTour></tptz:GetPresetToursResponse>')
        if action in ("ContinuousMove", "RelativeMove", "Stop", "GotoPreset", "RemovePreset"):
            return envelope('<tptz:%sResponse/>' % action)
        return None

    def record(self, **kw):
        kw["port"] = self.port
        self.log.write(json.dumps(kw) + "\n")
        self.log.flush()

    def handle(self, method, path, headers, body):
        if method == "GET" and path.startswith("/snapshot/"):
            self.record(path=path, action="snapshot", auth=None, body="",
                        authorization=headers.get("authorization", ""))
            return 200, "image/jpeg", b"\xff\xd8\xff\xe0stand-in-jpeg" + path.encode() + b"\xff\xd9"
        text = body.decode("utf-8", "replace")
        try:
            root = ET.fromstring(body)
            op = find_local(root, "Body")[0]
            action = local(op.tag)
        except Exception:
            self.record(path=path, action="", auth=False, body=text)
            return 400, "application/soap+xml", fault("ter:InvalidArgVal", "malformed request").encode()
        ok = self.check_auth(root)
        if action == "GetCapabilities" and self.args.anonymous_capabilities and find_local(root, "Header") is not None:
            ok = ok or find_local(find_local(root, "Header"), "Security") is None
        self.record(path=path, action=action, auth=ok, body=text)
        if not ok:
            return 400, "application/soap+xml", fault("ter:NotAuthorized", "Sender not Authorized").encode()
        for f in self.args.fault:
            name, status = f.split("=")
            if name == action:
                return int(status), "application/soap+xml", fault("ter:InvalidArgVal", "refused by test").encode()
        out = self.answer(action, op)
        if out is None:
            return 400, "application/soap+xml", fault("ter:ActionNotSupported", "not supported").encode()
        return 200, "application/soap+xml; charset=utf-8", out.encode()

    async def serve(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                method, path, _ = line.decode("latin-1").split(" ", 2)
                headers = {}
                while True:
                    h = await reader.readline()
                    if h in (b"\r\n", b"\n", b""):
                        break
                    k, v = h.decode("latin-1").split(":", 1)
                    headers[k.strip().lower()] = v.strip()
                n = int(headers.get("content-length", "0"))
                body = await reader.readexactly(n) if n else b""
                status, ctype, out = self.handle(method, path, headers, body)
                writer.write(b"HTTP/1.1 %d X\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
                             % (status, ctype.encode(), len(out)) + out)
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, ValueError):
            pass
        finally:
            writer.close()


class StreamServer(Camera):
    def handle(self, method, path, headers, body):
        self.record(path=path, action="ctrl", auth=None, body=body.decode("utf-8", "replace"))
        return 200, "application/json", b'{"error_code":0,"desp":"succ","data":{}}'


async def hang(reader, writer):
    # A dead camera: the connection opens, nothing ever comes back.
    try:
        await reader.read()
    except ConnectionError:
        pass
    writer.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cameras", type=int, default=1)
    p.add_argument("--dead", type=int, default=0)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--profiles", type=int, default=2)
    p.add_argument("--rtsp", default="")
    p.add_argument("--anonymous-capabilities", action="store_true")
    p.add_argument("--log", default=os.devnull)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--fault", action="append", default=[],
                   help="ACTION=STATUS: answer that call with this status and a SOAP fault")
    args = p.parse_args()
    log = open(args.log, "a")
    servers, ports, dead = [], [], []
    for _ in range(args.cameras):
        cam = Camera(args, log)
        s = await asyncio.start_server(cam.serve, args.host, 0, backlog=512)
        cam.port = s.sockets[0].getsockname()[1]
        servers.append(s)
        ports.append(cam.port)
    for _ in range(args.dead):
        s = await asyncio.start_server(hang, args.host, 0, backlog=512)
        servers.append(s)
        dead.append(s.sockets[0].getsockname()[1])
    ctrl = StreamServer(args, log)
    s = await asyncio.start_server(ctrl.serve, args.host, 0)
    ctrl.port = s.sockets[0].getsockname()[1]
    servers.append(s)
    print("ready " + " ".join(map(str, ports)), flush=True)
    print("dead " + " ".join(map(str, dead)), flush=True)
    print("ctrl %d" % ctrl.port, flush=True)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(None))
    loop.add_reader(sys.stdin.fileno(), lambda: (os.read(sys.stdin.fileno(), 4096) or stop.done() or
                                                 stop.set_result(None)))
    await stop


if __name__ == "__main__":
    asyncio.run(main())
