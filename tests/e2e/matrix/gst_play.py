"""Plays an RTSP URL with GStreamer's rtspsrc over TCP, decodes every track and counts the
video frames decoded over --seconds of media from the first one (by their presentation times,
as the other cells count: a loaded machine decodes slower than real time, and frames per second
of wall time would blame the stream for it; at most 30 s of wall time); then pauses and stops
the pipeline as a player does (PAUSE, TEARDOWN). Prints one JSON line {"frames", "audio",
"errors", "wall"}."""
import argparse
import json
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("--seconds", type=float, default=10)
    args = p.parse_args()
    Gst.init(None)
    pipe = Gst.Pipeline.new("play")
    src = Gst.ElementFactory.make("rtspsrc")
    src.set_property("location", args.url)
    src.set_property("protocols", "tcp")
    src.set_property("latency", 200)
    # Times from RTP alone: by arrival (the default) a publisher that a loaded machine slows
    # down would shorten the media of the window.
    src.set_property("buffer-mode", 0)
    pipe.add(src)
    counts = {"video": 0, "audio": 0}
    first = {}
    media = {"first": None, "done": False}

    def on_decoded(pad, kind):
        sink = Gst.ElementFactory.make("fakesink")
        sink.set_property("sync", False)
        pipe.add(sink)
        sink.sync_state_with_parent()
        pad.link(sink.get_static_pad("sink"))

        def probe(_pad, info):
            first.setdefault(kind, time.monotonic())
            if kind == "video":
                pts = info.get_buffer().pts
                if pts != Gst.CLOCK_TIME_NONE:
                    if media["first"] is None:
                        media["first"] = pts
                    if pts - media["first"] >= args.seconds * Gst.SECOND:
                        media["done"] = True
                if media["done"]:
                    return Gst.PadProbeReturn.OK
            counts[kind] += 1
            return Gst.PadProbeReturn.OK
        pad.add_probe(Gst.PadProbeType.BUFFER, probe)

    def on_src_pad(_src, pad):
        dec = Gst.ElementFactory.make("decodebin")
        pipe.add(dec)
        dec.connect("pad-added", lambda _d, dpad: on_decoded(
            dpad, "video" if dpad.query_caps(None).to_string().startswith("video") else "audio"))
        dec.sync_state_with_parent()
        pad.link(dec.get_static_pad("sink"))

    src.connect("pad-added", on_src_pad)
    errors = []
    bus = pipe.get_bus()

    def drain(wait_s):
        end = time.monotonic() + wait_s
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            m = bus.timed_pop_filtered(int(left * Gst.SECOND), Gst.MessageType.ERROR | Gst.MessageType.EOS)
            if m is None:
                return
            if m.type == Gst.MessageType.ERROR:
                err, dbg = m.parse_error()
                errors.append(f"{err.message} ({(dbg or '')[:200]})")
            else:
                errors.append("end of stream")
                return

    pipe.set_state(Gst.State.PLAYING)
    deadline = time.monotonic() + 30
    while not errors and time.monotonic() < deadline:
        drain(0.2)
        if media["done"]:
            break
    # The frames counted are those of the window (the first counts from its start).
    if "video" in first:
        frames = counts["video"]
    else:
        frames = 0
    pipe.set_state(Gst.State.PAUSED)
    drain(1)
    pipe.set_state(Gst.State.READY)
    drain(1)
    pipe.set_state(Gst.State.NULL)
    wall = time.monotonic() - first["video"] if "video" in first else 0
    print(json.dumps({"frames": frames, "audio": counts["audio"], "errors": errors, "wall": round(wall, 1)}),
          flush=True)


if __name__ == "__main__":
    sys.exit(main())
