// The PTZ pad of the live page against a GB28181 camera: the grid (kept in the browser) holds
// the camera's channel; holding a direction moves, letting go stops, a zoom, a preset visit; the
// playback page offers the camera's own recordings for its channel.
// usage: node ui_ptz.js <interface url> <screenshot folder> <plan json>
// plan: {user, password, channel: {id, name, device_id, protocol}}
// Prints {"step": name} before each action and waits for a line on stdin, so that the test can
// check the camera in between; prints {ok, ...} at the end.
const path = require('path');
const readline = require('readline');
const steps = require('./ui_steps.js');

const [base, shots, planText] = process.argv.slice(2);
const plan = JSON.parse(planText);
const lines = readline.createInterface({ input: process.stdin });
const checked = () => new Promise((resolve) => lines.once('line', resolve));

(async () => {
  const browser = await steps.launch();
  const out = { ok: false, consoleErrors: [], failedRequests: [] };
  try {
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    page.setDefaultTimeout(60000);
    page.on('pageerror', (e) => out.consoleErrors.push('page error: ' + e.message));
    // The camera streams nothing: its play request may be refused; the PTZ requests may not.
    page.on('response', (r) => {
      if (r.status() >= 400 && !r.url().includes('/play')) out.failedRequests.push(`${r.request().method()} ${r.url()} ${r.status()}`);
    });
    await steps.signIn(page, base, plan.user, plan.password);
    await page.evaluate((c) => localStorage.setItem('ombrino.grid', JSON.stringify({
      layout: 1, selected: 0, cells: [{ ...c, engine: 'auto' }],
    })), plan.channel);
    await page.goto(base + '#/live');
    const pad = page.locator('[data-test=ptz]');
    await pad.locator('[data-test=ptz-LEFT]').waitFor();
    await pad.getByText('Gate').waitFor();
    out.presets = await pad.locator('.preset').evaluateAll((rows) => rows.map((r) => r.textContent.trim()));
    await page.screenshot({ path: path.join(shots, 'ptz.png') });

    const hold = async (dir) => {
      const b = pad.locator(`[data-test=ptz-${dir}]`);
      await b.hover();
      await Promise.all([page.waitForResponse((r) => r.url().endsWith('/ptz/start')), page.mouse.down()]);
      await Promise.all([page.waitForResponse((r) => r.url().endsWith('/ptz/stop')), page.mouse.up()]);
    };
    for (const [name, act] of [
      ['LEFT', () => hold('LEFT')],
      ['ZOOM_IN', () => hold('ZOOM_IN')],
      ['goto Gate', () => Promise.all([page.waitForResponse((r) => /\/preset\/1\?/.test(r.url())),
                                       pad.locator('.preset', { hasText: 'Gate' }).getByText('转到').click()])],
    ]) {
      await act();
      console.log(JSON.stringify({ step: name }));
      await checked();
    }
    await page.goto(base + '#/playback');
    await steps.pickOption(page, page.locator('[data-test=channel-select]'), plan.channel.id);
    await page.locator('[data-test=source]', { hasText: '设备录像' }).waitFor();
    out.sources = await page.locator('[data-test=source] .n-radio-button').allTextContents();
    out.ok = true;
  } catch (e) {
    out.why = String((e && e.stack) || e);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
  process.exit(0);
})().catch((e) => { console.log(JSON.stringify({ ok: false, why: String(e) })); process.exit(2); });
