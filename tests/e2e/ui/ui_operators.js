// Ordinary operators in headless Chromium: an administrator grants an account one channel and
// shares a group with it (with an expiry); the account then signs in and sees only what its
// level may use.
// usage: node ui_operators.js <interface url> <screenshot folder> <plan json>
// plan: {admin, adminPassword, user, password, channel: {id, name}, group,
//        many: {device, name, find}: a device of 10,000 channels and the name of its last,
//        silent: {id, name, device_id}: a channel whose device sends no video}
// Prints one line of JSON: {ok, why, consoleErrors, failedRequests, pages, ...what each step saw}.
const path = require('path');
const steps = require('./ui_steps.js');

const [base, shots, planText] = process.argv.slice(2);
const plan = JSON.parse(planText);
const TIMEOUT = 60000;

(async () => {
  const out = { ok: false, consoleErrors: [], failedRequests: [], pages: [], steps: [] };
  const { browser, page } = await steps.openPage(TIMEOUT);
  // A refused play is part of what the live grid is shown with (a dead camera).
  const played = (url) => /\/channels\/[^/]+\/play$/.test(url);
  steps.watchPage(page, out, {
    expected: played,
    dropped: (url, why) => why === 'net::ERR_ABORTED' && (url.includes('/events?') || /\.(flv|m3u8|ts|m4s)(\?|$)/.test(url)),
  });
  const shot = async (name) => {
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(shots, name + '.png') });
    out.pages.push(name);
  };
  const step = (name) => out.steps.push(name);
  const reply = (test, method, act) => Promise.all([
    page.waitForResponse((r) => test(r.url()) && r.request().method() === method), act()]).then(([r]) => r);
  const signIn = (user, password) => steps.signIn(page, base, user, password);
  const menuLabels = () => steps.menuLabels(page);

  try {
    step('admin: grant one channel');
    await signIn(plan.admin, plan.adminPassword);
    out.adminMenu = await menuLabels();
    await page.goto(base + '#/users');
    await page.locator('[data-test=users] tr', { hasText: plan.user }).locator('[data-test=user-grant]').click();
    const dialog = page.locator('[data-test=grant-dialog]');
    await dialog.locator('input[name=grant-search]').fill(plan.channel.name);
    await reply((u) => u.includes('/channels?'), 'GET', () => dialog.locator('[data-test=grant-search]').click());
    await dialog.locator('[data-test=grant-channels] tbody tr', { hasText: plan.channel.id }).locator('.n-checkbox').click();
    out.grantCount = (await dialog.locator('[data-test=grant-count]').textContent()).trim();
    await shot('grant');
    const granted = await reply((u) => u.includes('/channels/users/'), 'PUT', () => dialog.locator('[data-test=grant-save]').click());
    out.grantStatus = granted.status();
    out.grantBody = granted.request().postDataJSON();

    step('admin: share a group with an expiry');
    await page.goto(base + '#/channels');
    await page.locator('.n-tree-node', { hasText: plan.group }).first().hover();
    await page.locator('.n-tree-node', { hasText: plan.group }).first().locator('[data-test=group-share]').click();
    const share = page.locator('[data-test=share-dialog]');
    await share.locator('[data-test=share-user]').click();
    await page.locator('.n-base-select-option', { hasText: plan.user }).first().click();
    const input = share.locator('[data-test=share-expire] input');
    await input.fill('2030-01-02 03:04:05');
    await input.press('Enter');
    await share.locator('.n-card-header').click(); // the picker takes a typed value when it loses focus
    const edited = await reply((u) => u.includes('/groups/share/'), 'PUT', () => share.locator('[data-test=share-save]').click());
    out.shareStatus = edited.status();
    out.shareBody = edited.request().postDataJSON();
    await share.locator('[data-test=share-list] tbody tr', { hasText: plan.user }).waitFor();
    out.shareRow = (await share.locator('[data-test=share-list] tbody tr', { hasText: plan.user }).textContent()).trim();
    await shot('share');
    await page.keyboard.press('Escape');

    step('ten thousand channels: the tree search asks the server');
    await page.goto(base + '#/channels');
    const tree = page.locator('[data-test=group-tree]');
    await tree.locator('[data-test=tree-search] input').fill(plan.many.find);
    const hit = tree.locator('[data-test=tree-channel]', { hasText: plan.many.find });
    await hit.first().waitFor();
    out.treeFound = await hit.count();
    await shot('tree-search');
    await tree.locator('[data-test=tree-search] input').fill('');

    step('ten thousand channels: a filing counted in its group');
    const devNode = page.locator('[data-test=tree-device]', { hasText: plan.many.name });
    await page.locator('.n-tree-node', { has: devNode }).locator('.n-tree-node-switcher').click();
    const first = tree.locator(`[data-test=tree-channel][data-key^="dc:${plan.many.device}:"]`).first();
    const target = tree.locator('[data-test=tree-group]', { hasText: plan.group }).first();
    const filed = await reply((u) => /\/groups\/\d+$/.test(u), 'POST', () => first.dragTo(target));
    out.fileStatus = filed.status();
    await page.waitForFunction((g) => [...document.querySelectorAll('[data-test=tree-group]')]
      .some((e) => e.textContent.includes(g) && e.textContent.includes('/1)')), plan.group, { timeout: 10000, polling: 200 })
      .catch(() => {});
    out.groupCount = (await target.textContent()).trim();

    step('ten thousand channels: the live picker');
    await page.goto(base + '#/live');
    await page.locator('[data-test=tree-search] input').fill(plan.many.find);
    await page.locator('[data-test=tree-channel]', { hasText: plan.many.find }).first().waitFor();
    out.liveFound = await page.locator('[data-test=tree-channel]', { hasText: plan.many.find }).count();

    step('ten thousand channels: the device\'s channel page');
    await page.goto(base + `#/devices/${encodeURIComponent(plan.many.device)}/channels`);
    const rows = page.locator('[data-test=channels-table] tbody tr');
    await rows.first().waitFor();
    await page.locator('input[name=channel-search]').fill(plan.many.find);
    await reply((u) => u.includes('/channels?'), 'GET', () => page.locator('[data-test=channel-search]').click());
    await page.waitForTimeout(300);
    out.pageFound = await rows.evaluateAll((r) => r.map((x) => x.textContent));
    await page.locator('input[name=channel-search]').fill('');
    await reply((u) => u.includes('/channels?'), 'GET', () => page.locator('[data-test=channel-search]').click());
    await page.locator('.n-pagination .n-base-selection').click();
    const sized = await reply((u) => u.includes('size=100'), 'GET', () => page.locator('.n-base-select-option', { hasText: '100' }).first().click());
    out.pageRows = ((await sized.json()).items || []).length; // the table is virtual: it draws what is in view
    out.pageFirst = (await rows.first().textContent()).trim();
    out.pageTotal = (await page.locator('.n-pagination-prefix').textContent()).trim();
    await shot('device-channels');

    step('live: a cell without video, a refused play, layouts');
    await page.evaluate((cells) => localStorage.setItem('ombrino.grid', JSON.stringify({ layout: 4, selected: 0, cells })),
      [plan.silent, plan.channel].map((c) => ({ ...c, engine: 'auto' })));
    const plays = [];
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes(`/channels/${plan.silent.id}/play`)) plays.push(r.url()); });
    await page.goto(base + '#/live');
    await page.reload(); // the grid is read from storage when the interface loads
    await page.locator('[data-test=retry-0]').waitFor({ timeout: 40000 });
    out.silentStatus = (await page.locator('[data-test=status-0]').textContent()).trim();
    out.silentDiagnose = await page.locator('[data-test=diagnose-0]').count();
    await page.locator('[data-test=retry-1]').waitFor({ timeout: 40000 });
    out.refusedStatus = (await page.locator('[data-test=status-1]').textContent()).trim();
    await shot('live-no-video');
    const asked = plays.length;
    for (let i = 0; i < 60 && plays.length <= asked; i++) await page.waitForTimeout(500); // retried by itself
    out.retriedAlone = plays.length > asked;
    await page.locator('[data-test=layout-1]').click();
    await page.locator('[data-test=layout-4]').click();
    out.afterLayouts = await page.locator('[data-test^=cell-] video').evaluateAll((v) => v.map((x) => x.dataset.channel));
    await page.locator('[data-test=layout-16]').click();
    await page.mouse.move(5, 5);
    await page.waitForTimeout(300);
    out.toolsAway = await page.locator('[data-test=cell-0] .top').evaluate((e) => getComputedStyle(e).opacity);
    await page.locator('[data-test=cell-0]').hover();
    await page.waitForTimeout(300);
    out.toolsHover = await page.locator('[data-test=cell-0] .top').evaluate((e) => getComputedStyle(e).opacity);
    await shot('live-16');
    await page.locator('[data-test=layout-4]').click();
    await page.locator('[data-test=diagnose-0]').click();
    await page.waitForURL(/#\/diagnosis/);
    out.diagnosisUrl = page.url();
    await page.evaluate(() => localStorage.removeItem('ombrino.grid'));

    await page.locator('[data-test=sign-out]').click();
    await page.waitForURL(/#\/login/);

    step('operator: what the account sees');
    await signIn(plan.user, plan.password);
    await page.locator('[data-test=devices] tbody tr').first().waitFor();
    await page.waitForTimeout(500);
    out.userMenu = await menuLabels();
    await page.locator('.bar .n-menu > .n-submenu', { hasText: '运维' }).hover();
    await page.locator('.n-dropdown-option', { hasText: '告警记录' }).waitFor();
    out.userOpsMenu = await page.locator('.n-dropdown-option').evaluateAll((i) => i.map((x) => x.textContent.trim()));
    out.addDevice = await page.locator('[data-test=add-device]').count();
    out.deviceEdit = await page.locator('[data-test=devices] [data-test=edit]').count();
    out.deviceRows = await page.locator('[data-test=devices] tbody tr').count();
    await shot('operator-devices');
    await page.locator('[data-test=devices] [data-test=channels]').first().click();
    await page.locator('[data-test=channels-table] tbody tr').first().waitFor();
    out.channelRows = await page.locator('[data-test=channels-table] tbody tr').evaluateAll((r) => r.map((x) => x.textContent));
    for (const p of ['channels', 'live', 'playback', 'alarms', 'diagnosis']) {
      await page.goto(base + '#/' + p);
      await page.waitForLoadState('networkidle');
      await shot('operator-' + p);
      if (p === 'channels') {
        await page.locator('[data-test=tree-devices]').waitFor();
        out.treeShare = await page.locator('[data-test=group-share]').count();
        out.treeGroup = await page.locator('[data-test=tree-group]', { hasText: plan.group }).count();
      }
    }
    for (const p of ['settings', 'users', 'plans']) {
      await page.goto(base + '#/' + p);
      await page.waitForURL(/#\/devices/);
    }
    out.ok = true;
  } catch (e) {
    out.why = `${out.steps[out.steps.length - 1]}: ${e.message}`;
    await page.screenshot({ path: path.join(shots, 'failure.png') }).catch(() => {});
  }
  await browser.close();
  console.log(JSON.stringify(out));
})();
