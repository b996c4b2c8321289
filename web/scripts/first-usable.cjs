// NODE_PATH=<folder with playwright-core> node scripts/first-usable.cjs <interface url> [runs]
// Time from navigation to a usable sign-in form (its button enabled and laid out) in headless
// Chromium, the median of several cold loads (a new browser context each, no cache).
const { chromium } = require('playwright-core')

;(async () => {
  const [url, runs = '7'] = process.argv.slice(2)
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update'] })
  const times = []
  for (let i = 0; i < Number(runs); i++) {
    const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } })
    const page = await ctx.newPage()
    const t0 = Date.now()
    await page.goto(url + '#/login')
    await page.locator('[data-test=login]').waitFor({ state: 'visible' })
    await page.waitForFunction(() => !document.querySelector('[data-test=login]').disabled)
    times.push(Date.now() - t0)
    await ctx.close()
  }
  await browser.close()
  times.sort((a, b) => a - b)
  console.log(`first usable (ms): median ${times[times.length >> 1]}, min ${times[0]}, max ${times[times.length - 1]} over ${times.length} loads`)
})()
