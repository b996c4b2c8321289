// The playback page with real recordings: a plan painted for now in the weekly editor and bound
// to the channel records it; the day is marked, the timeline shows the spans; the sources the
// channel offers; the timeline zoomed by the wheel about a span (the moment under the pointer
// stays put) and by its buttons; a click plays from the second clicked; the merged download of the
// first span arrives as a file, with the name and by the road it was saved; in a secure context
// the service worker's road saves the same file under the same name.
// usage: node ui_playback.js <interface url> <screenshot folder> <plan json>
// plan: {user, password, channel_id, save: path for the downloaded file}
const path = require('path');
const steps = require('./ui_steps.js');

const [base, shots, planText] = process.argv.slice(2);
const plan = JSON.parse(planText);
const TIMEOUT = 90000;

// The timeline's window and place on the page; the moment at page x.
async function view(page) {
  return page.locator('[data-test=timeline]').evaluate((b) => {
    const r = b.getBoundingClientRect();
    return { start: Number(b.dataset.viewStart), end: Number(b.dataset.viewEnd), left: r.left, width: r.width, y: r.top + r.height / 2 };
  });
}
const timeAt = (v, x) => v.start + ((x - v.left) / v.width) * (v.end - v.start);
const xOf = (v, t) => v.left + ((t - v.start) / (v.end - v.start)) * v.width;
const spansShown = (page) => page.locator('[data-test=timeline-span]').evaluateAll((d) =>
  d.map((x) => { const r = x.getBoundingClientRect(); return { start: Number(x.dataset.start), end: Number(x.dataset.end), width: r.width }; }));

// Wheel notches over a moment inside a span until the window is two minutes or less, the pointer
// kept over that moment as an operator follows it: each notch's window, and how far the moment
// under the pointer moved with it (ms, and ms per pixel).
async function zoomOnto(page, t) {
  const v0 = await view(page);
  const notches = [];
  let v = v0;
  let x = 0;
  for (let i = 0; i < 16 && v.end - v.start > 120000; i++) {
    x = Math.round(xOf(v, t));
    const before = timeAt(v, x);
    await page.mouse.move(x, v.y);
    await page.mouse.wheel(0, -100);
    // A window that does not shrink within a few seconds: the wheel does not zoom.
    const shrank = await page.waitForFunction((len) => {
      const b = document.querySelector('[data-test=timeline]');
      return Number(b.dataset.viewEnd) - Number(b.dataset.viewStart) < len;
    }, v.end - v.start, { timeout: 5000 }).then(() => true, () => false);
    v = await view(page);
    const len = v.end - v.start;
    notches.push({ len, driftMs: Math.abs(timeAt(v, x) - before), msPerPx: len / v.width });
    if (!shrank) break;
  }
  x = Math.round(xOf(v, t));
  return { dayLen: v0.end - v0.start, x, notches };
}

// The buttons: out doubles the window, in halves it again.
async function zoomButtons(page) {
  const len = async () => { const v = await view(page); return v.end - v.start; };
  const before = await len();
  await page.locator('[data-test=timeline-zoom-out]').click();
  const out = await len();
  await page.locator('[data-test=timeline-zoom-in]').click();
  return { before, out, back: await len() };
}

// A drag of the bar by 100 px to the left moves the window later by 100 px of time; a drag back
// returns it.
async function dragBy(page, x, dx) {
  const v = await view(page);
  await page.mouse.move(x, v.y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, v.y);
  await page.mouse.move(x + dx, v.y);
  await page.mouse.up();
  const after = await view(page);
  return { shiftMs: after.start - v.start, msPerPx: (v.end - v.start) / v.width };
}

// The player's clock (s) at moment t of a record playlist, from its segment names
// ("<start ms>-<length ms>.mp4"), back to back.
function expectedPosition(playlist, t) {
  let at = 0;
  for (const line of playlist.split('\n')) {
    if (!line.trim() || line.startsWith('#')) continue;
    const m = /^(\d{13})-(\d+)\./.exec(line.trim().split('?')[0].split('/').pop());
    if (!m) return null;
    const start = Number(m[1]);
    const len = Number(m[2]);
    if (t < start + len) return (at + Math.max(t - start, 0)) / 1000;
    at += len;
  }
  return null;
}

// A click at page x on the zoomed timeline: the moment clicked, the play request's start, the
// playlist's place of that moment and the player's clock once it shows a picture there.
async function clickToPlay(page, x) {
  const v = await view(page);
  const clicked = timeAt(v, x);
  const video = page.locator('[data-test=playback-video]');
  const [reply] = await Promise.all([
    page.waitForResponse((r) => /\/records\?/.test(r.url()) && r.request().method() === 'GET'),
    page.mouse.click(x, v.y),
  ]);
  const asked = Number(new URL(reply.url()).searchParams.get('start'));
  const { url } = await reply.json();
  const playlist = await (await page.request.get(url)).text();
  const h = await video.elementHandle();
  await page.waitForFunction((el) => el.readyState >= 2 && el.videoWidth > 0 && !el.seeking && el.currentTime > 0, h,
    { timeout: TIMEOUT, polling: 100 });
  const shownAt = await video.evaluate((el) => el.currentTime);
  return { clicked, asked, expected: expectedPosition(playlist, clicked), shownAt };
}

(async () => {
  const browser = await steps.launch(['--autoplay-policy=no-user-gesture-required']);
  const out = { ok: false, consoleErrors: [], failedRequests: [] };
  let context = null;
  try {
    context = await browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
    const page = await context.newPage();
    page.setDefaultTimeout(TIMEOUT);
    page.on('console', (m) => m.type() === 'error' && out.consoleErrors.push(m.text()));
    page.on('pageerror', (e) => out.consoleErrors.push('page error: ' + e.message));
    page.on('requestfailed', (r) => {
      const why = (r.failure() && r.failure().errorText) || '';
      if (why !== 'net::ERR_ABORTED') out.failedRequests.push(`${r.method()} ${r.url()} ${why}`);
    });
    page.on('response', (r) => r.status() >= 400 && out.failedRequests.push(`${r.request().method()} ${r.url()} ${r.status()}`));

    await steps.signIn(page, base, plan.user, plan.password);
    out.planSaved = await steps.paintPlanForNow(page, base, '界面回放计划');
    out.planBound = await steps.bindPlanTo(page, plan.channel_id);
    // Long enough for a span after the first and two seconds of play from inside it.
    Object.assign(out, await steps.waitRecorded(page, base, plan.channel_id, 12000));
    out.sources = await page.locator('[data-test=source] .n-radio-button').allTextContents();

    // Zoomed onto 70 % into the second span (the first may have begun before the plan did).
    const spans = await spansShown(page);
    const target = spans[Math.min(1, spans.length - 1)];
    const t = target.start + 0.7 * (target.end - target.start);
    out.zoom = await zoomOnto(page, t);
    const zoomed = (await spansShown(page)).find((s) => s.start === target.start);
    // The moment keeps its place on the bar, so near midnight the span runs past the window's
    // edge: its drawn width over the part of it in view gives its whole width at this zoom.
    const vz = await view(page);
    const inView = Math.min(target.end, vz.end) - Math.max(target.start, vz.start);
    out.spanPx = { day: target.width, zoomed: zoomed && inView > 0 ? (zoomed.width * (target.end - target.start)) / inView : 0, target, t };
    out.buttons = await zoomButtons(page);
    // From the bar's middle: the zoomed moment sits near an end of the bar when it lies near an end
    // of the day (a recording just after midnight), and a drag from there would start off the bar.
    const mid = await view(page).then((v) => Math.round(v.left + v.width / 2));
    out.drag = [await dragBy(page, mid, -100), await dragBy(page, mid - 100, 100)];
    await page.screenshot({ path: path.join(shots, 'playback-zoomed.png') });
    out.seek = await clickToPlay(page, out.zoom.x);
    out.video = await steps.plays(page, page.locator('[data-test=playback-video]'));
    await page.screenshot({ path: path.join(shots, 'playback-playing.png') });

    // The merged download of the span the page picked (the first one).
    const [download, asked] = await Promise.all([
      page.waitForEvent('download'),
      page.waitForRequest((r) => r.url().includes('/channels/cloud/records/download')),
      page.locator('[data-test=download]').click(),
    ]);
    out.downloadName = download.suggestedFilename();
    out.downloadUrl = download.url();
    out.downloadFailure = await download.failure();
    await download.saveAs(plan.save);
    const q = new URL(asked.url()).searchParams;
    out.downloadSpan = { start: Number(q.get('start')), end: Number(q.get('end')) };
    out.secure = await page.evaluate(() => window.isSecureContext);
    out.savedSize = require('fs').statSync(plan.save).size;
    // The worker's road (a file behind sign-in takes it in a secure context), tried on this file.
    if (out.secure) {
      const src = new URL(out.downloadUrl).pathname;
      await page.evaluate(async () => {
        await navigator.serviceWorker.register('./sw.js', { scope: './' });
        await navigator.serviceWorker.ready;
      });
      const [viaWorker] = await Promise.all([page.waitForEvent('download'), page.evaluate(([s, n]) => {
        const f = document.createElement('iframe');
        f.hidden = true;
        f.src = `./sw-download/${encodeURIComponent(n)}?src=${encodeURIComponent(s)}`;
        document.body.appendChild(f);
      }, [src, out.downloadName])]);
      out.worker = { name: viaWorker.suggestedFilename(), url: viaWorker.url(), failure: await viaWorker.failure() };
      out.worker.size = require('fs').statSync(await viaWorker.path()).size;
    }
    out.progress = (await page.locator('[data-test=download-progress]').textContent()).trim();
    await page.screenshot({ path: path.join(shots, 'playback-download.png') });
    out.ok = true;
  } catch (e) {
    out.why = String((e && e.stack) || e);
    try {
      const page = context.pages()[0];
      out.videoState = await page.locator('[data-test=playback-video]').evaluate((v) =>
        ({ t: v.currentTime, ready: v.readyState, width: v.videoWidth, src: v.currentSrc, error: v.error && v.error.message }));
      out.shown = await page.locator('[data-test=playback-error]').allTextContents();
      await page.screenshot({ path: path.join(shots, 'playback-failed.png') });
    } catch {}
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
  process.exit(0);
})().catch((e) => { console.log(JSON.stringify({ ok: false, why: String(e) })); process.exit(2); });
