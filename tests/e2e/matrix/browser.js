// Opens several player pages at once in one headless Chromium and prints one JSON object:
// {id: the page's result}. usage: node browser.js '{"id": "page url", ...}'
const { chromium } = require('playwright-core');

(async () => {
  const pages = JSON.parse(process.argv[2]);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--autoplay-policy=no-user-gesture-required'],
  });
  const out = {};
  try {
    await Promise.all(Object.entries(pages).map(async ([id, url]) => {
      const page = await browser.newPage();
      const logs = [];
      page.on('console', (m) => logs.push(m.text()));
      try {
        // A loaded machine serves the player scripts slowly.
        await page.goto(url, {timeout: 90000});
        await page.waitForFunction(() => window.result !== null, null, {timeout: 90000, polling: 250});
        out[id] = await page.evaluate(() => window.result);
      } catch (e) {
        out[id] = {ok: false, why: 'page: ' + String(e).slice(0, 200) + '; console: ' + logs.slice(-3).join(' | ')};
      }
      await page.close();
    }));
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
})().catch((e) => { console.log(JSON.stringify({error: String(e)})); process.exit(2); });
