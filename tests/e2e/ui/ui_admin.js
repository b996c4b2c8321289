// The administration pages in headless Chromium at 1440x900 against the real server: the
// dashboard, alarm plans bound from the group tree, the alarm list as a camera's alarm comes in,
// the dictionaries, the diagnosis of a working and a broken channel.
// usage: node ui_admin.js <interface url> <screenshot folder> <plan json>
// plan: {user, password, gb: {device, channel}, push: {device_id, channel_id}, pull: {channel_id}}
// Prints one line of JSON: {ok, why, consoleErrors, failedRequests, pages, forms, ...what each step saw}.
const path = require('path');
const { openPage, pickOption, signIn } = require('./ui_steps');

const [base, shots, planText] = process.argv.slice(2);
const plan = JSON.parse(planText);
const origin = new URL(base).origin;
const TIMEOUT = 90000;

(async () => {
  const { browser, context, page } = await openPage(TIMEOUT);
  const out = { ok: false, consoleErrors: [], failedRequests: [], pages: [], forms: {}, steps: [] };
  let allowed = []; // [url part, status] refused on purpose while a step runs
  const isAllowed = (url, status) => allowed.some(([part, s]) => url.includes(part) && s === status);
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const status = Number((m.text().match(/status of (\d+)/) || [])[1] || 0);
    if (status && allowed.some(([, s]) => s === status)) return;
    out.consoleErrors.push(`${m.text()} @ ${m.location().url || ''}`);
  });
  page.on('pageerror', (e) => out.consoleErrors.push('page error: ' + e.message));
  page.on('requestfailed', (r) => {
    const why = (r.failure() && r.failure().errorText) || '';
    if (why === 'net::ERR_ABORTED' && r.url().includes('/events?')) return; // an event stream closed by the page
    out.failedRequests.push(`${r.method()} ${r.url()} ${why}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !isAllowed(r.url(), r.status())) out.failedRequests.push(`${r.request().method()} ${r.url()} ${r.status()}`);
  });
  const shot = async (name) => {
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(shots, name + '.png') });
    out.pages.push(name);
  };
  const step = (name) => out.steps.push(name);
  const reply = async (urlTest, method, act) => {
    const [r] = await Promise.all([
      page.waitForResponse((x) => urlTest(x.url()) && x.request().method() === method),
      act(),
    ]);
    return { status: r.status(), body: await r.json().catch(() => null) };
  };
  // A form the server refuses: its reply and the text the page shows.
  const refused = async (urlTest, method, act, shown) => {
    allowed.push([new URL(base).host, 400]);
    try {
      const r = await reply(urlTest, method, act);
      await page.locator(shown).first().waitFor();
      return { ...r, shown: (await page.locator(shown).first().textContent()).trim() };
    } finally {
      allowed.pop();
    }
  };
  const confirm = () => page.locator('.n-popconfirm__action .n-button', { hasText: '删除' }).click();
  const token = () => page.evaluate(() => sessionStorage.getItem('ombrino.token'));
  const api = async (method, p, data) => {
    const r = await context.request.fetch(origin + p, { method, data, headers: { Authorization: 'Bearer ' + (await token()) } });
    return r.json();
  };

  try {
    step('sign-in');
    await signIn(page, base, plan.user, plan.password);

    step('dashboard');
    const counts = [];
    page.on('response', async (r) => {
      if (r.url().includes('/configs/gb/index') && r.status() === 200) counts.push(await r.json().catch(() => null));
    });
    await page.goto(base + '#/dashboard');
    const charts = ['cpu', 'mem', 'disk', 'net'];
    const newest = () => page.evaluate((cs) => Object.fromEntries(cs.map((c) =>
      [c, document.querySelector(`[data-test=chart-${c}]`).dataset.newest])), charts);
    await page.waitForFunction((cs) => cs.every((c) => {
      const el = document.querySelector(`[data-test=chart-${c}]`);
      return el && el.dataset.newest && !el.dataset.newest.startsWith('|') && el.querySelector('polyline').getAttribute('points');
    }), charts, { timeout: TIMEOUT, polling: 200 });
    const first = await newest();
    await page.waitForFunction(([cs, f]) => cs.every((c) => document.querySelector(`[data-test=chart-${c}]`).dataset.newest !== f[c]),
      [charts, first], { timeout: TIMEOUT, polling: 200 });
    out.charts = { first, second: await newest() };
    await page.locator('[data-test=devices-shown]', { hasText: '/' }).waitFor();
    out.counts = {
      reply: counts[counts.length - 1],
      devices: (await page.locator('[data-test=devices-shown]').textContent()).trim(),
      channels: (await page.locator('[data-test=channels-shown]').textContent()).trim(),
      live: (await page.locator('[data-test=live-shown]').textContent()).trim(),
      playback: (await page.locator('[data-test=playback-shown]').textContent()).trim(),
    };
    await shot('dashboard');

    step('alarm plans: an enabled plan bound from the tree');
    await page.goto(base + '#/alarm-plans');
    await page.locator('[data-test=alarm-plan-add]').click();
    await page.locator('input[name=alarm-plan-name]').fill('界面预案');
    await page.locator('input[name=alarm-plan-interval]').fill('60');
    out.planMade = await reply((u) => u.endsWith('/alarms/plans'), 'POST', () => page.locator('[data-test=alarm-plan-save]').click());
    const devNode = page.locator(`[data-test=tree-device][data-key="d:${plan.gb.device}"]`);
    await devNode.waitFor();
    await page.locator('.n-tree-node', { has: devNode }).locator('.n-tree-node-switcher').click();
    const chanNode = page.locator(`[data-test=tree-channel][data-key="dc:${plan.gb.device}:${plan.gb.channel}"]`);
    await chanNode.waitFor();
    await page.locator('.n-tree-node', { has: chanNode }).locator('[data-test=tree-pick]').click();
    await page.locator('[data-test=alarm-plan-channels] tr', { hasText: plan.gb.channel }).waitFor();
    out.planBound = await reply((u) => u.includes('/alarms/plans/') && u.endsWith('/channels'), 'PUT',
      () => page.locator('[data-test=alarm-bind-save]').click());
    await shot('alarm-plans');

    step('alarm plans: a disabled plan, refused empty binding, edit, delete');
    await page.locator('[data-test=alarm-plan-add]').click();
    await page.locator('input[name=alarm-plan-name]').fill('停用预案');
    await page.locator('[data-test=alarm-plan-enabled]').click();
    out.planDisabled = await reply((u) => u.endsWith('/alarms/plans'), 'POST', () => page.locator('[data-test=alarm-plan-save]').click());
    out.forms.bind = await refused((u) => u.endsWith('/channels'), 'PUT', () => page.locator('[data-test=alarm-bind-save]').click(),
      '[data-test=alarm-bind-error]');
    await page.locator('input[name=alarm-plan-name]').fill('停用预案·改');
    out.planEdited = await reply((u) => u.includes('/alarms/plans/'), 'PUT', () => page.locator('[data-test=alarm-plan-save]').click());
    const disabledRow = page.locator('[data-test=alarm-plans] tbody tr', { hasText: '停用预案·改' });
    await disabledRow.waitFor();
    await disabledRow.locator('[data-test=alarm-plan-delete]').click();
    out.planDeleted = await reply((u) => u.includes('/alarms/plans/'), 'DELETE', confirm);
    await disabledRow.waitFor({ state: 'detached' });

    step('alarms: the camera alarm comes in');
    await page.goto(base + '#/alarms');
    await page.locator('[data-test=alarms]').waitFor();
    // The server's own view, beside the page's: when the alarm and its key frame were stored.
    const stored = {};
    let watching = true;
    const watcher = (async () => {
      while (watching) {
        const r = await api('GET', `/alarms?device_id=${plan.gb.device}&size=1`).catch(() => null);
        const a = r && r.items && r.items[0];
        if (a && !stored.alarm) stored.alarm = Date.now();
        if (a && a.snap_path && !stored.snap) stored.snap = Date.now();
        await new Promise((res) => setTimeout(res, 100));
      }
    })();
    out.subscribed = await api('PUT', '/devices/subscribes', { device_ids: [plan.gb.device], alarm: true });
    const row = page.locator('[data-test=alarms] tbody tr', { hasText: plan.gb.device }).first();
    await row.waitFor();
    const rowSeen = Date.now();
    const img = row.locator('img[data-test=alarm-snap]');
    await img.waitFor();
    await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle(), { timeout: TIMEOUT, polling: 100 });
    const snapSeen = Date.now();
    watching = false;
    await watcher;
    out.alarm = {
      row: (await row.textContent()).trim(),
      shownAfterStoredMs: stored.alarm ? rowSeen - stored.alarm : null,
      snapShownAfterStoredMs: stored.snap ? snapSeen - stored.snap : null,
      snap: await img.evaluate((el) => ({ width: el.naturalWidth, height: el.naturalHeight, src: el.src.slice(0, 23) })),
    };
    await shot('alarms');
    await img.click();
    await page.locator('.n-modal img').waitFor();
    await shot('alarm-snapshot');
    await page.keyboard.press('Escape');
    await page.locator('.n-modal img').waitFor({ state: 'detached' });

    step('alarms: paged by the server');
    await page.locator('[data-test=alarm-auto]').click(); // the steps' answers only
    out.paging = { prefix: (await page.locator('.n-pagination-prefix').textContent()).trim() };
    out.paging.reply = (await reply((u) => u.includes('/alarms?') && u.includes('page=2'), 'GET',
      () => page.locator('.n-pagination-item', { hasText: /^2$/ }).click())).body;
    await page.waitForTimeout(200);
    out.paging.rows = await page.locator('[data-test=alarms] tbody tr').evaluateAll((rs) => rs.map((r) => r.textContent));

    step('alarms: filters');
    const rowsAfter = async (act) => {
      await reply((u) => u.includes('/alarms?'), 'GET', act);
      await page.waitForTimeout(200);
      return page.locator('[data-test=alarms] tbody tr', { hasText: plan.gb.device }).count();
    };
    const search = () => page.locator('[data-test=alarm-search]').click();
    await pickOption(page, page.locator('[data-test=alarm-level]'), '二级警情');
    out.filters = { level2: await rowsAfter(search) };
    await pickOption(page, page.locator('[data-test=alarm-level]'), '一级警情');
    out.filters.level1 = await rowsAfter(search);
    // The type list is long (a virtual menu): typed to narrow it.
    const pickType = async (label) => {
      await page.locator('[data-test=alarm-type]').click();
      await page.keyboard.type(label.slice(0, 2));
      await page.locator('.n-base-select-option', { hasText: label }).first().click();
    };
    await pickType('运动目标检测报警');
    out.filters.level1Motion = await rowsAfter(search);
    await pickType('入侵检测报警');
    out.filters.level1Intrusion = await rowsAfter(search);
    await page.locator('input[name=alarm-device]').fill('34020000001320000099');
    out.filters.otherDevice = await rowsAfter(search);

    step('dictionaries');
    await page.goto(base + '#/dicts');
    await page.locator('[data-test=dict-type]').first().waitFor();
    await page.locator('[data-test=dict-type-add]').click();
    await page.locator('input[name=dict-type-code]').fill('alarm_level');
    await page.locator('input[name=dict-type-name]').fill('重复');
    out.forms.dictType = await refused((u) => u.endsWith('/dicts/types'), 'POST', () => page.locator('[data-test=dict-type-save]').click(),
      '[data-test=dict-type-error]');
    await page.locator('input[name=dict-type-code]').fill('ui_kind');
    await page.locator('input[name=dict-type-name]').fill('界面字典');
    out.dictTypeMade = await reply((u) => u.endsWith('/dicts/types'), 'POST', () => page.locator('[data-test=dict-type-save]').click());
    const typeRow = page.locator('[data-test=dict-types] tbody tr', { hasText: 'ui_kind' });
    await typeRow.locator('[data-test=dict-type-edit]').click();
    await page.locator('input[name=dict-type-name]').fill('界面字典·改');
    out.dictTypeRenamed = await reply((u) => u.includes('/dicts/types/'), 'PUT', () => page.locator('[data-test=dict-type-save]').click());
    await page.locator('[data-test=dict-type]', { hasText: '界面字典·改' }).click();
    await page.locator('[data-test=dict-rows-card]').waitFor();
    const addRow = async (label, value) => {
      await page.locator('[data-test=dict-row-add]').click();
      await page.locator('input[name=dict-label]').fill(label);
      await page.locator('input[name=dict-value]').fill(value);
    };
    await addRow('甲', '');
    out.forms.dictRow = await refused((u) => u.endsWith('/dicts/datas'), 'POST', () => page.locator('[data-test=dict-row-save]').click(),
      '[data-test=dict-row-error]');
    await page.locator('input[name=dict-value]').fill('a');
    out.dictRowMade = await reply((u) => u.endsWith('/dicts/datas'), 'POST', () => page.locator('[data-test=dict-row-save]').click());
    await page.locator('[data-test=dict-rows] tbody tr', { hasText: '甲' }).locator('[data-test=dict-row-edit]').click();
    await page.locator('input[name=dict-label]').fill('乙');
    await page.locator('input[name=dict-remark]').fill('界面改过');
    out.dictRowEdited = await reply((u) => u.includes('/dicts/datas/'), 'PUT', () => page.locator('[data-test=dict-row-save]').click());
    await page.locator('[data-test=dict-rows] tbody tr', { hasText: '乙' }).waitFor();
    await addRow('丙', 'c');
    await reply((u) => u.endsWith('/dicts/datas'), 'POST', () => page.locator('[data-test=dict-row-save]').click());
    const third = page.locator('[data-test=dict-rows] tbody tr', { hasText: '丙' });
    await third.locator('[data-test=dict-row-delete]').click();
    out.dictRowDeleted = await reply((u) => u.includes('/dicts/datas/'), 'DELETE', confirm);
    await third.waitFor({ state: 'detached' });
    out.dictRows = await page.locator('[data-test=dict-rows] tbody tr').evaluateAll((rs) => rs.map((r) => r.textContent.trim()));
    await shot('dicts');
    // A protected row: the server refuses, the page says why.
    await page.locator('[data-test=dict-type]', { hasText: '报警级别' }).click();
    await page.locator('[data-test=dict-rows] tbody tr', { hasText: '一级警情' }).locator('[data-test=dict-row-edit]').click();
    await page.locator('input[name=dict-label]').fill('一级警情·改');
    out.forms.dictDefault = await refused((u) => u.includes('/dicts/datas/'), 'PUT', () => page.locator('[data-test=dict-row-save]').click(),
      '[data-test=dict-row-error]');
    await page.keyboard.press('Escape');

    const verdict = async () => {
      const v = page.locator('[data-test=verdict]');
      await v.waitFor({ timeout: 120000 });
      return {
        ok: await v.getAttribute('data-ok'),
        text: (await v.textContent()).trim(),
        steps: await page.locator('[data-test=diag-step]').evaluateAll((s) => s.map((x) => ({
          state: x.dataset.state, text: x.textContent.trim() }))),
      };
    };
    step('diagnosis: the pushed channel, from the channel list');
    await page.goto(base + `#/devices/${plan.push.device_id}/channels`);
    await page.locator('[data-test=channels-table] tbody tr', { hasText: plan.push.channel_id }).locator('[data-test=diagnose]').click();
    await page.waitForURL(/#\/diagnosis/);
    out.diagPush = await verdict();
    await shot('diagnosis-ok');

    step('diagnosis: the PULL channel of a dead address');
    await page.goto(base + '#/devices');
    await page.goto(base + `#/diagnosis?channel=${encodeURIComponent(plan.pull.channel_id)}`);
    out.diagPull = await verdict();
    await shot('diagnosis-broken');
    out.ok = true;
  } catch (e) {
    out.why = `${out.steps[out.steps.length - 1]}: ${e.message}`;
    await page.screenshot({ path: path.join(shots, 'failure.png') }).catch(() => {});
  }
  await browser.close();
  console.log(JSON.stringify(out));
})();
