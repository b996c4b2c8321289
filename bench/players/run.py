"""Starts ombrino in a temporary folder on free loopback ports, publishes a camera-like
stream with ffmpeg over RTMP (or RTSP) and runs players_load against it for each kind asked; prints the
figures. Everything it starts, it stops. Settings from the environment (see run.sh)."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import conftest as e2e  # noqa: E402
from test_stream_server import StreamServer, q  # noqa: E402


def env(name, default):
    return os.environ.get(name, default)


def profile_server(s, root, seconds):
    """The server's own CPU and heap profiles (/debug/pprof) during the load, read with google-pprof."""
    time.sleep(min(10, seconds // 3))
    base = f"http://127.0.0.1:{s.http_port}/debug/pprof"
    for name, url in (("profile", f"{base}/profile?seconds={max(1, seconds // 2)}"), ("heap", f"{base}/heap")):
        path = os.path.join(root, name + ".prof")
        subprocess.run(["curl", "-sS", "-o", path, url], timeout=seconds + 30, check=False)
        keep = env("PROFILE_DIR", "")
        if keep:
            os.makedirs(keep, exist_ok=True)
            shutil.copy(path, os.path.join(keep, name + ".prof"))
        rep = subprocess.run(["google-pprof", "--text", s.o.bin, path], capture_output=True, timeout=300)
        print(f"-- google-pprof --text ({name}):")
        print("\n".join(rep.stdout.decode(errors="replace").splitlines()[:25]), flush=True)


def main():
    load = env("PLAYERS_LOAD", "")
    kinds = env("KINDS", "flv wsflv ts rtmp").split()
    seconds = env("SECONDS", "30")
    threads = env("THREADS", "4")
    bitrate = env("BITRATE", "600k")
    perf = env("PERF", "") == "1"
    merge = env("MERGE_WRITE_SIZE", "0")
    pprof = env("PPROF", "") == "1"
    root = tempfile.mkdtemp(prefix="players-run-")
    o = e2e.Ombrino(root)
    s = StreamServer(o)
    pub = None
    results = []
    try:
        rtsp_port = e2e.free_port()
        s.start({"RtmpConfig": {"MergeWriteSize": merge}, "PprofConfig": {"Enable": "true" if pprof else "false"},
                 "RtspConfig": {"Enable": "true", "Addr": q(f"127.0.0.1:{rtsp_port}")}})
        # INPUT=rtsp publishes the camera over RTSP (TCP) instead, the way cameras reach the server.
        rtsp_in = env("INPUT", "rtmp") == "rtsp"
        fmt = ["-f", "rtsp", "-rtsp_transport", "tcp"] if rtsp_in else ["-f", "flv"]
        enc = ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-b:v", bitrate, "-maxrate", bitrate,
               "-bufsize", bitrate, "-g", "50", "-bf", "2", "-c:a", "aac", "-ar", "48000", "-b:a", "64k"]
        src = ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000"]
        if env("PREENCODE", "") == "1":
            # Encoded once up front and sent as it is, so a loaded machine cannot make the
            # publisher itself fall behind real time (which shows as delay of every player).
            clip = os.path.join(root, "camera.flv")
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *src, "-t", "60", *enc, "-f", "flv", clip], check=True,
                           timeout=600)
            camera = ["-re", "-stream_loop", "-1", "-i", clip, "-c", "copy", *fmt]
        else:
            camera = ["-re", *src, *enc, *fmt]
        target = f"rtsp://127.0.0.1:{rtsp_port}/live/cam1" if rtsp_in else s.rtmp()
        pub = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *camera, target],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        s.procs.append(pub)
        s.wait_playable(s.flv())
        time.sleep(3)
        for kind in kinds:
            n = env("RTMP_PLAYERS", "100") if kind == "rtmp" else env("PLAYERS", "1000")
            cmd = [load, "--kind", kind, "--players", n, "--threads", threads, "--seconds", seconds,
                   "--http-port", str(s.http_port), "--rtmp-port", str(s.rtmp_port), "--rtsp-port", str(rtsp_port),
                   "--pid", str(o.proc.pid), "--sources", env("SOURCES", "1")]
            perf_proc = None
            if perf and kind == kinds[0]:
                perf_proc = subprocess.Popen(["perf", "record", "-g", "-o", os.path.join(root, "perf.data"),
                                              "-p", str(o.proc.pid), "--", "sleep", str(int(float(seconds)) + 5)],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            print(f"== {kind}: {n} players for {seconds} s", flush=True)
            run = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if pprof and kind == kinds[0]:
                profile_server(s, root, int(float(seconds)))
            out, err = run.communicate(timeout=int(float(seconds)) + 600)
            r = subprocess.CompletedProcess(cmd, run.returncode, out, err)
            sys.stdout.write(r.stdout.decode())
            if r.returncode != 0:
                sys.stdout.write(r.stderr.decode()[-2000:])
            results.append((kind, r.returncode))
            if perf_proc:
                perf_proc.wait()
                rep = subprocess.run(["perf", "report", "--stdio", "--no-children", "-i", os.path.join(root, "perf.data"),
                                      "--percent-limit", "1.5", "--sort", "symbol"], capture_output=True, timeout=600)
                out = env("PERF_OUT", "")
                if out:
                    with open(out, "wb") as f:
                        f.write(rep.stdout)
                    print(f"perf report written to {out}")
            time.sleep(2)
        if pub.poll() is not None:
            print("publisher ended:", pub.stderr.read().decode()[-1000:])
    finally:
        s.close()
        if o.proc is not None and o.proc.poll() is None:
            o.stop(signal.SIGTERM)
        o.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if all(rc == 0 for _, rc in results) else 1


if __name__ == "__main__":
    sys.exit(main())
