// Opens cross_origin.html from its own origin in headless Chromium and prints what the page saw.
// usage: node cross_origin.js <page url>
const { chromium } = require('playwright-core');

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update'],
  });
  const out = { consoleErrors: [] };
  try {
    const page = await browser.newPage();
    page.on('console', (m) => { if (m.type() === 'error') out.consoleErrors.push(m.text()); });
    await page.goto(process.argv[2]);
    await page.waitForFunction(() => window.result, null, { timeout: 60000, polling: 100 });
    out.origin = await page.evaluate(() => location.origin);
    out.result = await page.evaluate(() => window.result);
  } catch (e) {
    out.error = String(e);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
})();
