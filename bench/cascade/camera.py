"""The camera's recording for the relay figures: H.264 from ffmpeg (720p at 25 fps, key frames
every 3 s, two B-frames) at a chosen bitrate and AAC at 48 kHz, as the e2e PS camera's frames.
The e2e camera (tests/e2e/ps_camera.py behind devices_gb.RtpPsSender) sends it as PS over RTP."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

import ps_camera  # noqa: E402


def make_clip(folder, seconds, mbps):
    """Makes the recording and has the e2e camera of (folder, seconds) send it."""
    mp4 = os.path.join(folder, "clip.mp4")
    kbps = int(mbps * 1000)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                    "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", str(seconds), "-c:v", "libx264", "-preset",
                    "veryfast", "-b:v", f"{kbps}k", "-maxrate", f"{kbps}k", "-bufsize", f"{kbps}k", "-bf", "2",
                    "-g", "75", "-x264-params", "aud=1:nal-hrd=cbr", "-c:a", "aac", "-ar", "48000", mp4],
                   check=True, timeout=600)
    clip = ps_camera.frames_of(mp4)
    os.unlink(mp4)
    # the camera's recording is made once per folder and length; this one takes its place
    ps_camera._made[(folder, seconds)] = clip
    return clip
