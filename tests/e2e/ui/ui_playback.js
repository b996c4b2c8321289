// The playback page with real recordings: a plan painted for now in the weekly editor and bound
// to the channel records it; the day is marked, the timeline shows the spans, a click plays from
// there, the merged download of the first span arrives as a file.
// usage: node ui_playback.js <interface url> <screenshot folder> <plan json>
// plan: {user, password, channel_id, save: path for the downloaded file}
const path = require('path');
const { chromium } = require('playwright-core');
const steps = require('./ui_steps.js');

const [base, shots, planText] = process.argv.slice(2);
const plan = JSON.parse(planText);
const TIMEOUT = 90000;

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--autoplay-policy=no-user-gesture-required'],
  });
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

    await page.goto(base + '#/login');
    await page.locator('input[name=username]').fill(plan.user);
    await page.locator('input[name=password]').fill(plan.password);
    await page.locator('[data-test=login]').click();
    await page.waitForURL(/#\/devices/);
    out.planSaved = await steps.paintPlanForNow(page, base, '界面回放计划');
    out.planBound = await steps.bindPlanTo(page, plan.channel_id);
    // Long enough to play two seconds of it.
    Object.assign(out, await steps.waitRecorded(page, base, plan.channel_id, 8000));
    out.video = await steps.playFirstSpan(page);
    await page.screenshot({ path: path.join(shots, 'playback-playing.png') });

    // The merged download of the span the page picked (the first one).
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('[data-test=download]').click()]);
    await download.saveAs(plan.save);
    out.downloadName = download.suggestedFilename();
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
