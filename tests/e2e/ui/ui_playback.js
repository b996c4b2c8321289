// The playback page with real recordings: the day is marked, the timeline shows the spans, a
// click plays from there, the merged download of the first span arrives as a file.
// usage: node ui_playback.js <interface url> <screenshot folder> <plan json>
// plan: {user, password, channel_id, width, height, save: path for the downloaded file}
const path = require('path');
const { chromium } = require('playwright-core');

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
  try {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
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
    await page.goto(base + '#/playback');
    await page.locator('[data-test=channel-select]').click();
    await page.locator('.n-base-select-option', { hasText: plan.channel_id }).first().click();
    await page.locator('[data-test=timeline-span]').first().waitFor();
    out.marked = await page.locator('[data-test=day-marked]').evaluateAll((d) => d.map((x) => Number(x.dataset.day)));
    out.spans = await page.locator('[data-test=timeline-span]').count();
    out.info = (await page.locator('[data-test=timeline-info]').textContent()).trim();

    // A click on the first span's left edge plays from there.
    const span = await page.locator('[data-test=timeline-span]').first().boundingBox();
    await page.mouse.click(span.x + 1, span.y + span.height / 2);
    const video = page.locator('[data-test=playback-video]');
    const h = await video.elementHandle();
    await page.waitForFunction((v) => v.readyState >= 2 && v.videoWidth > 0, h, { polling: 200 });
    const t0 = await video.evaluate((v) => v.currentTime);
    await page.waitForFunction(([v, t]) => v.currentTime >= t + 2, [h, t0], { polling: 200 });
    out.video = await video.evaluate((v, t) => ({ t0: t, t: v.currentTime, width: v.videoWidth, height: v.videoHeight }), t0);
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
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
  process.exit(0);
})().catch((e) => { console.log(JSON.stringify({ ok: false, why: String(e) })); process.exit(2); });
