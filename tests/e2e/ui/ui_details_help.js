// A device's details, the cascade share dialog and the help pages in headless Chromium, as an
// operator on another machine meets them: the administrator opens a pushed device's details and
// copies its push address; in a superior platform's share dialog a pushed channel is marked as not
// shareable and a group holding it shares only its GB28181 channel; an ordinary operator granted
// the pushed channel sees its details too, finds the help entry in the menu and opens every help
// page.
// usage: node ui_details_help.js <interface url> <screenshot folder> <plan json>
// plan: {admin, adminPassword, user, password, push: {device, channel}, cascade, group, topics: [title]}
// Prints one line of JSON: {ok, why, consoleErrors, failedRequests, pages, ...what each step saw}.
const path = require('path');
const steps = require('./ui_steps.js');

const [base, shots, planText] = process.argv.slice(2);
const plan = JSON.parse(planText);
const TIMEOUT = 60000;

(async () => {
  const out = { ok: false, consoleErrors: [], failedRequests: [], pages: [], steps: [] };
  const { browser, page } = await steps.openPage(TIMEOUT);
  // A push of the catalog to a superior that is not registered is refused: the dialog says so.
  const pushed = (url) => /\/cascades\/[^/]+\/push$/.test(url);
  steps.watchPage(page, out, { expected: pushed });
  const shot = async (name) => {
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(shots, name + '.png') });
    out.pages.push(name);
  };
  const step = (name) => out.steps.push(name);
  const signIn = (user, password) => steps.signIn(page, base, user, password);
  const menuLabels = () => steps.menuLabels(page);
  // What the page put on the clipboard: read from the copy event, on any origin.
  await page.addInitScript(() => {
    window.addEventListener('copy', (e) => { window.__copied = e.clipboardData.getData('text/plain'); });
  });
  const details = async (key) => {
    await page.goto(base + '#/devices');
    await page.locator('[data-test=devices] tbody tr', { hasText: plan.push.device }).locator('[data-test=details]').click();
    const card = page.locator('[data-test=device-details]');
    await card.waitFor();
    out[key + 'Shown'] = await card.locator('[data-test=detail-rtmp-addr] input').inputValue();
    await card.locator('[data-test=detail-rtmp-copy]').click();
    await page.waitForFunction(() => window.__copied !== undefined, null, { timeout: 10000 }).catch(() => {});
    out[key + 'Copied'] = await page.evaluate(() => window.__copied || '');
    out.secure = await page.evaluate(() => window.isSecureContext);
    await shot(key + '-details');
    await page.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
  };

  try {
    step('admin: the pushed device\'s details');
    await signIn(plan.admin, plan.adminPassword);
    await details('admin');

    step('admin: a superior\'s share dialog');
    await page.goto(base + '#/cascades');
    await page.locator('[data-test=cascade-list] tbody tr', { hasText: plan.cascade }).locator('[data-test=cascade-share]').click();
    const drawer = page.locator('[data-test=cascade-shares]');
    const row = drawer.locator('[data-test=share-list] tbody tr', { hasText: plan.push.channel });
    await row.waitFor();
    out.pushRowState = (await row.locator('[data-test=share-state]').textContent()).trim();
    out.pushRowCheckable = await row.locator('input[type=checkbox]').isEnabled();
    await row.locator('[data-test=share-why]').click();
    out.whyNote = (await drawer.locator('[data-test=share-note]').textContent()).trim();
    const group = drawer.locator('.n-tree-node', { hasText: plan.group }).first();
    await group.waitFor();
    await group.hover();
    await Promise.all([
      page.waitForResponse((r) => pushed(r.url())),
      group.locator('[data-test=tree-pick]').click(),
    ]);
    await page.waitForFunction(() => {
      const n = document.querySelector('[data-test=share-note]');
      return n && n.textContent.includes('推送');
    }, null, { timeout: 10000 }).catch(() => {});
    out.groupNote = (await drawer.locator('[data-test=share-note]').textContent()).trim();
    out.sharedStates = await drawer.locator('[data-test=share-list] tbody tr').evaluateAll((rows) => rows.map((r) => r.textContent));
    await shot('cascade-shares');
    await page.keyboard.press('Escape');

    step('operator: the granted device, the help pages');
    await page.locator('[data-test=sign-out]').click();
    await page.waitForURL(/#\/login/);
    await signIn(plan.user, plan.password);
    out.userMenu = await menuLabels();
    await page.locator('[data-test=devices] tbody tr', { hasText: plan.push.device }).waitFor();
    out.deviceRows = await page.locator('[data-test=devices] tbody tr').count();
    await details('user');
    await page.locator('.bar .n-menu > .n-menu-item', { hasText: '帮助' }).click();
    await page.waitForURL(/#\/help/);
    out.help = [];
    for (const title of plan.topics) {
      await page.locator('[data-test=help-topics] .n-menu-item', { hasText: title }).click();
      const heading = page.locator('[data-test=help-page] [data-test=help-title]');
      await page.waitForFunction((t) => {
        const h = document.querySelector('[data-test=help-page] [data-test=help-title]');
        return h && h.textContent.trim() === t;
      }, title, { timeout: 10000 }).catch(() => {});
      out.help.push({ title, heading: (await heading.textContent()).trim(), url: page.url() });
      if (title.includes('GB28181')) {
        await page.locator('[data-test=help-gb-settings]').waitFor();
        out.gb = {};
        for (const k of ['id', 'domain', 'host', 'port']) out.gb[k] = (await page.locator(`[data-test=help-gb-${k}]`).textContent()).trim();
        out.gbText = await page.locator('[data-test=help-page]').textContent();
      }
      await shot('help-' + (out.help.length));
    }
    out.ok = true;
  } catch (e) {
    out.why = String((e && e.stack) || e);
    await page.screenshot({ path: path.join(shots, 'failure.png') }).catch(() => {});
  } finally {
    await browser.close();
    console.log(JSON.stringify(out));
  }
})();
