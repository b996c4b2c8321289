// The live grid's software player in headless Chromium (no native H.265): an H.265 channel is drawn
// on the cell's canvas, a channel with G.711 sound is heard once the cell's sound button is pressed.
// usage: node ui_soft_player.js <interface url> <screenshot folder> <plan json>
// plan: {admin, adminPassword, hevc, g711 (H.264 + G.711), hevcG711, hevcAac (optional): {id, name}}
// Prints one line of JSON: {ok, why, consoleErrors, failedRequests, mseHevc, hevc: {...}, g711: {...}}.
const fs = require('fs');
const path = require('path');
const { openPage, plays, signIn } = require('./ui_steps');

const [base, shots, planText] = process.argv.slice(2);
const plan = JSON.parse(planText);
const TIMEOUT = 60000;

(async () => {
  const out = { ok: false, consoleErrors: [], failedRequests: [], steps: [] };
  const { browser, page } = await openPage(TIMEOUT);
  page.on('console', (m) => { if (m.type() === 'error') out.consoleErrors.push(`${m.text()} @ ${m.location().url || ''}`); });
  page.on('pageerror', (e) => out.consoleErrors.push('page error: ' + e.message));
  page.on('requestfailed', (r) => {
    const why = (r.failure() && r.failure().errorText) || '';
    if (r.url().includes('/decoder/') && why === 'net::ERR_FAILED') return; // blocked on purpose
    if (why === 'net::ERR_ABORTED' && (r.url().includes('/events?') || /\.flv(\?|$)/.test(r.url()))) return;
    out.failedRequests.push(`${r.method()} ${r.url()} ${why}`);
  });
  page.on('response', (r) => { if (r.status() >= 400) out.failedRequests.push(`${r.request().method()} ${r.url()} ${r.status()}`); });
  const step = (name) => out.steps.push(name);
  const cell = (i) => page.locator(`[data-test=cell-${i}]`);
  const canvas = (i) => cell(i).locator('canvas');
  // The cell's status line ('' when it shows none).
  const statusOf = async (i) => {
    const s = page.locator(`[data-test=status-${i}]`);
    return (await s.count()) ? ((await s.textContent()) || '').trim() : '';
  };
  const frames = async (i) => Number((await canvas(i).getAttribute('data-frames')) || 0);
  // The canvas's pixels now, as the page shows them.
  const picture = (i) => canvas(i).screenshot();
  // Waits for the cell's canvas to draw `more` pictures beyond what it drew; the count then.
  const advances = async (i, more) => {
    const from = await frames(i);
    await page.waitForFunction(([sel, n]) => Number((document.querySelector(sel) || {}).dataset?.frames || 0) >= n,
      [`[data-test=cell-${i}] canvas`, from + more], { timeout: TIMEOUT, polling: 200 });
    return { from, to: await frames(i) };
  };

  // The loudest sample the cell's sound analyser saw last, on its canvas or its video (el).
  const peak = async (i, el) => Number((await cell(i).locator(el).getAttribute('data-audio-peak')) || 0);
  // Waits (up to 20 s) until the cell's sound is heard; the peak then.
  const heard = async (i, el) => {
    await page.waitForFunction((sel) => Number((document.querySelector(sel) || {}).dataset?.audioPeak || 0) > 0.05,
      `[data-test=cell-${i}] ${el}`, { timeout: 20000, polling: 100 }).catch(() => {});
    return peak(i, el);
  };
  // Presses the cell's sound button.
  const sound = async (i) => {
    await cell(i).hover();
    await page.locator(`[data-test=sound-${i}]`).click();
  };

  try {
    step('sign in');
    await signIn(page, base, plan.admin, plan.adminPassword);
    out.mseHevc = await page.evaluate(() => MediaSource.isTypeSupported('video/mp4; codecs="hvc1.1.6.L93.B0"'));
    out.secure = await page.evaluate(() => window.isSecureContext);

    step('live grid with both channels');
    await page.evaluate((cells) => localStorage.setItem('ombrino.grid', JSON.stringify({ layout: 4, selected: 0, cells })),
      // The third cell reads as HTTP-FLV (fetch), the others as WS-FLV (auto).
      [plan.hevc, plan.g711, plan.hevcG711, plan.hevcAac].map((c, i) => (c ? { ...c, engine: i === 2 ? 'flv' : 'auto' } : null)));
    await page.goto(base + '#/live');
    await page.reload(); // the grid is read from storage when the interface loads

    step('H.265 on the canvas');
    await canvas(0).waitFor({ timeout: 40000 }).catch(async () => {
      out.hevcStatus = await statusOf(0);
      throw new Error('no canvas in the H.265 cell; it says: ' + out.hevcStatus);
    });
    out.hevc = { engine: await cell(0).getAttribute('data-engine'), counts: [await advances(0, 10)] };
    const a = await picture(0);
    await page.waitForTimeout(1000);
    out.hevc.counts.push(await advances(0, 10));
    const b = await picture(0);
    fs.writeFileSync(path.join(shots, 'hevc-1.png'), a);
    fs.writeFileSync(path.join(shots, 'hevc-2.png'), b);
    out.hevc.changed = !a.equals(b);
    out.hevc.size = await canvas(0).evaluate((c) => [c.width, c.height]);
    out.hevc.status = await statusOf(0);

    step('H.265 with G.711 sound over HTTP-FLV');
    await canvas(2).waitFor({ timeout: 40000 });
    out.hevcFlv = { engine: await cell(2).getAttribute('data-engine'), counts: [await advances(2, 10)] };
    out.hevcFlv.mutedPeak = await peak(2, 'canvas');
    await sound(2);
    out.hevcFlv.peak = await heard(2, 'canvas');
    await sound(2);

    step('H.265 with AAC sound');
    if (plan.hevcAac) {
      await canvas(3).waitFor({ timeout: 40000 });
      out.hevcAac = { engine: await cell(3).getAttribute('data-engine'), counts: [await advances(3, 10)] };
      await sound(3);
      out.hevcAac.peak = await heard(3, 'canvas');
      await sound(3);
    }

    step('H.264 with G.711 sound');
    // The picture through MSE, the sound beside it through WebAudio.
    const video1 = cell(1).locator('video');
    out.g711 = { engine: await cell(1).getAttribute('data-engine'), plays: await plays(page, video1) };
    out.g711.mutedPeak = await peak(1, 'video');
    await sound(1);
    out.g711.button = ((await page.locator('[data-test=sound-1]').textContent()) || '').trim();
    out.g711.peak = await heard(1, 'video');
    out.g711.status = await statusOf(1);
    await page.screenshot({ path: path.join(shots, 'live-soft.png') });

    step('sound off again');
    await sound(1);
    await page.waitForTimeout(500);
    out.g711.offPeak = await peak(1, 'video');

    step('G.711 again, with the relay running');
    await page.reload();
    out.again = { plays: await plays(page, video1) };
    await sound(1);
    out.again.peak = await heard(1, 'video');

    step('H.265 where the decoder cannot be loaded');
    const blocked = [];
    await page.context().route('**/decoder/**', (route) => { blocked.push(route.request().url()); return route.abort(); });
    await page.reload();
    await page.locator('[data-test=status-0]').filter({ hasText: 'H.265' }).waitFor({ timeout: 40000 });
    await page.waitForTimeout(1000);
    out.noDecoder = { status: await statusOf(0), blocked: blocked.length };
    await page.screenshot({ path: path.join(shots, 'live-no-decoder.png') });
    await page.evaluate(() => localStorage.removeItem('ombrino.grid'));
    out.ok = true;
  } catch (e) {
    out.why = String((e && e.stack) || e);
    await page.screenshot({ path: path.join(shots, 'failed.png') }).catch(() => {});
  } finally {
    await browser.close();
  }
  out.consoleErrors = out.consoleErrors.slice(0, 20);
  // Written at once: process.exit may cut a piped console.log short.
  fs.writeSync(1, JSON.stringify(out) + '\n');
  process.exit(0);
})().catch((e) => { console.log(JSON.stringify({ ok: false, why: String(e) })); process.exit(2); });
