#!/usr/bin/python3
"""An RTSP camera stand-in on GStreamer's RTSP server library, for tests.

  /usr/bin/python3 tests/support/gst_rtsp_camera.py --port P [--mount SPEC]...
      [--session-timeout SECONDS]

SPEC is /path=CODECS[,tcp-only][,no-get-parameter][,auth=USER:PASS], CODECS one of
h264, h265, h264+aac, h264+pcma, h265+aac, h265+pcma, aac, pcma, pcmu. Every mount serves live test sources (video with a
key frame every 2 s and B-frames, AAC at 48 kHz, G.711 at 8 kHz), shared by its players.
tcp-only answers a UDP SETUP with 461, no-get-parameter answers GET_PARAMETER with 501 and
leaves it out of OPTIONS' Public list, auth asks for Digest credentials. --session-timeout
sets the RTSP session timeout (the library's 60 s otherwise) and drops sessions past it.

--port 0 picks a free port. Once listening, one line "ready PORT" goes to stdout. SIGTERM or
SIGINT ends it cleanly.

The server runs in a child process that is started again on the same port when it dies of a
signal, as a camera's watchdog reboots it: under load GStreamer's RTSP server library can abort
on an assertion of its own (gst_rtsp_media_get_rates) while a player starts.
"""

import argparse
import ctypes
import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

# 25 frames/s, so 50 frames between key frames is 2 s.
_VIDEO_SRC = ("videotestsrc is-live=true pattern=ball ! "
              "video/x-raw,width=320,height=240,framerate=25/1 ! videoconvert ! ")
_H264 = (_VIDEO_SRC +
         "x264enc speed-preset=superfast key-int-max=50 bframes=2 b-adapt=false "
         "bitrate=600 threads=1 ! video/x-h264,profile=main ! "
         "rtph264pay name=pay{n} pt={pt} config-interval=-1")
_H265 = (_VIDEO_SRC +
         "x265enc speed-preset=ultrafast key-int-max=50 bitrate=600 "
         "option-string=bframes=2:pools=1:frame-threads=1 ! "
         "rtph265pay name=pay{n} pt={pt} config-interval=-1")
_AAC = ("audiotestsrc is-live=true wave=sine freq=440 volume=0.3 ! "
        "audio/x-raw,rate=48000,channels=2 ! audioconvert ! voaacenc bitrate=64000 ! "
        "rtpmp4gpay name=pay{n} pt={pt}")
_G711_SRC = ("audiotestsrc is-live=true wave=sine freq=440 volume=0.3 samplesperbuffer=160 ! "
             "audio/x-raw,rate=8000,channels=1 ! ")
_PCMA = _G711_SRC + "alawenc ! rtppcmapay name=pay{n} pt=8"
_PCMU = _G711_SRC + "mulawenc ! rtppcmupay name=pay{n} pt=0"

_CODECS = {
    "h264": [(_H264, 96)],
    "h265": [(_H265, 96)],
    "h264+aac": [(_H264, 96), (_AAC, 97)],
    "h264+pcma": [(_H264, 96), (_PCMA, 8)],
    "h265+aac": [(_H265, 96), (_AAC, 97)],
    "h265+pcma": [(_H265, 96), (_PCMA, 8)],
    "aac": [(_AAC, 97)],
    "pcma": [(_PCMA, 8)],
    "pcmu": [(_PCMU, 0)],
}


class Mount:
    def __init__(self, spec):
        path, sep, rest = spec.partition("=")
        if not sep or not path.startswith("/"):
            raise ValueError(f"mount {spec!r}: want /path=CODECS[,options]")
        fields = rest.split(",")
        if fields[0] not in _CODECS:
            raise ValueError(f"mount {spec!r}: codecs must be one of {', '.join(_CODECS)}")
        self.path = path
        self.codecs = fields[0]
        self.tcp_only = False
        self.no_get_parameter = False
        self.user = None
        self.password = None
        for opt in fields[1:]:
            if opt == "tcp-only":
                self.tcp_only = True
            elif opt == "no-get-parameter":
                self.no_get_parameter = True
            elif opt.startswith("auth=") and ":" in opt:
                self.user, self.password = opt[len("auth="):].split(":", 1)
            else:
                raise ValueError(f"mount {spec!r}: unknown option {opt!r}")

    def launch(self):
        parts = [tmpl.format(n=n, pt=pt) for n, (tmpl, pt) in enumerate(_CODECS[self.codecs])]
        return "( " + " ".join(parts) + " )"


def _permissions(factory, role):
    factory.add_role_from_structure(Gst.Structure.new_from_string(
        f"{role}, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))


class _MountAuth(GstRtspServer.RTSPAuth):
    """Digest credentials on some mounts only: the others open without any."""

    def __init__(self):
        super().__init__()
        self.open_factories = []

    def do_check(self, ctx, check):
        if check.startswith("auth.check.media.factory.") and any(
                ctx.factory == f for f in self.open_factories):
            return True
        return GstRtspServer.RTSPAuth.do_check(self, ctx, check)


def build_server(port, mounts, session_timeout, address="127.0.0.1"):
    server = GstRtspServer.RTSPServer()
    server.set_address(address)
    server.set_service(str(port))

    auth = None
    if any(m.user for m in mounts):
        auth = _MountAuth()
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        auth.set_realm("camera")
        server.set_auth(auth)

    refuse_get = set()
    for n, m in enumerate(mounts):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(m.launch())
        factory.set_shared(True)
        if m.tcp_only:
            factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
        if auth is not None:
            if m.user:
                role = f"user{n}"
                token = GstRtspServer.RTSPToken()
                token.set_string("media.factory.role", role)
                auth.add_digest(m.user, m.password, token)
                _permissions(factory, role)
            else:
                auth.open_factories.append(factory)
        if m.no_get_parameter:
            refuse_get.add(m.path)
        server.get_mount_points().add_factory(m.path, factory)

    def on_client(_server, client):
        client.connect("pre-get-parameter-request", on_get_parameter)
        client.connect("pre-options-request", on_options)
        client.connect("send-message", on_send)
        if session_timeout:
            client.connect("new-session", lambda _c, sess: sess.set_timeout(session_timeout))

    def refused(ctx):
        uri = ctx.uri
        return uri is not None and any(uri.abspath.startswith(p) for p in refuse_get)

    def on_get_parameter(_client, ctx):
        if refused(ctx):
            return GstRtsp.RTSPStatusCode.NOT_IMPLEMENTED
        return GstRtsp.RTSPStatusCode.OK

    def on_options(client, ctx):
        client.refuse_get_next = refused(ctx)
        return GstRtsp.RTSPStatusCode.OK

    def on_send(client, _ctx, msg):
        # Such a mount lists no GET_PARAMETER in its answer to OPTIONS either.
        if not getattr(client, "refuse_get_next", False):
            return
        res, public = msg.get_header(GstRtsp.RTSPHeaderField.PUBLIC, 0)
        if res != GstRtsp.RTSPResult.OK or public is None:
            return
        client.refuse_get_next = False
        methods = [p.strip() for p in public.split(",") if p.strip() != "GET_PARAMETER"]
        msg.remove_header(GstRtsp.RTSPHeaderField.PUBLIC, -1)
        msg.add_header(GstRtsp.RTSPHeaderField.PUBLIC, ", ".join(methods))

    server.connect("client-connected", on_client)
    return server


def _die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def supervise(args):
    """Runs the server as a child and starts it again when it dies of a signal."""
    stopping = False
    child = None

    def stop(signum, _frame):
        nonlocal stopping
        stopping = True
        if child is not None and child.poll() is None:
            child.send_signal(signum)

    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, stop)
    port, up, tries = args.port, False, 0
    while not stopping:
        cmd = [sys.executable, os.path.abspath(__file__), "--serve", "--port", str(port)]
        for m in args.mount:
            cmd += ["--mount", m]
        if args.session_timeout:
            cmd += ["--session-timeout", str(args.session_timeout)]
        cmd += ["--address", args.address]
        child = subprocess.Popen(cmd, stdout=subprocess.PIPE, preexec_fn=_die_with_parent)
        if stopping:
            child.terminate()
        line = child.stdout.readline()
        if line.startswith(b"ready "):
            port, tries = int(line.split()[1]), 0
            if not up:
                up = True
                print(line.decode().strip(), flush=True)
        rc = child.wait()
        child.stdout.close()
        if stopping or not up:
            return 0 if stopping else (rc or 1)
        if rc >= 0 and line.startswith(b"ready "):
            return rc
        # Died of a signal, or could not listen again yet: the port's old connections linger.
        tries += 1
        if tries > 20:
            return 1
        print(f"camera stand-in ended ({rc}); starting again on port {port}", file=sys.stderr, flush=True)
        time.sleep(0.5)
    return 0


def main():
    ap = argparse.ArgumentParser(description="RTSP camera stand-in for tests")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--mount", action="append", default=[], metavar="SPEC")
    ap.add_argument("--session-timeout", type=int, default=0, metavar="SECONDS")
    # A camera on another machine listens on its own address (inside the test's namespace).
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    try:
        mounts = [Mount(s) for s in (args.mount or ["/live=h264"])]
    except ValueError as e:
        ap.error(str(e))
    if not args.serve:
        return supervise(args)

    Gst.init(None)
    loop = GLib.MainLoop()
    server = build_server(args.port, mounts, args.session_timeout, args.address)
    if server.attach(None) == 0:
        print(f"cannot listen on port {args.port}", file=sys.stderr)
        return 1
    if args.session_timeout:
        # Sessions whose players went silent longer than their timeout are dropped, as cameras do.
        pool = server.get_session_pool()
        GLib.timeout_add_seconds(1, lambda: pool.cleanup() >= 0)
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
    print(f"ready {server.get_bound_port()}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
