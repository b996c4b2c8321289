// One large file saved from the server by the interface's service worker (secure context:
// 127.0.0.1), then by the browser's own download of the server's address: the browser's resident
// memory (every Chromium process) sampled while each runs.
// usage: node sw_download.js <interface url> <server path of the file> <bytes>
// ROADS="worker direct" (the default) or one of them.
const fs = require('fs');
const { chromium } = require('playwright-core');

const [base, src, bytes] = process.argv.slice(2);

function tree(root) {
  const all = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d));
  const parent = new Map();
  for (const pid of all) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      parent.set(pid, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch {}
  }
  const out = new Set([String(root)]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, pp] of parent) if (out.has(pp) && !out.has(pid)) { out.add(pid); grew = true; }
  }
  return [...out];
}
function rssKb(pids) {
  let kb = 0;
  for (const pid of pids) {
    try {
      const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) kb += Number(m[1]);
    } catch {}
  }
  return kb;
}

async function measure(page, start) {
  // The browser's processes: every descendant of this driver.
  const procs = () => tree(process.pid).filter((p) => p !== String(process.pid));
  const before = rssKb(procs());
  let peak = before;
  const per = new Map();
  const first = new Map(procs().map((p) => [p, rssKb([p])]));
  const timer = setInterval(() => {
    peak = Math.max(peak, rssKb(procs()));
    for (const p of procs()) per.set(p, Math.max(per.get(p) || 0, rssKb([p])));
  }, 200);
  const t0 = Date.now();
  let download, file;
  try {
    [download] = await Promise.all([page.waitForEvent('download', { timeout: 120000 }), start()]);
    file = await download.path();
  } finally {
    clearInterval(timer);
  }
  peak = Math.max(peak, rssKb(procs()));
  const size = fs.statSync(file).size;
  // The process that grew most: its kind (browser, renderer, utility) and growth.
  const kind = (p) => {
    try {
      return (/--type=(\S+)/.exec(fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').replace(/\0/g, ' ')) || [, 'browser'])[1];
    } catch {
      return '';
    }
  };
  const grew = [...per].map(([p, kb]) => ({ kind: kind(p), kb: kb - (first.get(p) || 0) })).sort((a, b) => b.kb - a.kb)[0];
  return { grew, name: download.suggestedFilename(), size, seconds: (Date.now() - t0) / 1000, rssBeforeKb: before, rssPeakKb: peak };
}

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update'],
  });
  const out = {};
  try {
    const context = await browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    await page.goto(base);
    await page.evaluate(async () => {
      await navigator.serviceWorker.register('./sw.js', { scope: './' });
      await navigator.serviceWorker.ready;
    });
    const roads = (process.env.ROADS || 'worker direct').split(' ');
    if (roads.includes('worker')) out.worker = await measure(page, () => page.evaluate((s) => {
      const f = document.createElement('iframe');
      f.hidden = true;
      f.src = `./sw-download/big.mp4?src=${encodeURIComponent(s)}`;
      document.body.appendChild(f);
    }, src));
    if (roads.includes('direct')) out.direct = await measure(page, () => page.evaluate((s) => {
      const a = document.createElement('a');
      a.href = s;
      a.download = 'big.mp4';
      document.body.appendChild(a);
      a.click();
    }, src));
    out.bytes = Number(bytes);
  } catch (e) {
    out.why = String((e && e.stack) || e);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
})();
