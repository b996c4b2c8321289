// NODE_PATH=<folder with playwright-core> node scripts/grid-delay.cjs <interface url> <user> <password> <cells json> [seconds] [engine: auto, flv, wsflv]
// cells: [{id, name, device_id}, ...] (up to 16). Opens them all in the live grid's 16 layout
// with that engine in one Chromium and, at the start and after <seconds> (60), reads each cell's
// delay: how far its picture runs behind what has arrived (buffered end minus current time) and
// how far its clock fell behind the wall clock since the start (growing delay).
const { chromium } = require('playwright-core')

;(async () => {
  const [url, user, password, cellsText, seconds = '60', engine = 'auto'] = process.argv.slice(2)
  const cells = JSON.parse(cellsText)
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--autoplay-policy=no-user-gesture-required'] })
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } })
  page.setDefaultTimeout(120000)
  const grid = { layout: 16, selected: 0, cells: Array.from({ length: 16 }, (_, i) => (cells[i] ? { ...cells[i], protocol: 'PUSH', engine } : null)) }
  await page.addInitScript((g) => localStorage.setItem('ombrino.grid', g), JSON.stringify(grid))
  await page.goto(url + '#/login')
  await page.locator('input[name=username]').fill(user)
  await page.locator('input[name=password]').fill(password)
  await page.locator('[data-test=login]').click()
  await page.waitForURL(/#\/devices/)
  await page.goto(url + '#/live')
  await page.waitForFunction((n) => [...document.querySelectorAll('.grid video')].filter((v) => v.readyState >= 2 && v.currentTime > 1).length >= n,
    cells.length, { polling: 500 }).catch(async (e) => {
      console.error(await page.evaluate(() => [...document.querySelectorAll('.grid .slot')].map((s) => s.innerText.replace(/\s+/g, ' ').slice(0, 60) + ' rs=' + (s.querySelector('video') || {}).readyState)))
      throw e
    })
  const read = () => page.evaluate(() => [...document.querySelectorAll('.grid video')].slice(0, 16).map((v) => ({
    wall: performance.now() / 1000, t: v.currentTime,
    ahead: v.buffered.length ? v.buffered.end(v.buffered.length - 1) - v.currentTime : null,
    dropped: v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality().droppedVideoFrames : null,
    frames: v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality().totalVideoFrames : null,
  })))
  await page.waitForTimeout(5000) // past the first latency chase
  const a = await read()
  await page.waitForTimeout(Number(seconds) * 1000)
  const b = await read()
  await browser.close()
  const rows = a.slice(0, cells.length).map((s, i) => {
    const e = b[i]
    return { cell: i, aheadStart: +s.ahead.toFixed(2), aheadEnd: +e.ahead.toFixed(2),
      fellBehind: +((e.wall - s.wall) - (e.t - s.t)).toFixed(2), frames: e.frames - s.frames, dropped: e.dropped - s.dropped }
  })
  for (const r of rows) console.log(`cell ${r.cell}: buffered ahead ${r.aheadStart}s -> ${r.aheadEnd}s, fell behind the wall clock ${r.fellBehind}s, ${r.frames} frames shown, ${r.dropped} dropped`)
  const max = (k) => Math.max(...rows.map((r) => r[k]))
  console.log(`max: ahead start ${max('aheadStart')}s, ahead end ${max('aheadEnd')}s, fell behind ${max('fellBehind')}s over ${seconds}s`)
  console.log(JSON.stringify(rows))
})().catch((e) => { console.error(e); process.exit(1) })
