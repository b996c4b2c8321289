// The H.265 decoder worker in headless Chromium, loaded from the server as the player loads it,
// driven through its messages. Each case runs in a fresh worker; each clip is a list of access
// units in decode order with the pictures ffmpeg decodes from it (raw I420, display order).
//   clip:    open, every unit, flush: the pictures, compared with ffmpeg's one by one
//   garbage: random units, a key frame cut in half, then the clip: the clip still decodes
//   close:   some units, close, more units, flush, then open again and the clip: units after a
//            close give nothing, and a closed worker opens again
//   live:    a clip without B-frames, one unit at a time: each unit's picture comes before the
//            next unit is sent (no frame of delay)
//   join:    the clip from its sixth unit on, as a player that joins a stream mid-GOP sends it
// usage: node ui_hevc_decoder.js <page url> <worker url> <plan.json>
//   plan: {"clips": [{"name", "aus": [{"data": base64, "pts": ms, "key": bool}], "ref": file,
//          "width", "height"}], "cases": [{"kind", "clip"}]}
// prints {"ok", "results": [{"kind", "clip", "ready", "pictures": [{"width", "height", "pts",
//          "strideY", "strideUV", "mad": [y, u, v]}], "errors", "workerErrors", "ms", ...}]}
const fs = require('fs');
const { launch } = require('./ui_steps');

const [page0, workerUrl, planFile] = process.argv.slice(2);
const plan = JSON.parse(fs.readFileSync(planFile, 'utf8'));
const TIMEOUT = 120000;

// Runs in the page: one case against one new worker. Pictures come back as base64 I420 rows
// without their stride padding.
async function runCase({ workerUrl, kind, aus, timeout }) {
  const fromB64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
  const toB64 = (a) => {
    let s = '';
    for (let i = 0; i < a.length; i += 0x8000) s += String.fromCharCode.apply(null, a.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const packed = (buf, stride, w, h) => {
    const src = new Uint8Array(buf);
    const out = new Uint8Array(w * h);
    for (let r = 0; r < h; r++) out.set(src.subarray(r * stride, r * stride + w), r * w);
    return out;
  };
  const w = new Worker(workerUrl);
  const got = { kind, ready: 0, pictures: [], errors: [], workerErrors: [], messages: [] };
  let wake = null;
  const until = (pred, ms = timeout) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`timed out in ${kind} after ${JSON.stringify(got.messages.slice(-5))}`)), ms);
    const check = () => { if (pred()) { clearTimeout(t); wake = null; resolve(); } else wake = check; };
    check();
  });
  w.onmessage = (e) => {
    const m = e.data;
    got.messages.push(m.type);
    if (m.type === 'ready') got.ready++;
    else if (m.type === 'error') got.errors.push({ message: m.message, detail: m.detail });
    else if (m.type === 'picture') {
      const cw = (m.width + 1) >> 1, ch = (m.height + 1) >> 1;
      const all = new Uint8Array(m.width * m.height + 2 * cw * ch);
      all.set(packed(m.y, m.strideY, m.width, m.height), 0);
      all.set(packed(m.u, m.strideUV, cw, ch), m.width * m.height);
      all.set(packed(m.v, m.strideUV, cw, ch), m.width * m.height + cw * ch);
      got.pictures.push({ width: m.width, height: m.height, pts: m.pts, strideY: m.strideY, strideUV: m.strideUV,
                          sizes: [m.y.byteLength, m.u.byteLength, m.v.byteLength], data: toB64(all) });
    }
    if (wake) wake();
  };
  w.onerror = (e) => { got.workerErrors.push(e.message || 'error'); e.preventDefault(); if (wake) wake(); };
  const count = (type) => got.messages.filter((t) => t === type).length;
  const send = (u, ptsShift = 0) => {
    const data = fromB64(u.data);
    w.postMessage({ type: 'au', data: data.buffer, pts: u.pts + ptsShift, key: u.key }, [data.buffer]);
  };
  const random = (n, seed) => {
    const a = new Uint8Array(n);
    let x = seed;
    for (let i = 0; i < n; i++) { x = (x * 1103515245 + 12345) >>> 0; a[i] = x >>> 24; }
    return a;
  };
  w.postMessage({ type: 'open', codec: 'hevc' });
  await until(() => got.ready === 1 || got.errors.length || got.workerErrors.length);
  const t0 = performance.now();
  if (kind === 'clip') {
    for (const u of aus) send(u);
  } else if (kind === 'join') {
    for (const u of aus.slice(5)) send(u);
  } else if (kind === 'live') {
    for (const [i, u] of aus.entries()) {
      send(u);
      await until(() => got.pictures.length > i || got.errors.length || got.workerErrors.length, 10000);
    }
  } else if (kind === 'garbage') {
    // Garbage keeps negative timestamps, so its pictures (if any) are told apart.
    for (let i = 0; i < 20; i++) {
      const g = random(200 + 97 * i, i + 1);
      g.set([0, 0, 0, 1], 0);
      g.set([0, 0, 1], g.length >> 1);
      if (i % 2) g[4] = 0x40; // a VPS header, then noise
      w.postMessage({ type: 'au', data: g.buffer, pts: -1000 + i, key: true }, [g.buffer]);
    }
    const cut = fromB64(aus[0].data);
    const half = cut.slice(0, cut.length >> 1);
    w.postMessage({ type: 'au', data: half.buffer, pts: -1, key: true }, [half.buffer]);
    w.postMessage({ type: 'au', data: new ArrayBuffer(0), pts: -1, key: true });
    w.postMessage({ type: 'au', data: 'not bytes', pts: -1, key: true });
    for (const u of aus) send(u);
  } else if (kind === 'close') {
    for (const u of aus.slice(0, 10)) send(u);
    w.postMessage({ type: 'close' });
    await until(() => count('closed') === 1);
    got.picturesBeforeClose = got.pictures.length;
    for (const u of aus) send(u, 100000);
    w.postMessage({ type: 'flush' });
    await until(() => count('flushed') === 1);
    got.picturesAfterClose = got.pictures.length - got.picturesBeforeClose;
    got.pictures = [];
    w.postMessage({ type: 'open', codec: 'hevc' });
    await until(() => got.ready === 2 || got.errors.length);
    for (const u of aus) send(u);
  }
  const flushes = count('flushed') + 1;
  w.postMessage({ type: 'flush' });
  await until(() => count('flushed') === flushes || got.workerErrors.length);
  got.ms = performance.now() - t0;
  w.postMessage({ type: 'close' });
  await until(() => count('closed') >= 1 + (kind === 'close' ? 1 : 0));
  w.terminate();
  delete got.messages;
  return got;
}

// Mean absolute difference of each plane against ffmpeg's frame of the same presentation time.
function compare(pic, ref, index) {
  if (index < 0) return null;
  const cw = (pic.width + 1) >> 1, ch = (pic.height + 1) >> 1;
  const sizes = [pic.width * pic.height, cw * ch, cw * ch];
  const frame = sizes[0] + sizes[1] + sizes[2];
  const got = Buffer.from(pic.data, 'base64');
  if (ref.length < (index + 1) * frame) return null;
  const want = ref.subarray(index * frame, (index + 1) * frame);
  const mad = [];
  let off = 0;
  for (const n of sizes) {
    let sum = 0;
    for (let i = off; i < off + n; i++) sum += Math.abs(got[i] - want[i]);
    mad.push(sum / n);
    off += n;
  }
  return mad;
}

(async () => {
  const browser = await launch();
  const out = { ok: false, results: [], consoleErrors: [], failedRequests: [] };
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(TIMEOUT);
    page.on('console', (m) => { if (m.type() === 'error') out.consoleErrors.push(`${m.text()} @ ${m.location().url}`); });
    page.on('pageerror', (e) => out.consoleErrors.push('page error: ' + e.message));
    page.on('requestfailed', (r) => out.failedRequests.push(`${r.url()} ${r.failure() && r.failure().errorText}`));
    page.on('response', (r) => { if (r.status() >= 400) out.failedRequests.push(`${r.url()} ${r.status()}`); });
    await page.goto(page0);
    const clips = Object.fromEntries(plan.clips.map((c) => [c.name, c]));
    for (const c of plan.cases) {
      const clip = clips[c.clip];
      const got = await page.evaluate(runCase, { workerUrl, kind: c.kind, aus: clip.aus, timeout: TIMEOUT });
      const ref = fs.readFileSync(clip.ref);
      const shown = got.pictures.filter((p) => p.pts >= 0);
      got.garbagePictures = got.pictures.length - shown.length;
      const order = clip.aus.map((a) => a.pts).sort((a, b) => a - b);
      got.pictures = shown.map((p) => {
        const { data, ...rest } = p;
        return { ...rest, mad: compare(p, ref, order.indexOf(p.pts)) };
      });
      got.clip = c.clip;
      got.fps = clip.aus.length / (got.ms / 1000);
      out.results.push(got);
    }
    out.ok = true;
  } catch (e) {
    out.why = String((e && e.stack) || e);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
})();
