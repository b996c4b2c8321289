// Loads the runtime chart page and the player page in headless Chromium and reports whether
// the figures are live. Every request the pages make is checked: anything that is not for
// the server under test (loopback) is refused and reported.
// usage: node debug_pages.js <server base url> <stream address for the player> <timeout ms>
const { chromium } = require('playwright-core');

(async () => {
  const [base, playUrl, timeoutMs] = [process.argv[2], process.argv[3], Number(process.argv[4] || 60000)];
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--autoplay-policy=no-user-gesture-required'],
  });
  const result = {ok: false, outside: [], statsview: null, player: null, why: ''};
  try {
    const context = await browser.newContext();
    await context.route('**/*', (route) => {
      const u = new URL(route.request().url());
      if (u.hostname === '127.0.0.1' || u.hostname === 'localhost' || u.hostname === '[::1]') return route.continue();
      result.outside.push(route.request().url());
      return route.abort();
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));

    // Charts: every series of every chart grows by polling its route.
    await page.goto(base + '/debug/statsview/');
    const counts = () => Object.keys(window.charts).map((id) => {
      const o = window.charts[id].getOption();
      return {id, points: o.series.map((s) => s.data.length), x: o.xAxis[0].data.length};
    });
    await page.waitForFunction((f) => {
      const all = Object.keys(window.charts || {});
      return all.length === 6 && all.every((id) => window.charts[id].getOption().series[0].data.length >= 3);
    }, null, {timeout: timeoutMs, polling: 250});
    result.statsview = await page.evaluate(counts);
    const heap = await page.evaluate(() => window.charts['chart_heap'].getOption().series.map((s) => s.data.slice(-1)[0]));
    result.statsview.push({id: 'heap-last', points: heap});

    // Player: the held player scripts play the live stream (its time moves on).
    await page.goto(base + '/player?url=' + encodeURIComponent(playUrl));
    await page.waitForFunction(() => {
      const v = document.querySelector('video');
      return v && v.currentTime > 1;
    }, null, {timeout: timeoutMs, polling: 250});
    result.player = await page.evaluate(() => {
      const v = document.querySelector('video');
      return {currentTime: v.currentTime, width: v.videoWidth, height: v.videoHeight};
    });
    result.ok = result.outside.length === 0;
    if (errors.length) result.why = 'page errors: ' + errors.slice(-3).join(' | ');
  } catch (e) {
    result.why = String(e);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(result));
  process.exit(result.ok ? 0 : 1);
})().catch((e) => { console.log(JSON.stringify({ok: false, why: String(e)})); process.exit(2); });
