// NODE_PATH=<folder with playwright-core> node scripts/share-long-task.cjs <interface url> <user> <password> <platform id> <group id> <device id>
// The longest main-thread task (Chromium's long-task entries, over 50 ms) on the cascade page's
// share picker: the drawer opens (tree and the first page of every channel with its share
// state), the list pages, the tree opens a device of thousands of channels and scrolls, a group
// of thousands of channels is shared (the ids gathered, posted in chunks, the catalog pushed).
// Meant for a server holding 10,000 channels in one device, all filed in the group.
const { signedIn } = require('./long-task-lib.cjs')

;(async () => {
  const [url, user, password, platform, group, device] = process.argv.slice(2)
  const { page, measure, report } = await signedIn(url, user, password)
  page.setDefaultTimeout(180000)
  const drawer = page.locator('[data-test=cascade-shares]')
  await measure('cascades: open the page', async () => {
    await page.goto(url + '#/cascades')
    await page.locator('[data-test=cascade-share]').first().waitFor()
  })
  await measure('share picker: open (tree, first page of 10,000 channels)', async () => {
    await page.locator('tr', { hasText: platform }).locator('[data-test=cascade-share]').click()
    await drawer.locator('[data-test=share-list] tbody tr').first().waitFor()
    await drawer.locator('[data-test=tree-device]').first().waitFor()
  })
  await measure('share picker: 100 a page', async () => {
    await drawer.locator('.n-pagination .n-base-selection').click()
    await Promise.all([page.waitForResponse((r) => r.url().includes('size=100')),
      page.locator('.n-base-select-option', { hasText: '100' }).click()])
    await page.waitForTimeout(300)
  })
  await measure('share picker: last page', async () => {
    await Promise.all([page.waitForResponse((r) => r.url().includes('/channels?page=100')),
      drawer.locator('.n-pagination-item', { hasText: /^\d+$/ }).last().click()])
    await page.waitForTimeout(300)
  })
  await measure('share picker: open the 10,000-channel device in the tree', async () => {
    await drawer.locator('.n-tree-node', { has: page.locator(`[data-key="d:${device}"]`) }).locator('.n-tree-node-switcher').click()
    await drawer.locator(`[data-key^="dc:${device}:"]`).first().waitFor()
  })
  await measure('share picker: scroll the tree', async () => {
    const box = await drawer.locator('[data-test=group-tree] .n-tree').boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    for (let i = 0; i < 40; i++) { await page.mouse.wheel(0, 2000); await page.waitForTimeout(16) }
  })
  await measure('share picker: share the group of 10,000 channels', async () => {
    await drawer.locator('[data-test=group-tree] .n-tree').evaluate((e) => e.querySelector('.v-vl, .n-scrollbar-container')?.scrollTo(0, 0))
    await page.mouse.wheel(0, -200000)
    await page.waitForTimeout(300)
    await drawer.locator('.n-tree-node', { has: page.locator(`[data-key="g:${group}"]`) }).locator('[data-test=tree-pick]').click()
    await drawer.locator('[data-test=share-note]').waitFor()
  })
  console.log('share note: ' + (await drawer.locator('[data-test=share-note]').textContent()))
  await report()
})().catch((e) => { console.error(e); process.exit(1) })
