// Steps that more than one driver takes: the browser started, a plan painted for the current hour
// and bound to a channel, the playback page waited on until it lists a recorded span, that span
// played.
const { chromium } = require('playwright-core');

const TIMEOUT = 90000;
// Every driver's headless Chromium (the system's) runs with these, beside flags of its own.
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update'];

const launch = (flags = []) => chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...FLAGS, ...flags] });

// A new browser (launch(flags)) with one page in a context of its own at 1440x900 (contextOptions
// added), whose waits give up after `timeout` ms.
async function openPage(timeout, { flags = [], ...contextOptions } = {}) {
  const browser = await launch(flags);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, ...contextOptions });
  const page = await context.newPage();
  page.setDefaultTimeout(timeout);
  return { browser, context, page };
}

async function pickOption(page, trigger, label) {
  await trigger.click();
  await page.locator('.n-base-select-option', { hasText: label }).first().click();
}

// A video plays when its clock moves on by `seconds` with a picture: its size and the clocks.
async function plays(page, video, seconds = 2) {
  const h = await video.elementHandle();
  await page.waitForFunction((v) => v.readyState >= 2 && v.videoWidth > 0, h, { timeout: TIMEOUT, polling: 200 });
  const t0 = await video.evaluate((v) => v.currentTime);
  await page.waitForFunction(([v, t, s]) => v.currentTime >= t + s, [h, t0, seconds], { timeout: TIMEOUT, polling: 200 });
  return video.evaluate((v, t) => ({ t0: t, t: v.currentTime, width: v.videoWidth, height: v.videoHeight }), t0);
}

// On the plans page: a new plan that records this hour and the next (so that the turn of the
// hour does not end it while the test waits), painted by clicking their half-hour cells in the
// weekly editor, saved. Returns the save's reply and the week hours painted.
async function paintPlanForNow(page, base, name) {
  await page.goto(base + '#/plans');
  await page.locator('[data-test=plan-add]').click();
  await page.locator('input[name=plan-name]').fill(name);
  // The page's own clock and zone, as the editor shows the week (Monday first).
  const hours = await page.evaluate(() => {
    const d = new Date();
    const now = ((d.getDay() + 6) % 7) * 24 + d.getHours();
    return [now, (now + 1) % 168];
  });
  for (const wh of hours) {
    const cell = page.locator(`[data-test=slot-${Math.floor(wh / 24)}-${(wh % 24) * 2 + (wh === hours[0] ? 1 : 0)}]`);
    await cell.click();
  }
  const [saved] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/records/plans') && r.request().method() === 'POST'),
    page.locator('[data-test=plan-save]').click(),
  ]);
  return { status: saved.status(), body: await saved.json(), hours };
}

// Binds the plan being edited to the channel; the bind's status.
async function bindPlanTo(page, channelId) {
  await pickOption(page, page.locator('[data-test=channel-select]').last(), channelId);
  const [bound] = await Promise.all([
    page.waitForResponse((r) => /\/records\/plans\/\d+\/channels$/.test(r.url()) && r.request().method() === 'POST'),
    page.locator('[data-test=plan-bind]').click(),
  ]);
  await page.locator('[data-test=plan-channels] tr', { hasText: channelId }).waitFor();
  return bound.status();
}

// The playback page for the channel, refreshed until the day's timeline holds at least `minMs` of
// recordings (spans come one per recorded file); then what the page shows: the days marked, the
// spans, the info line.
async function waitRecorded(page, base, channelId, minMs, deadlineMs = 150000) {
  await page.goto(base + '#/playback');
  await pickOption(page, page.locator('[data-test=channel-select]'), channelId);
  const end = Date.now() + deadlineMs;
  for (;;) {
    const [reply] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/records/timeline')),
      page.locator('[data-test=timeline-refresh]').click(),
    ]);
    const items = ((await reply.json().catch(() => null)) || {}).items || [];
    if (items.reduce((n, s) => n + Number(s.duration), 0) >= minMs) break;
    if (Date.now() > end) throw new Error(minMs + ' ms not recorded: ' + JSON.stringify(items));
    await page.waitForTimeout(2000);
  }
  await page.locator('[data-test=timeline-span]').first().waitFor();
  await page.locator('[data-test=day-marked]').first().waitFor();
  return {
    marked: await page.locator('[data-test=day-marked]').evaluateAll((d) => d.map((x) => Number(x.dataset.day))),
    spans: await page.locator('[data-test=timeline-span]').count(),
    info: (await page.locator('[data-test=timeline-info]').textContent()).trim(),
  };
}

// A click on the first span plays the recording from there.
async function playFirstSpan(page) {
  const span = await page.locator('[data-test=timeline-span]').first().boundingBox();
  await page.mouse.click(span.x + span.width / 2, span.y + span.height / 2);
  return plays(page, page.locator('[data-test=playback-video]'));
}

// What a page logs and loses: console errors, page errors, failed requests and answers of 400 and
// above go to out. expected(url): a request whose refusal the test makes on purpose;
// dropped(url, why): a request the page itself ends (a stream it stops).
function watchPage(page, out, { expected = () => false, dropped = () => false } = {}) {
  page.on('console', (m) => {
    if (m.type() === 'error' && !expected(m.location().url || '')) out.consoleErrors.push(`${m.text()} @ ${m.location().url || ''}`);
  });
  page.on('pageerror', (e) => out.consoleErrors.push('page error: ' + e.message));
  page.on('requestfailed', (r) => {
    const why = (r.failure() && r.failure().errorText) || '';
    if (!dropped(r.url(), why)) out.failedRequests.push(`${r.method()} ${r.url()} ${why}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !expected(r.url())) out.failedRequests.push(`${r.request().method()} ${r.url()} ${r.status()}`);
  });
}

// Signs in on the sign-in page (the captcha switched off) and waits for the device list.
async function signIn(page, base, user, password) {
  await page.goto(base + '#/login');
  await page.locator('input[name=username]').fill(user);
  await page.locator('input[name=password]').fill(password);
  await page.locator('[data-test=login]').click();
  await page.waitForURL(/#\/devices/);
}

// The labels of the top menu's entries.
const menuLabels = (page) => page.locator('.bar .n-menu > .n-menu-item, .bar .n-menu > .n-submenu')
  .evaluateAll((items) => items.map((i) => i.textContent.trim()).filter(Boolean));

module.exports = { TIMEOUT, launch, openPage, pickOption, plays, paintPlanForNow, bindPlanTo, waitRecorded, playFirstSpan, watchPage, signIn, menuLabels };
