// Every page of the browser interface in headless Chromium at 1440x900 against the real server.
// usage: node ui_pages.js <interface url> <screenshot folder> <plan json>
// plan: {user, password, channel: {id, name, device_id}, addresses: {http_flv, hls, webrtc},
//        width, height, jsqr: path of jsQR.js, records: whether the record routes answer}
// Prints one line of JSON: {ok, why, consoleErrors, failedRequests, pages, ...what each step saw}.
const path = require('path');
const { launch, signIn } = require('./ui_steps');

const [base, shots, planText] = process.argv.slice(2);
const plan = JSON.parse(planText);
const TIMEOUT = 60000;

(async () => {
  const browser = await launch(['--autoplay-policy=no-user-gesture-required']);
  const out = { ok: false, consoleErrors: [], failedRequests: [], pages: [], forms: {}, steps: [] };
  // Replies refused on purpose while a step runs: [url part, status]. Media reads cut by a stop
  // or an engine switch end as aborted requests.
  let allowed = [];
  const isAllowed = (url, status) => allowed.some(([part, s]) => url.includes(part) && s === status);
  const media = /\.(flv|m3u8|ts|m4s|whep)(\?|$)/;
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
  const watch = (page) => {
    page.setDefaultTimeout(TIMEOUT);
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const text = m.text();
      const status = Number((text.match(/status of (\d+)/) || [])[1] || 0);
      if (status && isAllowed(m.location().url || '', status)) return;
      if (status && allowed.some(([, s]) => s === status)) return;
      out.consoleErrors.push(`${text} @ ${m.location().url || ''}`);
    });
    page.on('pageerror', (e) => out.consoleErrors.push('page error: ' + e.message));
    page.on('requestfailed', (r) => {
      const why = (r.failure() && r.failure().errorText) || '';
      if (why === 'net::ERR_ABORTED' && (media.test(r.url()) || r.url().includes('/events?'))) return;
      out.failedRequests.push(`${r.method()} ${r.url()} ${why}`);
    });
    page.on('response', (r) => {
      if (r.status() >= 400 && !isAllowed(r.url(), r.status()))
        out.failedRequests.push(`${r.request().method()} ${r.url()} ${r.status()}`);
    });
    return page;
  };
  const page = watch(await context.newPage());
  const shot = async (name, p = page) => {
    await p.waitForTimeout(300); // let transitions settle
    await p.screenshot({ path: path.join(shots, name + '.png') });
    out.pages.push(name);
  };
  const step = (name) => out.steps.push(name);
  // A video plays when its clock moves on for two seconds with a picture of the source's size.
  const plays = async (video, p = page) => {
    const h = await video.elementHandle();
    await p.waitForFunction((v) => v.readyState >= 2 && v.videoWidth > 0, h, { timeout: TIMEOUT, polling: 200 });
    const t0 = await video.evaluate((v) => v.currentTime);
    await p.waitForFunction(([v, t]) => v.currentTime >= t + 2, [h, t0], { timeout: TIMEOUT, polling: 200 });
    return video.evaluate((v, t) => ({ t0: t, t: v.currentTime, width: v.videoWidth, height: v.videoHeight }), t0);
  };
  // Submits a form expected to be refused: the server's reply and the text the page shows.
  const refused = async (urlPart, method, submit, shown) => {
    allowed.push([urlPart, 400]);
    try {
      const [reply] = await Promise.all([
        page.waitForResponse((r) => r.url().includes(urlPart) && r.request().method() === method),
        submit(),
      ]);
      const body = await reply.json().catch(() => null);
      const text = (await page.locator(shown).first().textContent()).trim();
      return { status: reply.status(), body, shown: text };
    } finally {
      allowed.pop();
    }
  };
  const pickOption = async (trigger, label) => {
    await trigger.click();
    await page.locator('.n-base-select-option', { hasText: label }).first().click();
  };

  try {
    step('sign-in');
    await signIn(page, base, plan.user, plan.password);
    await page.locator('[data-test=devices] tr', { hasText: plan.channel.device_id }).waitFor();
    await shot('devices');

    step('devices: a PULL device without an address');
    await page.locator('[data-test=add-device]').click();
    await page.locator('input[name=name]').fill('无地址拉流');
    await pickOption(page.locator('[data-test=protocol]'), '拉流');
    out.forms.device = await refused('/devices', 'POST', () => page.locator('[data-test=add-submit]').click(), '[data-test=add-error]');
    await page.keyboard.press('Escape');
    await page.locator('[data-test=add-submit]').waitFor({ state: 'detached' });

    step('devices: search and edit');
    const row = page.locator('[data-test=devices] tbody tr', { hasText: plan.channel.device_id });
    await page.locator('input[name=device-search]').fill('没有这个设备');
    await page.locator('[data-test=device-search]').click();
    await row.waitFor({ state: 'detached' });
    await page.locator('input[name=device-search]').fill(plan.device_name);
    await page.locator('[data-test=device-search]').click();
    await row.waitFor();
    await row.locator('[data-test=edit]').click();
    await page.locator('input[name=edit-name]').fill(plan.device_name + '·改');
    const [edited] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/devices/' + plan.channel.device_id) && r.request().method() === 'PUT'),
      page.locator('[data-test=edit-submit]').click(),
    ]);
    out.editStatus = edited.status();
    await page.locator('[data-test=devices] tbody tr', { hasText: plan.device_name + '·改' }).waitFor();

    step('tree');
    await page.goto(base + '#/channels');
    const devNode = page.locator('[data-test=tree-device]', { hasText: plan.device_name }).first();
    await devNode.waitFor();
    // Open the device: its channel shows with its status.
    await page.locator('.n-tree-node', { has: devNode }).locator('.n-tree-node-switcher').click();
    const chanNode = page.locator(`[data-test=tree-channel][data-key="dc:${plan.channel.device_id}:${plan.channel.id}"]`);
    await chanNode.waitFor();
    out.treeChannel = (await chanNode.textContent()).trim();
    out.treeChannelOnline = await chanNode.locator('.dot.on').count();
    // Drag it onto the root group: filed there.
    const rootNode = page.locator('[data-test=tree-group][data-key="g:1"]');
    const [bind] = await Promise.all([
      page.waitForResponse((r) => /\/groups\/1$/.test(r.url()) && r.request().method() === 'POST'),
      chanNode.dragTo(rootNode),
    ]);
    out.bindStatus = bind.status();
    out.bindBody = await bind.json();
    await page.locator(`[data-test=tree-channel][data-key="c:1:${plan.channel.id}"]`).waitFor();
    out.rootCount = (await rootNode.textContent()).trim();
    // A child group: an empty name is refused by the form, a named one appears under the root.
    await page.locator('.n-tree-node', { has: rootNode }).locator('[data-test=group-add]').click();
    await page.locator('[data-test=group-save]').click();
    out.groupEmpty = (await page.locator('[data-test=group-error]').textContent()).trim();
    await page.locator('input[name=group-name]').fill('界面分组');
    const [group] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/groups') && r.request().method() === 'POST'),
      page.locator('[data-test=group-save]').click(),
    ]);
    out.groupMade = { status: group.status(), body: await group.json() };
    await page.locator('[data-test=tree-group]', { hasText: '界面分组' }).waitFor();
    await shot('tree');
    // Search keeps the matching nodes only.
    await page.locator('[data-test=tree-search] input').fill('没有这个名字');
    await chanNode.waitFor({ state: 'detached' });
    await page.locator('[data-test=tree-search] input').fill(plan.channel.name);
    await page.locator(`[data-test=tree-channel][data-key="c:1:${plan.channel.id}"]`).waitFor();
    out.searched = await page.locator('[data-test=tree-channel]').count();

    step('live: 9 cells, auto (WS-FLV)');
    await page.goto(base + '#/live');
    await page.locator('[data-test=layout-9]').click();
    out.cells9 = await page.locator('[data-test^=cell-]').count();
    const liveNode = page.locator(`[data-test=tree-channel][data-key="c:1:${plan.channel.id}"]`);
    await liveNode.waitFor();
    await page.locator('.n-tree-node', { has: liveNode }).locator('[data-test=tree-play]').click();
    const cell = page.locator('[data-test=cell-0]');
    const video = cell.locator('video');
    out.live = { auto: await plays(video), engine: await cell.getAttribute('data-engine') };
    await shot('live');
    const [snap] = await Promise.all([page.waitForEvent('download'), cell.locator('[data-test=snap-0]').click()]);
    out.snapshotName = snap.suggestedFilename();
    for (const [label, engine] of [['HTTP-FLV', 'flv'], ['HLS', 'hls'], ['WebRTC', 'webrtc'], ['WS-FLV', 'wsflv']]) {
      step('live: ' + label);
      await pickOption(cell.locator('[data-test=engine-0]'), label);
      await page.waitForFunction((e) => document.querySelector('[data-test=cell-0]').dataset.engine === e, engine,
                                 { timeout: TIMEOUT, polling: 200 });
      out.live[engine] = await plays(video);
    }
    step('live: reload');
    await page.reload();
    out.cellsAfterReload = await page.locator('[data-test^=cell-]').count();
    out.live.reloaded = await plays(page.locator('[data-test=cell-0] video'));
    out.live.reloadedEngine = await page.locator('[data-test=cell-0]').getAttribute('data-engine');
    out.ptzNote = (await page.locator('[data-test=ptz]').textContent()).trim();
    await page.locator('[data-test=stop-0]').click();
    await page.locator('[data-test=cell-0]', { hasText: '空闲' }).waitFor();

    step('playback');
    await page.goto(base + '#/playback');
    await page.locator('[data-test=timeline]').waitFor();
    if (plan.records) {
      const [timeline] = await Promise.all([
        page.waitForResponse((r) => r.url().includes('/records/timeline')),
        pickOption(page.locator('[data-test=channel-select]'), plan.channel.id),
      ]);
      out.timelineStatus = timeline.status();
      await page.waitForTimeout(500);
      // A pushed stream keeps no recordings of its own: only the platform's are offered.
      out.sources = await page.locator('[data-test=source] .n-radio-button').allTextContents();
      out.playback = {
        marked: await page.locator('[data-test=day-marked]').count(),
        spans: await page.locator('[data-test=timeline-span]').count(),
        info: (await page.locator('[data-test=timeline-info]').textContent()).trim(),
      };
    }
    await shot('playback');

    step('plans');
    await page.goto(base + '#/plans');
    await page.locator('[data-test=plan-add]').click();
    out.forms.plan = await refused('/records/plans', 'POST', () => page.locator('[data-test=plan-save]').click(), '[data-test=plan-error]');
    await page.locator('input[name=plan-name]').fill('界面计划');
    // Paint Monday 01:00-03:00 by dragging over its half-hours, then the hour 05:00 by one cell.
    await page.locator('[data-test=slot-0-2]').hover();
    await page.mouse.down();
    await page.locator('[data-test=slot-0-4]').hover();
    await page.locator('[data-test=slot-0-5]').hover();
    await page.mouse.up();
    await page.locator('[data-test=slot-0-11]').click();
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/records/plans') && r.request().method() === 'POST'),
      page.locator('[data-test=plan-save]').click(),
    ]);
    out.planSaved = { status: saved.status(), body: await saved.json() };
    step('plans: bind');
    await pickOption(page.locator('[data-test=channel-select]').last(), plan.channel.id);
    const [bound] = await Promise.all([
      page.waitForResponse((r) => /\/records\/plans\/\d+\/channels$/.test(r.url()) && r.request().method() === 'POST'),
      page.locator('[data-test=plan-bind]').click(),
    ]);
    out.planBound = bound.status();
    await page.locator('[data-test=plan-channels] tr', { hasText: plan.channel.id }).waitFor();
    await shot('plans');
    const [unbound] = await Promise.all([
      page.waitForResponse((r) => /\/records\/plans\/\d+\/channels$/.test(r.url()) && r.request().method() === 'DELETE'),
      page.locator('[data-test=unbind]').first().click(),
    ]);
    out.planUnbound = unbound.status();

    step('users');
    await page.goto(base + '#/users');
    await page.locator('[data-test=user-add]').click();
    await page.locator('input[name=new-username]').fill('uioperator');
    await page.locator('input[name=new-user-password]').fill('ui-pass-123');
    await page.locator('[data-test=user-submit]').click();
    await page.locator('[data-test=users] tr', { hasText: 'uioperator' }).waitFor();
    await shot('users');
    await page.locator('[data-test=user-add]').click();
    await page.locator('input[name=new-username]').fill('x');
    await page.locator('input[name=new-user-password]').fill('short');
    out.forms.user = await refused('/users', 'POST', () => page.locator('[data-test=user-submit]').click(), '[data-test=user-error]');
    await page.keyboard.press('Escape');
    await page.locator('[data-test=user-submit]').waitFor({ state: 'detached' });

    step('apps');
    await page.locator('.n-tabs-tab', { hasText: '应用凭证' }).click();
    await page.locator('input[name=app-id]').fill('abcd');
    out.forms.app = await refused('/users/apps', 'POST', () => page.locator('[data-test=app-add]').click(), '[data-test=app-error]');
    await page.locator('input[name=app-id]').fill('uiapp1');
    const [made] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/users/apps') && r.request().method() === 'POST'),
      page.locator('[data-test=app-add]').click(),
    ]);
    out.appSecretReply = (await made.json()).secret;
    out.appSecretShown = await page.locator('[data-test=app-secret] input').inputValue();
    await shot('apps');
    await page.locator('[data-test=secret-done]').click();
    await page.locator('[data-test=apps] tr', { hasText: 'uiapp1' }).waitFor();
    out.secretAfter = await page.locator('body').textContent().then((t) => t.includes(out.appSecretReply));

    step('password');
    await page.locator('.n-tabs-tab', { hasText: '修改密码' }).click();
    await page.locator('input[name=old-password]').fill('not-my-password');
    await page.locator('input[name=new-password]').fill('a-new-password-1');
    await page.locator('input[name=again-password]').fill('a-new-password-1');
    out.forms.password = await refused('/reset-password', 'PUT', () => page.locator('[data-test=password-save]').click(),
                                       '[data-test=password-error]');
    await shot('password');

    step('logs');
    await page.goto(base + '#/logs');
    await page.locator('[data-test=logs] tbody tr').first().waitFor();
    await page.locator('input[name=log-remark]').fill('编辑录像计划');
    // Entries reach the table in batches: search until the plan's saves are there.
    for (let i = 0; ; i++) {
      await Promise.all([page.waitForResponse((r) => r.url().includes('/logs?')), page.locator('[data-test=log-search]').click()]);
      await page.waitForTimeout(300);
      if (await page.locator('[data-test=logs] tbody tr', { hasText: '/records/plans' }).count()) break;
      if (i > 60) throw new Error('the plan saves never show in the log');
      await page.waitForTimeout(1000);
    }
    out.logRows = await page.locator('[data-test=logs] tbody tr').evaluateAll((rows) => rows.map((r) => r.textContent));
    await shot('logs');

    step('401');
    allowed.push(['', 401]);
    await page.evaluate(() => sessionStorage.setItem('ombrino.token', 'expired'));
    await page.goto(base + '#/users');
    await page.waitForURL(/#\/login/);
    out.unauthorized = { url: page.url(), message: (await page.locator('[data-test=login-error]').textContent()).trim() };
    allowed.pop();

    for (const [kind, addr] of [['flv', plan.addresses.http_flv], ['hls', plan.addresses.hls], ['whep', plan.addresses.webrtc]]) {
      step('player.html ' + kind);
      const p = watch(await context.newPage());
      await p.goto(base + 'player.html?live_url=' + encodeURIComponent(addr));
      out['player_' + kind] = await plays(p.locator('[data-test=player-video]'), p);
      await shot('player-' + kind, p);
      await p.close();
    }

    step('shared.html');
    const s = watch(await context.newPage());
    await s.goto(base + 'shared.html?live_url=' + encodeURIComponent(plan.addresses.http_flv));
    out.shared = await plays(s.locator('[data-test=player-video]'), s);
    out.sharedLink = (await s.locator('[data-test=share-link]').textContent()).trim();
    await s.addScriptTag({ path: plan.jsqr });
    out.sharedQr = await s.evaluate(() => {
      const c = document.querySelector('[data-test=share-qr]');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height);
      const code = window.jsQR(d.data, d.width, d.height);
      return code ? code.data : null;
    });
    out.sharedStorage = await s.evaluate(() => JSON.stringify({ ...sessionStorage }));
    await shot('shared', s);
    await s.close();
    out.ok = true;
  } catch (e) {
    out.why = String((e && e.stack) || e) + ' (step: ' + out.steps[out.steps.length - 1] + ')';
    try {
      await page.screenshot({ path: path.join(shots, 'failed.png') });
    } catch {}
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
  process.exit(0);
})().catch((e) => { console.log(JSON.stringify({ ok: false, why: String(e) })); process.exit(2); });
