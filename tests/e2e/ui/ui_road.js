// Drives the browser interface in headless Chromium along the operator's main road.
// usage: node ui_road.js <interface url> <screenshot folder> <plan json>
// plan: {user, password, wrong_password, pull_url: the RTSP camera's address,
//        new_user, new_password: what the first sign-in's account reset chooses}
// Talks to the test over lines of JSON: prints {"rtmp": address} once the PUSH device is added
// and waits for a line on stdin (the stream is being pushed); prints {"ok": ..., ...} at the end.
const path = require('path');
const readline = require('readline');
const steps = require('./ui_steps.js');

const [base, shots, planText] = process.argv.slice(2);
const plan = JSON.parse(planText);
const { user, password } = plan;
const wrongPassword = plan.wrong_password;
const TIMEOUT = 90000;
const lines = readline.createInterface({ input: process.stdin });
const nextLine = () => new Promise((resolve) => lines.once('line', resolve));

(async () => {
  const browser = await steps.launch(['--autoplay-policy=no-user-gesture-required']);
  const out = { ok: false, consoleErrors: [], failedRequests: [], pages: [] };
  // What may fail on purpose: the refused sign-in and account reset, and the streams' reads cut
  // by the stop buttons.
  const expected = { badLogin: false, badReset: false, stopped: false, unauthorized: false };
  const allowed = (url, status, why) =>
    (expected.badLogin && url.endsWith('/login') && status === 400) ||
    (expected.badReset && url.endsWith('/reset-account') && status === 400) ||
    (expected.unauthorized && status === 401) ||
    (expected.stopped && url.includes('.flv') && why === 'net::ERR_ABORTED');
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.setDefaultTimeout(TIMEOUT);
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const loc = m.location().url || '';
      if (expected.badLogin && loc.endsWith('/login') && m.text().includes('400')) return;
      if (expected.badReset && loc.endsWith('/reset-account') && m.text().includes('400')) return;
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
    // The built-in account's first sign-in: a banner leads to the reset, the pages stay usable.
    out.resetBanner = (await page.locator('[data-test=reset-banner]').textContent()).trim();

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

    // A PULL device: the RTSP camera's address in the form.
    await page.locator('[data-test=add-device]').click();
    await page.locator('input[name=name]').fill('界面拉流设备');
    await steps.pickOption(page, page.locator('[data-test=protocol]'), '拉流');
    await page.locator('input[name=url]').fill(plan.pull_url);
    const [added] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/devices') && r.request().method() === 'POST'),
      page.locator('[data-test=add-submit]').click(),
    ]);
    out.pullAdded = { status: added.status(), body: await added.json() };
    await page.locator('[data-test=add-submit]').waitFor({ state: 'detached' });
    const pullId = out.pullAdded.body.device.id;
    out.pullId = pullId;

    // The list shows both online: the PUSH once the stream arrives, the PULL once its probe answers.
    const rowOf = (id) => page.locator('[data-test=devices] tr', { hasText: id });
    const row = rowOf(deviceId);
    for (let i = 0; ; i++) {
      await page.getByRole('button', { name: '刷新' }).click();
      await row.waitFor();
      await rowOf(pullId).waitFor();
      if ((await row.textContent()).includes('在线') && (await rowOf(pullId).textContent()).includes('在线')) break;
      if (i > 120) throw new Error('the devices never show online: ' + (await row.textContent()) + ' / ' + (await rowOf(pullId).textContent()));
      await page.waitForTimeout(500);
    }
    out.deviceRow = (await row.textContent()).trim();
    out.pullRow = (await rowOf(pullId).textContent()).trim();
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

    // Play it in the grid, then the PULL's channel from its own list: they fill the first two cells.
    await chan.first().locator('[data-test=play]').click();
    await page.waitForURL(/#\/live/);
    await page.goto(base + '#/devices/' + encodeURIComponent(pullId) + '/channels');
    const pullChan = page.locator('[data-test=channels-table] tr', { hasText: pullId + '_' });
    for (let i = 0; ; i++) {
      await pullChan.first().waitFor();
      if ((await pullChan.first().textContent()).includes('在线')) break;
      if (i > 120) throw new Error('the PULL channel never shows online');
      await page.waitForTimeout(500);
      await page.getByRole('button', { name: '刷新' }).click();
    }
    out.pullChannelRow = (await pullChan.first().textContent()).trim();
    await pullChan.first().locator('[data-test=play]').click();
    await page.waitForURL(/#\/live/);
    // Each cell: its clock moves on for 5 s, its picture has the source's size, and what the cell
    // shows is a picture, not one colour (the cell's screenshot, without its tool bar, for the test).
    out.grid = [];
    const playing = await Promise.all([0, 1].map((i) => steps.plays(page, page.locator(`[data-test=cell-${i}] video`), 5)));
    for (const i of [0, 1]) {
      const cell = page.locator(`[data-test=cell-${i}]`);
      const video = cell.locator('video');
      const box = await video.evaluate((v) => {
        // object-fit: contain; the picture's own rectangle inside the element.
        const r = v.getBoundingClientRect();
        const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
        const w = v.videoWidth * scale;
        const h = v.videoHeight * scale;
        return { x: r.x + (r.width - w) / 2, y: r.y + (r.height - h) / 2, width: w, height: h };
      });
      await cell.locator('.top').evaluate((t) => { t.style.visibility = 'hidden'; });
      const file = path.join(shots, `live-cell-${i}.png`);
      await page.screenshot({ path: file, clip: box });
      await cell.locator('.top').evaluate((t) => { t.style.visibility = ''; });
      const status = cell.locator(`[data-test=status-${i}]`);
      out.grid.push({ ...playing[i], channel: await video.getAttribute('data-channel'), shot: file,
                      status: (await status.count()) ? (await status.textContent()).trim() : '' });
    }
    out.cells = await page.locator('[data-test^=cell-]').count();
    await shot('live');

    expected.stopped = true;
    for (const i of [0, 1]) {
      await page.locator(`[data-test=stop-${i}]`).click();
      await page.locator(`[data-test=cell-${i}]`, { hasText: '空闲' }).waitFor();
    }
    out.stoppedSrc = await page.locator('[data-test=cell-0] video').evaluate((v) => v.getAttribute('src') || '');

    // A plan painted for now in the weekly editor, bound to the PUSH channel: it records, the
    // playback page marks today and shows the span, a click plays it.
    const pushChannel = deviceId + '_01';
    out.planSaved = await steps.paintPlanForNow(page, base, '界面录像计划');
    out.planBound = await steps.bindPlanTo(page, pushChannel);
    await shot('plans');
    out.playback = await steps.waitRecorded(page, base, pushChannel, 8000);
    out.playback.video = await steps.playFirstSpan(page);
    await shot('playback');

    // Delete both from the list.
    await page.getByRole('menuitem', { name: '设备' }).click();
    await page.waitForURL(/#\/devices$/);
    for (const id of [deviceId, pullId]) {
      await rowOf(id).locator('[data-test=delete]').click();
      await page.locator('.n-popconfirm').getByRole('button', { name: '删除' }).click();
      await rowOf(id).waitFor({ state: 'detached' });
    }
    out.deleted = true;

    // The account reset the banner leads to: a short password is refused by the form, a short
    // name by the server in its words; then the new name and password end the session, and
    // signing in with them shows no banner.
    await page.locator('[data-test=reset-open]').click();
    const resetForm = async (name, pw) => {
      await page.locator('input[name=reset-username]').fill(name);
      await page.locator('input[name=reset-password]').fill(pw);
      await page.locator('input[name=reset-again]').fill(pw);
    };
    await resetForm(plan.new_user, 'short-pw');
    await page.locator('[data-test=reset-submit]').click();
    out.resetShortPassword = (await page.locator('[data-test=reset-error]').textContent()).trim();
    await resetForm('ui', plan.new_password);
    expected.badReset = true;
    const [badReset] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/reset-account')),
      page.locator('[data-test=reset-submit]').click(),
    ]);
    out.resetRefused = { status: badReset.status(), body: await badReset.json() };
    await page.locator('[data-test=reset-error]', { hasText: out.resetRefused.body.msg }).waitFor();
    out.resetRefused.shown = (await page.locator('[data-test=reset-error]').textContent()).trim();
    expected.badReset = false;
    await resetForm(plan.new_user, plan.new_password);
    await shot('reset');
    const [reset] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/reset-account')),
      page.locator('[data-test=reset-submit]').click(),
    ]);
    out.reset = { status: reset.status(), body: await reset.json(), url: reset.url() };
    await page.waitForURL(/#\/login/);
    out.resetNotice = (await page.locator('[data-test=login-notice]').textContent()).trim();
    await page.locator('input[name=username]').fill(plan.new_user);
    await page.locator('input[name=password]').fill(plan.new_password);
    const [relogin] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/login')),
      page.locator('[data-test=login]').click(),
    ]);
    out.reloginResetFlag = (await relogin.json()).is_reset_account;
    await page.waitForURL(/#\/devices/);
    await page.locator('[data-test=devices]').waitFor();
    out.bannerAfterReset = await page.locator('[data-test=reset-banner]').count();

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
