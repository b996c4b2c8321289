"""The browser's H.265 software decoder (libde265 in WebAssembly, in a worker) in headless
Chromium, loaded from the running server as the player loads it: the .wasm is served as
application/wasm; H.265 clips from ffmpeg/libx265 (B-frames and open GOPs, a key frame every
2 s with its parameter sets, a height that the conformance window crops, 8 and 10 bits) give
one picture per frame, in presentation order, of the right size, matching ffmpeg's own decode;
without B-frames each unit's picture comes before the next unit; garbage and a key frame cut in
half give errors or nothing but leave the worker decoding; after a close, units give nothing and
the worker opens again."""
import base64
import gzip
import json
import os
import re
import subprocess
import urllib.request

import pytest

from conftest import run_ui_driver

HERE = os.path.dirname(os.path.abspath(__file__))
DECODER = os.path.join(HERE, "..", "..", "web", "public", "decoder")
FPS, SECONDS = 25, 3
VCL_MAX, VPS, AUD, SEI_PREFIX = 31, 32, 35, 39


def www_dir():
    """The built interface beside the executable's build tree (the worker's name is hashed)."""
    d = os.path.dirname(os.path.abspath(os.environ["OMBRINO_BIN"]))
    while d != "/" and not os.path.exists(os.path.join(d, "CMakeCache.txt")):
        d = os.path.dirname(d)
    return os.path.join(d, "internal", "web", "www", "ombrinowww")


def worker_asset():
    assets = os.path.join(www_dir(), "assets")
    for name in sorted(os.listdir(assets)):
        if re.fullmatch(r"hevc-worker-[A-Za-z0-9_-]{8}\.js", name):
            with open(os.path.join(assets, name), encoding="utf-8") as f:
                if "hevc-decoder.js" in f.read():
                    return "assets/" + name
    pytest.fail(f"the built interface ({assets}) holds no H.265 decoder worker")


def access_units(stream):
    """Splits an Annex-B stream into access units: a new one starts at a parameter set, AUD or
    prefix SEI after a picture's slices, or at a slice that begins a picture."""
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", stream)]
    units, current, has_vcl = [], None, False
    for i, s in enumerate(starts):
        begin = s - 1 if s > 0 and stream[s - 1] == 0 else s
        end = starts[i + 1] if i + 1 < len(starts) else len(stream)
        if i + 1 < len(starts) and stream[end - 1] == 0:
            end -= 1
        nal = stream[s + 3:end]
        kind = (nal[0] >> 1) & 0x3F
        first_slice = kind <= VCL_MAX and nal[2] & 0x80
        if current is None or (has_vcl and (first_slice or VPS <= kind <= AUD or kind == SEI_PREFIX)):
            current, has_vcl = bytearray(), False
            units.append(current)
        current += stream[begin:end]
        has_vcl = has_vcl or kind <= VCL_MAX
    return [bytes(u) for u in units]


def make_clip(tmp, name, size, pix_fmt, bframes=3):
    """An H.265 clip as the player feeds it (units in decode order with their presentation
    times) and ffmpeg's decode of it (I420, 8 bits, display order)."""
    mp4, annexb, ref = (os.path.join(tmp, f"{name}.{ext}") for ext in ("mp4", "hevc", "yuv"))
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={size}:rate={FPS}", "-t", str(SECONDS), "-c:v", "libx265", "-pix_fmt", pix_fmt,
                    "-x265-params", f"keyint={2 * FPS}:min-keyint={2 * FPS}:bframes={bframes}:log-level=error", mp4],
                   check=True, timeout=120)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", mp4, "-c:v", "copy", "-bsf:v",
                    "hevc_mp4toannexb", "-f", "hevc", annexb], check=True, timeout=60)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", mp4, "-f", "rawvideo", "-pix_fmt",
                    "yuv420p", ref], check=True, timeout=60)
    probe = json.loads(subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                       "packet=pts_time,flags", "-of", "json", mp4],
                                      capture_output=True, check=True, text=True).stdout)["packets"]
    with open(annexb, "rb") as f:
        units = access_units(f.read())
    assert len(units) == len(probe) == FPS * SECONDS
    aus = [{"data": base64.b64encode(u).decode(), "pts": round(float(p["pts_time"]) * 1000, 3),
            "key": "K" in p["flags"]} for u, p in zip(units, probe)]
    assert sum(a["key"] for a in aus) == SECONDS // 2 + 1
    # With B-frames decode order is not display order.
    assert ([a["pts"] for a in aus] != sorted(a["pts"] for a in aus)) == (bframes > 0)
    w, h = map(int, size.split("x"))
    return {"name": name, "aus": aus, "ref": ref, "width": w, "height": h}


def run_driver(page, worker, plan_file):
    out = run_ui_driver("ui_hevc_decoder.js", page, worker, plan_file)
    assert out["ok"], out.get("why")
    return out


def test_wasm_served_as_wasm(running):
    url = f"http://127.0.0.1:{running.http_port}/cloud/decoder/hevc-decoder.wasm"
    with open(os.path.join(DECODER, "hevc-decoder.wasm"), "rb") as f:
        want = f.read()
    assert want[:4] == b"\0asm"
    for encoding in ("identity", "gzip"):
        req = urllib.request.Request(url, headers={"Accept-Encoding": encoding})
        with urllib.request.urlopen(req, timeout=10) as r:
            assert r.status == 200
            assert r.headers["Content-Type"] == "application/wasm"
            body = r.read()
            if r.headers.get("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
        assert body == want, encoding


def check_pictures(got, clip, shown):
    """shown: the presentation times of the frames that should come out."""
    pics = got["pictures"]
    assert len(pics) == len(shown), got
    assert {(p["width"], p["height"]) for p in pics} == {(clip["width"], clip["height"])}
    cw, ch = (clip["width"] + 1) // 2, (clip["height"] + 1) // 2
    for p in pics:
        assert p["strideY"] >= p["width"] and p["strideUV"] >= cw
        assert p["sizes"] == [p["strideY"] * p["height"], p["strideUV"] * ch, p["strideUV"] * ch]
    pts = [p["pts"] for p in pics]
    assert pts == sorted(shown)  # every frame once, in presentation order
    # Each picture is ffmpeg's frame of the same place in display order (10 bits: rounding).
    assert all(p["mad"] is not None for p in pics), pics
    worst = [max(p["mad"][i] for p in pics) for i in range(3)]
    assert max(worst) < 1.0, worst


def test_worker_decodes(running, tmp_path):
    clips = [make_clip(str(tmp_path), "main", "320x180", "yuv420p"),
             make_clip(str(tmp_path), "main10", "320x180", "yuv420p10le"),
             make_clip(str(tmp_path), "ipp", "320x180", "yuv420p", bframes=0)]
    cases = [{"kind": "clip", "clip": "main"}, {"kind": "clip", "clip": "main10"}, {"kind": "live", "clip": "ipp"},
             {"kind": "join", "clip": "main"}, {"kind": "garbage", "clip": "main"}, {"kind": "close", "clip": "main"}]
    plan = tmp_path / "plan.json"
    plan.write_text(json.dumps({"clips": clips, "cases": cases}))
    out = run_driver(f"http://127.0.0.1:{running.http_port}/cloud/", worker_asset(), str(plan))
    assert not out["failedRequests"], out["failedRequests"]
    by_clip = {c["name"]: c for c in clips}
    for got in out["results"]:
        what = f"{got['kind']} {got['clip']}"
        print(what, f"{got['fps']:.0f} frames/s")
        assert got["ready"] == (2 if got["kind"] == "close" else 1), what
        assert not got["workerErrors"], what
        aus = by_clip[got["clip"]]["aus"]
        shown = [a["pts"] for a in aus]
        if got["kind"] == "join":
            # Units before the next key frame are dropped, and so are the pictures after it
            # that lean on what came before it (an open GOP's leading pictures).
            second_key = next(a["pts"] for a in aus[5:] if a["key"])
            shown = [t for t in shown if t >= second_key]
        check_pictures(got, by_clip[got["clip"]], shown)
        if got["kind"] in ("clip", "live", "join"):
            assert not got["errors"], got["errors"]
            assert got["garbagePictures"] == 0
        if got["kind"] == "garbage":
            for e in got["errors"]:
                assert e["message"] == "H.265 解码出错" and e["detail"], e
        if got["kind"] == "close":
            assert got["picturesAfterClose"] == 0
    assert not out["consoleErrors"], out["consoleErrors"]
