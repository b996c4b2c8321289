// What the long-task scripts share: headless Chromium signed in to the interface, and steps
// measured by their longest main-thread task (Chromium's long-task entries, over 50 ms).
const { chromium } = require('playwright-core')

async function signedIn(url, user, password) {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update'] })
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } })
  page.setDefaultTimeout(120000)
  await page.addInitScript(() => {
    window.__long = []
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push(e.duration) })
      .observe({ type: 'longtask', buffered: true })
  })
  await page.goto(url + '#/login')
  await page.locator('input[name=username]').fill(user)
  await page.locator('input[name=password]').fill(password)
  await page.locator('[data-test=login]').click()
  await page.waitForURL(/#\/devices/)
  const results = []
  // Runs one step and keeps the longest task in it and its wall time.
  const measure = async (name, fn) => {
    await page.waitForTimeout(300)
    await page.evaluate(() => { window.__long = [] })
    const t0 = Date.now()
    await fn()
    await page.waitForTimeout(300)
    const long = await page.evaluate(() => window.__long)
    results.push({ step: name, ms: Date.now() - t0, longest: Math.round(Math.max(0, ...long)), longTasks: long.length })
  }
  const report = async () => {
    await browser.close()
    for (const r of results) console.log(`${r.step}: longest task ${r.longest} ms (${r.longTasks} over 50 ms), step ${r.ms} ms`)
    console.log(JSON.stringify(results))
  }
  return { page, measure, report }
}

module.exports = { signedIn }
