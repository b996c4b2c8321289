"""An RTSP camera publishing over UDP while the stream server's loops are starved: the whole
server pinned to one core beside busy neighbours on that core, and stopped outright for 1.5 s
at a time, so its UDP receivers fall seconds behind and then take a backlog at once (and the
kernel drops what does not fit). An HTTP-FLV reader still decodes without one error: whatever
is lost costs whole pictures up to the next key frame, never parts of one."""
import os
import signal
import subprocess
import sys
import time

from rtsp_camera import rtspvaz  # noqa: F401 (fixture)
from test_stream_server import wait_until

NEIGHBOURS = 4
STALLS = 5


def publish(url):
    # A camera's stream: a key frame every 2 s, B-frames, 48 kHz audio.
    return subprocess.Popen(
        ["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "60", "-c:v", "libx264",
         "-preset", "ultrafast", "-g", "50", "-bf", "2", "-x264-params", "slices=1:threads=1",
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "rtsp", "-rtsp_transport", "udp", url],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def test_a_starved_rtsp_input_drops_only_whole_pictures(rtspvaz):
    rtspvaz.start_rtsp()
    cam = publish(rtspvaz.rtsp("live/starved"))
    rtspvaz.procs.append(cam)
    wait_until(lambda: subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "5000000", rtspvaz.flv("starved")],
                                      capture_output=True, timeout=30).returncode == 0, 60, "the stream plays")
    core = str(max(os.sched_getaffinity(0)))
    pid = rtspvaz.o.proc.pid
    subprocess.run(["taskset", "-a", "-p", "-c", core, str(pid)], check=True, capture_output=True)
    busy = [subprocess.Popen(["taskset", "-c", core, sys.executable, "-c", "while True: pass"])
            for _ in range(NEIGHBOURS)]
    reader = None
    try:
        time.sleep(2)
        reader = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "15000000", "-i",
                                   rtspvaz.flv("starved"), "-t", "20", "-f", "framecrc", "-"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(2)
        for _ in range(STALLS):
            os.kill(pid, signal.SIGSTOP)
            time.sleep(1.5)
            os.kill(pid, signal.SIGCONT)
            time.sleep(1.5)
        out, err = reader.communicate(timeout=180)
    finally:
        os.kill(pid, signal.SIGCONT)
        if reader is not None and reader.poll() is None:
            reader.kill()
            reader.wait()
        for b in busy:
            b.kill()
            b.wait()
    frames = sum(1 for line in out.decode().splitlines() if line and not line.startswith("#"))
    errors = [line for line in err.decode("utf-8", "replace").splitlines() if line.strip()]
    assert frames > 25, (frames, errors[:20])
    assert errors == [], errors[:20]
