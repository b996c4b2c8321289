// Drives the browser interface in headless Chromium along the operator's main road.
// usage: node ui_road.js <interface url> <screenshot folder> <user> <password> [wrong password]
// Talks to the test over lines of JSON: prints {"rtmp": address} once the PUSH device is added
// and waits for a line on stdin (the stream is being pushed); prints {"ok": ..., ...} at the end.
const path = require('path');
const readline = require('readline');
const { chromium } = require('playwright-core');

const [base, shots, user, password, wrongPassword] = process.argv.slice(2);
const TIMEOUT = 90000;
const lines = readline.createInterface({ input: process.stdin });
const nextLine = () => new Promise((resolve) => lines.once('line', resolve));

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--autoplay-policy=no-user-gesture-required'],
  });
  const out = { ok: false, consoleErrors: [], failedRequests: [], pages: [] };
  // What may fail on purpose: the refused sign-in, and the stream's read cut by the stop button.
  const expected = { badLogin: false, stopped: false, unauthorized: false };
  const allowed = (url, status, why) =>
    (expected.badLogin && url.endsWith('/login') && status === 400) ||
    (expected.unauthorized && status === 401) ||
    (expected.stopped && url.includes('.flv') && why === 'net::ERR_ABORTED');
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.setDefaultTimeout(TIMEOUT);
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const loc = m.location().url || '';
      if (expected.badLogin && loc.endsWith('/login') && m.text().includes('400')) return;
      if (expected.unauthorized && m.text().includes('401')) return;
      out.consoleErrors.push(`${m.text()} @ ${loc}`);
    });
    page.on('pageerror', (e) => out.consoleErrors.push('page error: ' + e.message));
    page.on('requestfailed', (r) => {
      const why = (r.failure() && r.failure().errorText) || '';
      if (!allowed(r.url(), 0, why)) out.failedRequests.push(`${r.method()} ${r.url()} ${why}`);
    });
    page.on('response', (r) => {
      if (r.status() >= 400 && !allowed(r.url(), r.status(), ''))
        out.failedRequests.push(`${r.request().method()} ${r.url()} ${r.status()}`);
    });
    const shot = async (name) => {
      await page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
      out.pages.push(name);
    };

    // A page that needs a session sends the visitor to sign-in.
    await page.goto(base + '#/devices');
    await page.waitForURL(/#\/login/);
    await page.locator('input[name=username]').fill(user);
    if (wrongPassword) {
      expected.badLogin = true;
      await page.locator('input[name=password]').fill(wrongPassword);
      const [reply] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/login')),
        page.locator('[data-test=login]').click(),
      ]);
      out.badLoginReply = { status: reply.status(), body: await reply.json() };
      out.badLoginMessage = (await page.locator('[data-test=login-error]').textContent()).trim();
      expected.badLogin = false;
    }
    await shot('login');
    await page.locator('input[name=password]').fill(password);
    await page.locator('[data-test=login]').click();
    await page.waitForURL(/#\/devices/);
    out.storedToken = await page.evaluate(() => !!sessionStorage.getItem('ombrino.token'));

    // Add a PUSH device through the form (PUSH and LAN are the form's defaults).
    await page.locator('[data-test=add-device]').click();
    await page.locator('input[name=name]').fill('界面推流设备');
    await page.locator('[data-test=add-submit]').click();
    const rtmp = await page.locator('[data-test=rtmp-addr] input').inputValue();
    console.log(JSON.stringify({ rtmp }));
    await nextLine();
    await page.getByRole('button', { name: '完成' }).click();
    const deviceId = rtmp.split('/').pop().split('_')[0];
    out.deviceId = deviceId;

    // The list shows it online once the stream arrives.
    const row = page.locator('[data-test=devices] tr', { hasText: deviceId });
    for (let i = 0; ; i++) {
      await page.getByRole('button', { name: '刷新' }).click();
      await row.waitFor();
      if ((await row.textContent()).includes('在线')) break;
      if (i > 120) throw new Error('the device never shows online: ' + (await row.textContent()));
      await page.waitForTimeout(500);
    }
    out.deviceRow = (await row.textContent()).trim();
    await shot('devices');

    await row.locator('[data-test=channels]').click();
    await page.waitForURL(/#\/devices\/.+\/channels/);
    const chan = page.locator('[data-test=channels-table] tr', { hasText: deviceId + '_' });
    for (let i = 0; ; i++) {
      await chan.first().waitFor();
      if ((await chan.first().textContent()).includes('在线')) break;
      if (i > 120) throw new Error('the channel never shows online');
      await page.waitForTimeout(500);
      await page.getByRole('button', { name: '刷新' }).click();
    }
    out.channelRow = (await chan.first().textContent()).trim();
    await shot('channels');

    // Play it in the grid: the clock advances and the picture has the source's size.
    await chan.first().locator('[data-test=play]').click();
    await page.waitForURL(/#\/live/);
    const video = page.locator('[data-test=cell-0] video');
    await page.waitForFunction((v) => v && v.readyState >= 2 && v.videoWidth > 0, await video.elementHandle(),
                               { timeout: TIMEOUT, polling: 200 });
    const t0 = await video.evaluate((v) => v.currentTime);
    await page.waitForFunction(([v, t]) => v.currentTime >= t + 2, [await video.elementHandle(), t0],
                               { timeout: TIMEOUT, polling: 200 });
    out.video = await video.evaluate((v) => ({ t: v.currentTime, width: v.videoWidth, height: v.videoHeight }));
    out.video.t0 = t0;
    out.cells = await page.locator('[data-test^=cell-]').count();
    await shot('live');

    expected.stopped = true;
    await page.locator('[data-test=stop-0]').click();
    await page.locator('[data-test=cell-0]', { hasText: '空闲' }).waitFor();
    out.stoppedSrc = await video.evaluate((v) => v.getAttribute('src') || '');

    // Delete it from the list.
    await page.getByRole('menuitem', { name: '设备' }).click();
    await page.waitForURL(/#\/devices$/);
    await row.locator('[data-test=delete]').click();
    await page.locator('.n-popconfirm').getByRole('button', { name: '删除' }).click();
    await row.waitFor({ state: 'detached' });
    out.deleted = true;

    await page.locator('[data-test=sign-out]').click();
    await page.waitForURL(/#\/login/);
    out.tokenAfterSignOut = await page.evaluate(() => sessionStorage.getItem('ombrino.token'));
    await page.goto(base + '#/live');
    await page.waitForURL(/#\/login/);
    await shot('signed-out');

    // A token the server no longer takes: the first refused request leads back to sign-in with
    // the server's message.
    expected.unauthorized = true;
    await page.evaluate(() => sessionStorage.setItem('ombrino.token', 'expired'));
    await page.goto(base + '#/devices');
    await page.waitForURL(/#\/login/);
    out.unauthorizedMessage = (await page.locator('[data-test=login-error]').textContent()).trim();
    out.ok = true;
  } catch (e) {
    out.why = String(e && e.stack || e);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
  process.exit(0);
})().catch((e) => { console.log(JSON.stringify({ ok: false, why: String(e) })); process.exit(2); });
