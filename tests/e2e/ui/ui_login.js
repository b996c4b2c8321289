// The sign-in page in headless Chromium, one attempt per line of JSON on stdin:
//   {"user": ..., "password": ..., "captcha": bool}  fills the form; with a captcha, prints
//       {"captcha_id": n} and waits for {"x": ..., "y": ...}, slides the piece there with the
//       keyboard, then signs in; prints {"signed_in": bool, "message": shown text, "status": n}
//   {"done": true}                  prints {"ok": ..., console errors, failed requests}
// usage: node ui_login.js <interface url> <screenshot file>
const readline = require('readline');
const { launch } = require('./ui_steps');

const [base, shot] = process.argv.slice(2);
const TIMEOUT = 60000;
const queue = [];
let waiting = null;
readline.createInterface({ input: process.stdin }).on('line', (l) => {
  if (waiting) { const w = waiting; waiting = null; w(JSON.parse(l)); } else queue.push(JSON.parse(l));
});
const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => { waiting = r; }));
const say = (o) => console.log(JSON.stringify(o));

(async () => {
  const browser = await launch();
  const out = { ok: false, consoleErrors: [], failedRequests: [] };
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.setDefaultTimeout(TIMEOUT);
    // Refused sign-ins answer 400 on purpose, and Chromium logs each as a console error.
    const refused = (url, status) => url.endsWith('/login') && status === 400;
    page.on('console', (m) => {
      if (m.type() === 'error' && !(m.location().url || '').endsWith('/login'))
        out.consoleErrors.push(`${m.text()} @ ${m.location().url}`);
    });
    page.on('pageerror', (e) => out.consoleErrors.push('page error: ' + e.message));
    page.on('requestfailed', (r) => out.failedRequests.push(`${r.method()} ${r.url()} ${r.failure() && r.failure().errorText}`));
    page.on('response', (r) => {
      if (r.status() >= 400 && !refused(r.url(), r.status())) out.failedRequests.push(`${r.url()} ${r.status()}`);
    });
    await page.goto(base + '#/login');
    await page.locator('[data-test=login]').waitFor();
    let shotTaken = false;
    let lastCaptcha = 0;
    for (;;) {
      const cmd = await next();
      let slid = '';
      if (cmd.done) break;
      await page.locator('input[name=username]').fill(cmd.user);
      await page.locator('input[name=password]').fill(cmd.password);
      const captcha = page.locator('[data-test=captcha]');
      if (cmd.captcha) {
        // The page asks for a new captcha on load and after each refusal: wait for it.
        await page.waitForFunction((last) => {
          const c = document.querySelector('[data-test=captcha]');
          return c && c.getAttribute('data-captcha-id') !== last;
        }, String(lastCaptcha), { timeout: TIMEOUT, polling: 100 });
        lastCaptcha = Number(await captcha.getAttribute('data-captcha-id'));
        await captcha.locator('img.master').evaluate((img) => img.complete || new Promise((r) => { img.onload = r; }));
        say({ captcha_id: Number(await captcha.getAttribute('data-captcha-id')) });
        const want = await next();
        // Drag the handle as a person does, then set the last pixels with the arrow keys.
        const tile = captcha.locator('img.tile');
        const at = async () => tile.evaluate((t) => parseInt(t.style.left, 10));
        const max = await captcha.evaluate((c) =>
          c.querySelector('img.master').naturalWidth - parseInt(c.querySelector('img.tile').style.width, 10));
        const handle = captcha.locator('.n-slider-handle');
        const rail = await captcha.locator('.n-slider-rail').boundingBox();
        const hb = await handle.boundingBox();
        await page.mouse.move(hb.x + hb.width / 2, hb.y + hb.height / 2);
        await page.mouse.down();
        await page.mouse.move(rail.x + (rail.width * Math.min(want.x, max)) / max, hb.y + hb.height / 2, { steps: 10 });
        await page.mouse.up();
        await handle.focus();
        for (let i = 0; i < 40 && (await at()) !== want.x; i++)
          await page.keyboard.press((await at()) < want.x ? 'ArrowRight' : 'ArrowLeft');
        slid = `${await at()},${await tile.evaluate((t) => parseInt(t.style.top, 10))}`;
        if (!shotTaken) { await page.screenshot({ path: shot }); shotTaken = true; }
      }
      const [reply] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/login') && r.request().method() === 'POST'),
        page.locator('[data-test=login]').click(),
      ]);
      if (reply.ok()) {
        await page.waitForURL(/#\/devices/);
        say({ signed_in: true, status: reply.status(), slid });
        await page.locator('[data-test=sign-out]').click();
        await page.waitForURL(/#\/login/);
      } else {
        const body = await reply.json();
        const err = page.locator('[data-test=login-error]');
        await err.waitFor();
        say({ signed_in: false, status: reply.status(), message: (await err.textContent()).trim(), reply: body, slid });
      }
    }
    if (!shotTaken) await page.screenshot({ path: shot });
    out.ok = true;
  } catch (e) {
    out.why = String(e && e.stack || e);
  } finally {
    await browser.close();
  }
  say(out);
  process.exit(0);
})().catch((e) => { say({ ok: false, why: String(e) }); process.exit(2); });
