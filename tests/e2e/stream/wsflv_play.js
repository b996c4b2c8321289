// Opens the player page in headless Chromium and prints the page's result as JSON.
// usage: node wsflv_play.js <page url> <timeout ms>
const { chromium } = require('playwright-core');

(async () => {
  const [url, timeoutMs] = [process.argv[2], Number(process.argv[3] || 40000)];
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--autoplay-policy=no-user-gesture-required',
           // wss:// players in the tests answer with a self-signed certificate of the test
           '--ignore-certificate-errors'],
  });
  let result = {ok: false, why: 'timeout'};
  try {
    const page = await browser.newPage();
    const logs = [];
    page.on('console', (m) => logs.push(m.text()));
    await page.goto(url);
    try {
      await page.waitForFunction(() => window.result !== null, null, {timeout: timeoutMs, polling: 200});
      result = await page.evaluate(() => window.result);
    } catch (e) {
      result.why = 'timeout; console: ' + logs.slice(-5).join(' | ');
    }
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(result));
  process.exit(result.ok ? 0 : 1);
})().catch((e) => { console.log(JSON.stringify({ok: false, why: String(e)})); process.exit(2); });
