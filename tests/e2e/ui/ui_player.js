// player.html with each address given: what the page says (its status line) and whether the
// video plays, after the page has had its time.
// usage: node ui_player.js <player.html url> <seconds> <address>...
const { launch } = require('./ui_steps');

const [player, seconds, ...addresses] = process.argv.slice(2);
(async () => {
  const browser = await launch(['--autoplay-policy=no-user-gesture-required']);
  const out = { ok: false, results: [] };
  try {
    for (const addr of addresses) {
      const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(player + '?live_url=' + encodeURIComponent(addr));
      await page.waitForTimeout(Number(seconds) * 1000);
      out.results.push(await page.evaluate((errs) => {
        const v = document.querySelector('[data-test=player-video]');
        const s = document.querySelector('[data-test=player-status]');
        return { address: '', status: s && s.style.display !== 'none' ? s.textContent : '', width: v.videoWidth,
                 time: v.currentTime, pageErrors: errs };
      }, errors));
      out.results[out.results.length - 1].address = addr;
      await page.close();
    }
    out.ok = true;
  } catch (e) {
    out.why = String((e && e.stack) || e);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
})();
