"""A browser player: headless Chromium opens the stream with new WebSocket(...), checks our
binary frames and has its own (masked) frames echoed back."""
import os
import subprocess
import sys
import tempfile

PAGE = """<!doctype html><html><body><pre id="out">RUNNING</pre><script>
const out = document.getElementById('out');
const sizes = [10, 300, 70000];
function pattern(n) { const a = new Uint8Array(n); for (let i = 0; i < n; i++) a[i] = i % 251; return a; }
function same(a, b) { if (a.length !== b.length) return false; for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false; return true; }
const ws = new WebSocket('ws://127.0.0.1:PORT/live/cam1.flv');
ws.binaryType = 'arraybuffer';
let n = 0;
const mine = new Uint8Array(5000); for (let i = 0; i < mine.length; i++) mine[i] = (i * 7) & 255;
ws.onmessage = (ev) => {
  const got = new Uint8Array(ev.data);
  if (n < 3) {
    if (!same(got, pattern(sizes[n]))) { out.textContent = 'RESULT:FAIL frame ' + n + ' len ' + got.length; return; }
    n++;
    if (n === 3) ws.send(mine);
  } else if (n === 3) {
    out.textContent = same(got, mine) ? 'RESULT:PASS' : 'RESULT:FAIL echo len ' + got.length;
    n++;
    ws.send(new TextEncoder().encode('bye'));
  }
};
ws.onerror = () => { if (!out.textContent.startsWith('RESULT')) out.textContent = 'RESULT:FAIL error'; };
</script></body></html>"""


def main():
    server = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        with tempfile.TemporaryDirectory() as d:
            page = os.path.join(d, "player.html")
            with open(page, "w") as f:
                f.write(PAGE.replace("PORT", str(port)))
            dom = subprocess.run(
                ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", f"--user-data-dir={d}/profile", "--virtual-time-budget=15000",
                 "--dump-dom", "file://" + page],
                capture_output=True, text=True, timeout=90).stdout
        assert "RESULT:PASS" in dom, dom[-500:]
        print("websocket chromium: ok")
    finally:
        server.terminate()
        server.wait(10)


if __name__ == "__main__":
    main()
