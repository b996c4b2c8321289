// NODE_PATH=<folder with playwright-core> node scripts/long-task-admin.cjs <interface url> <user> <password> <big device id>
// The longest main-thread task (Chromium's long-task entries, over 50 ms) on the dashboard as its
// charts stream, on the alarm list (paged by the server, 500 a page in a virtual table, scrolled,
// the last page, filtered), on the alarm plans while a device of thousands of channels is picked
// from the tree, on the dictionaries and the diagnosis page. Meant for a server holding
// thousands of alarms and channels.
const { signedIn } = require('./long-task-lib.cjs')

;(async () => {
  const [url, user, password, bigDevice] = process.argv.slice(2)
  const { page, measure, report } = await signedIn(url, user, password)
  const alarmRows = '[data-test=alarms] tbody tr'
  const listed = (part) => page.waitForResponse((r) => r.url().includes('/alarms?') && r.url().includes(part))

  await measure('dashboard: open, 6 s of streamed samples', async () => {
    await page.goto(url + '#/dashboard')
    await page.locator('[data-test=chart-cpu] polyline').waitFor()
    await page.waitForTimeout(6000)
  })
  await measure('alarms: open the list', async () => {
    await page.goto(url + '#/alarms')
    await page.locator(alarmRows).first().waitFor()
  })
  await page.locator('[data-test=alarm-auto]').click() // the steps' own requests only
  await measure('alarms: 500 a page', async () => {
    await page.locator('.n-pagination .n-base-selection').click()
    await Promise.all([listed('size=500'), page.locator('.n-base-select-option', { hasText: '500' }).click()])
    await page.waitForTimeout(300)
  })
  await measure('alarms: scroll the 500 rows', async () => {
    const box = await page.locator('[data-test=alarms] .n-data-table-base-table-body').boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    for (let i = 0; i < 40; i++) { await page.mouse.wheel(0, 1500); await page.waitForTimeout(16) }
  })
  await measure('alarms: the last page', async () => {
    await Promise.all([listed('page='), page.locator('.n-pagination-item', { hasText: /^\d+$/ }).last().click()])
    await page.waitForTimeout(300)
  })
  await measure('alarms: filter by level', async () => {
    await page.locator('[data-test=alarm-level]').click()
    await page.locator('.n-base-select-option', { hasText: '二级警情' }).click()
    await Promise.all([listed('priority=2'), page.locator('[data-test=alarm-search]').click()])
    await page.waitForTimeout(300)
  })
  await measure('alarms: filter by type', async () => {
    await page.locator('[data-test=alarm-type]').click()
    await page.keyboard.type('入侵')
    await page.locator('.n-base-select-option', { hasText: '入侵检测报警' }).click()
    await Promise.all([listed('type=6'), page.locator('[data-test=alarm-search]').click()])
    await page.waitForTimeout(300)
  })
  await measure('alarm plans: open, new plan saved', async () => {
    await page.goto(url + '#/alarm-plans')
    await page.locator('[data-test=alarm-plan-add]').click()
    await page.locator('input[name=alarm-plan-name]').fill('测量')
    await page.locator('[data-test=alarm-plan-save]').click()
    await page.locator(`[data-test=tree-device][data-key="d:${bigDevice}"]`).waitFor()
  })
  await measure('alarm plans: pick the big device (all its channels)', async () => {
    const node = page.locator('.n-tree-node', { has: page.locator(`[data-key="d:${bigDevice}"]`) })
    await Promise.all([page.waitForResponse((r) => r.url().includes('/channels?') && r.url().includes(bigDevice)),
      node.locator('[data-test=tree-pick]').click()])
    await page.locator('[data-test=alarm-plan-channels] tbody tr').first().waitFor()
    await page.waitForTimeout(500)
  })
  await measure('alarm plans: save the binding', async () => {
    await Promise.all([page.waitForResponse((r) => r.url().endsWith('/channels') && r.request().method() === 'GET'),
      page.locator('[data-test=alarm-bind-save]').click()])
    await page.waitForTimeout(500)
  })
  await measure('dictionaries: open, a type\'s rows', async () => {
    await page.goto(url + '#/dicts')
    await page.locator('[data-test=dict-type]', { hasText: '报警类型' }).click()
    await page.locator('[data-test=dict-rows] tbody tr').first().waitFor()
  })
  await measure('diagnosis: open, the channel picker', async () => {
    await page.goto(url + '#/diagnosis')
    await page.locator('[data-test=channel-select]').click()
    await page.locator('.n-base-select-option').first().waitFor()
  })
  await report()
})().catch((e) => { console.error(e); process.exit(1) })
