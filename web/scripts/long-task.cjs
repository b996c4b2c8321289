// NODE_PATH=<folder with playwright-core> node scripts/long-task.cjs <interface url> <user> <password> <device id> <its name>
// The longest main-thread task (Chromium's long-task entries, over 50 ms) while the channel tree
// opens every device and one device's channels, scrolls and searches, and while the device list
// pages and searches. Meant for a server holding thousands of devices and channels.
const { signedIn } = require('./long-task-lib.cjs')

;(async () => {
  const [url, user, password, bigDevice, bigName] = process.argv.slice(2)
  const { page, measure, report } = await signedIn(url, user, password)
  const tree = page.locator('[data-test=group-tree] .n-tree')
  const scroll = async () => {
    const box = await tree.boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    for (let i = 0; i < 40; i++) { await page.mouse.wheel(0, 2000); await page.waitForTimeout(16) }
  }
  await measure('tree: open the page (groups, devices listed)', async () => {
    await page.goto(url + '#/channels')
    await page.locator('[data-test=tree-device]').first().waitFor()
  })
  await measure('tree: scroll the device nodes', scroll)
  await measure('tree: search a device name', async () => {
    await page.locator('[data-test=tree-search] input').fill(bigName)
    await page.locator(`[data-key="d:${bigDevice}"]`).waitFor()
  })
  await measure('tree: open the device (its channels load)', async () => {
    await page.locator('.n-tree-node', { has: page.locator(`[data-key="d:${bigDevice}"]`) }).locator('.n-tree-node-switcher').click()
    await page.locator(`[data-key^="dc:${bigDevice}:"]`).first().waitFor()
  })
  await measure('tree: clear the search (every node shown)', async () => {
    await page.locator('[data-test=tree-search] input').fill('')
    await page.waitForTimeout(500)
  })
  await measure('tree: scroll through devices and channels', scroll)
  await measure('tree: search a channel name', async () => {
    await page.locator('[data-test=tree-search] input').fill('通道 0777')
    await page.locator(`[data-key="dc:${bigDevice}:${bigDevice}_07770"]`).waitFor()
  })
  await measure('devices: open the list', async () => {
    await page.goto(url + '#/devices')
    await page.locator('[data-test=devices] tbody tr').first().waitFor()
  })
  await measure('devices: 100 a page', async () => {
    await page.locator('.n-pagination .n-base-selection').click()
    await Promise.all([page.waitForResponse((r) => r.url().includes('size=100')),
      page.locator('.n-base-select-option', { hasText: '100' }).click()])
    await page.waitForTimeout(300)
  })
  await measure('devices: page 50', async () => {
    const jump = page.locator('.n-pagination-item', { hasText: /^\d+$/ }).last()
    await jump.click()
    await page.waitForTimeout(500)
  })
  await measure('devices: search by name', async () => {
    await page.locator('input[name=device-search]').fill('设备 00123')
    await page.locator('[data-test=device-search]').click()
    await page.locator('[data-test=devices] tbody tr', { hasText: 'DEV00123' }).waitFor()
  })
  await report()
})().catch((e) => { console.error(e); process.exit(1) })
