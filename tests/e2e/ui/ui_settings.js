// The cascade, settings, talk and broadcast pages in headless Chromium with a fake microphone.
// usage: node ui_settings.js <interface url> <screenshot folder> <plan json>
// plan: {user, password, group, channel, device, superior: {server_id, server_domain, server_port,
//        password}, cert, badCert, sipPort}
// Prints one line of JSON: {ok, why, consoleErrors, failedRequests, pages, forms, ...what each step saw}.
const path = require('path');
const steps = require('./ui_steps');

const [base, shots, planText] = process.argv.slice(2);
const plan = JSON.parse(planText);
const TIMEOUT = 60000;
const FLAGS = ['--autoplay-policy=no-user-gesture-required', '--use-fake-device-for-media-stream'];

(async () => {
  const out = { ok: false, consoleErrors: [], failedRequests: [], pages: [], forms: {}, steps: [] };
  const browser = await steps.launch([...FLAGS, '--use-fake-ui-for-media-stream']);
  // Without the fake prompt a headless browser refuses the microphone.
  const refusing = await steps.launch(FLAGS);
  let allowed = []; // [url part, status] refused on purpose
  const isAllowed = (url, status) => allowed.some(([part, s]) => url.includes(part) && s === status);
  const media = /\.(flv|m3u8|ts|m4s|whep)(\?|$)/;
  const watch = (page) => {
    page.setDefaultTimeout(TIMEOUT);
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const status = Number((m.text().match(/status of (\d+)/) || [])[1] || 0);
      // The camera streams no picture: its play may be refused.
      if (status && (allowed.some(([, s]) => s === status) || (m.location().url || '').includes('/play'))) return;
      out.consoleErrors.push(`${m.text()} @ ${m.location().url || ''}`);
    });
    page.on('pageerror', (e) => out.consoleErrors.push('page error: ' + e.message));
    page.on('requestfailed', (r) => {
      const why = (r.failure() && r.failure().errorText) || '';
      if (why === 'net::ERR_ABORTED' && (media.test(r.url()) || r.url().includes('/events?'))) return;
      out.failedRequests.push(`${r.method()} ${r.url()} ${why}`);
    });
    page.on('response', (r) => {
      if (r.status() >= 400 && !isAllowed(r.url(), r.status()) && !r.url().includes('/play'))
        out.failedRequests.push(`${r.request().method()} ${r.url()} ${r.status()}`);
    });
    return page;
  };
  const page = watch(await (await browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage());
  const shot = async (name, p = page) => {
    await p.waitForTimeout(300);
    await p.screenshot({ path: path.join(shots, name + '.png') });
    out.pages.push(name);
  };
  const step = (name) => out.steps.push(name);
  const text = async (sel, p = page) => ((await p.locator(sel).first().textContent()) || '').trim();
  const textHas = (sel, want, p = page) => p.waitForFunction(([s, w]) => {
    const e = document.querySelector(s);
    return e && e.textContent.includes(w);
  }, [sel, want], { timeout: TIMEOUT, polling: 200 });
  const reply = (urlPart, method, act) => Promise.all([
    page.waitForResponse((r) => r.url().includes(urlPart) && r.request().method() === method), act()]).then(([r]) => r);
  // A submit the server refuses: its reply and the text the page shows.
  const refused = async (urlPart, method, submit, shown) => {
    allowed.push([urlPart, 400]);
    try {
      const r = await reply(urlPart, method, submit);
      const body = await r.json().catch(() => null);
      await page.waitForFunction((s) => { const e = document.querySelector(s); return e && e.textContent.trim(); }, shown);
      return { status: r.status(), body, shown: await text(shown) };
    } finally {
      allowed.pop();
    }
  };
  const signIn = (p) => steps.signIn(p, base, plan.user, plan.password);
  const tab = (label) => page.locator('.n-tabs-tab', { hasText: label }).click();
  const liveCell = async (p) => {
    await p.evaluate((c) => localStorage.setItem('ombrino.grid', JSON.stringify({
      layout: 1, selected: 0, cells: [{ ...c, engine: 'auto' }],
    })), { id: plan.channel, name: 'Door', device_id: plan.device, protocol: 'GB28181' });
    await p.goto(base + '#/live');
    const b = p.locator('[data-test=talk-0]');
    await b.waitFor();
    return b;
  };

  try {
    step('sign-in');
    await signIn(page);

    step('cascades: add with a wrong password');
    const sup = plan.superior;
    await page.goto(base + '#/cascades');
    await page.locator('[data-test=cascade-add]').click();
    const form = page.locator('[data-test=cascade-form]');
    await form.locator('input[name=server_id]').fill(sup.server_id);
    await form.locator('input[name=name]').fill('省级平台');
    await form.locator('input[name=server_domain]').fill(sup.server_domain);
    await form.locator('input[name=server_ip]').fill('127.0.0.1');
    await form.locator('input[name=server_port]').fill(sup.server_port);
    await form.locator('input[name=password]').fill('wrong-' + sup.password);
    const added = await reply('/cascades', 'POST', () => form.locator('[data-test=cascade-save]').click());
    if (added.status() !== 200) throw new Error('add: ' + (await added.text()));
    await textHas('[data-test=cascade-status]', 'Forbidden');
    out.offlineStatus = await text('[data-test=cascade-status]');
    await shot('cascade-offline');

    step('cascades: edit the password, online');
    await page.locator('[data-test=cascade-edit]').first().click();
    out.editPasswordShown = await form.locator('input[name=password]').inputValue();
    await form.locator('input[name=password]').fill(sup.password);
    const edited = await reply('/cascades/' + sup.server_id, 'PUT', () => form.locator('[data-test=cascade-save]').click());
    if (edited.status() !== 200) throw new Error('edit: ' + (await edited.text()));
    await textHas('[data-test=cascade-status]', '在线');
    out.onlineStatus = await text('[data-test=cascade-status]');
    out.cascadeListText = await text('[data-test=cascade-list]');
    await shot('cascades');

    step('cascades: share a group from the tree');
    await page.locator('[data-test=cascade-share]').first().click();
    const drawer = page.locator('[data-test=cascade-shares]');
    const groupNode = drawer.locator('.n-tree-node', { has: page.locator(`[data-key="g:${plan.group}"]`) });
    await groupNode.waitFor();
    await groupNode.locator('[data-test=tree-pick]').click();
    await textHas('[data-test=share-note]', '推送');
    out.shareNote = await text('[data-test=share-note]');
    const row = drawer.locator('[data-test=share-list] tbody tr', { hasText: plan.channel });
    await row.locator('[data-test=share-state]', { hasText: '已共享' }).waitFor();
    out.shareState = (await row.locator('[data-test=share-state]').textContent()).trim();
    await shot('cascade-shares');
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });

    step('settings: base parameters');
    const version = page.waitForResponse((r) => r.url().includes('/app/version'));
    await page.goto(base + '#/settings');
    out.version = await (await version).json();
    await page.locator('input[name=keepalive]').waitFor();
    await page.locator('input[name=keepalive]').fill('77');
    await page.locator('input[name=domain]').fill('cams.example');
    const base1 = await reply('/configs/base', 'PUT', () => page.locator('[data-test=base-save]').click());
    if (base1.status() !== 200) throw new Error('base: ' + (await base1.text()));
    await page.waitForFunction(() => document.querySelector('input[name=domain]').value === 'https://cams.example');
    out.domainShown = await page.locator('input[name=domain]').inputValue();
    await shot('settings-base');

    step('settings: toml');
    await tab('配置文件');
    const toml = page.locator('textarea[name=toml]');
    await page.waitForFunction(() => (document.querySelector('textarea[name=toml]') || {}).value);
    out.tomlText = await toml.inputValue();
    await toml.fill(out.tomlText.replace('[Sip]', '[Sip'));
    out.forms.toml = await refused('/configs', 'PUT', () => page.locator('[data-test=toml-save]').click(), '[data-test=toml-note]');
    await shot('settings-toml');

    step('settings: gb28181');
    await tab('国标设置');
    await page.locator('input[name=gb-port]').fill(plan.sipPort + 'x');
    out.forms.gb = await refused('/configs/gb', 'PUT', () => page.locator('[data-test=gb-save]').click(), '[data-test=gb-note]');
    await shot('settings-gb');

    step('settings: stream servers');
    await tab('流媒体服务');
    await page.locator('[data-test=vaz-status]').first().waitFor();
    out.vazStatus = await text('[data-test=vaz-status]');
    await shot('settings-vaz');

    step('settings: https files');
    await tab('HTTPS 证书');
    const file = page.locator('[data-test=upload-cert] input[type=file]');
    out.forms.cert = await refused('/configs/upload/cert', 'POST', () => file.setInputFiles(plan.badCert), '[data-test=https-note]');
    const up = await reply('/configs/upload/cert', 'POST', () => file.setInputFiles(plan.cert));
    if (up.status() !== 200) throw new Error('upload: ' + (await up.text()));
    await textHas('[data-test=https-note]', '已上传');
    out.certNote = await text('[data-test=https-note]');
    await shot('settings-https');

    step('settings: log level, version');
    await tab('日志与版本');
    await page.locator('[data-test=log-level]').click();
    const lv = await reply('/system/logs', 'PUT', () => page.locator('.n-base-select-option', { hasText: 'debug' }).first().click());
    if (lv.status() !== 200) throw new Error('level: ' + (await lv.text()));
    await page.locator('[data-test=version]').waitFor();
    await shot('settings-system');

    step('settings: help desk');
    await tab('智能客服');
    await page.locator('textarea[name=chat-question]').fill('注册怎么做?');
    await page.locator('[data-test=chat-send]').click();
    await textHas('[data-test=chat-assistant]', 'REGISTER');
    await page.waitForFunction(() => ![...document.querySelectorAll('[data-test=help-desk] .hint')]
      .some((e) => e.textContent.includes('正在回答')));
    out.answer = await text('[data-test=chat-assistant]');
    await shot('settings-desk');

    step('live: hold to talk');
    const talk = await liveCell(page);
    await talk.hover();
    await page.mouse.down();
    await textHas('[data-test=talk-note-0]', '正在对讲');
    out.talkNote = await text('[data-test=talk-note-0]');
    await page.waitForTimeout(3000);
    await shot('live-talk');
    await page.mouse.up();
    await page.locator('[data-test=talk-note-0]').waitFor({ state: 'detached' });

    step('live: a browser that refuses the microphone');
    const other = watch(await (await refusing.newContext({ viewport: { width: 1440, height: 900 } })).newPage());
    await signIn(other);
    const talk2 = await liveCell(other);
    await talk2.hover();
    await other.mouse.down();
    await textHas('[data-test=talk-note-0]', '麦克风', other);
    await other.mouse.up();
    out.micRefused = await text('[data-test=talk-note-0]', other);
    await shot('mic-refused', other);

    step('live: broadcast');
    await page.locator('[data-test=broadcast-open]').click();
    const panel = page.locator('[data-test=broadcast]');
    await panel.locator('[data-test=broadcast-devices]').click();
    await page.locator('.n-base-select-option', { hasText: plan.device }).first().click();
    await panel.locator('.n-card-header').click();
    await panel.locator('[data-test=broadcast-start]').click();
    await textHas('[data-test=broadcast]', '等待设备接入（1 台）');
    out.broadcastClients = 1;
    await panel.locator('[data-test=broadcast-stop]').click();
    await panel.locator('.n-tabs-tab', { hasText: '定时广播' }).click();
    await panel.locator('input[name=broadcast-url]').fill('http://127.0.0.1/announce.mp3');
    const timed = await reply('/devices/broadcast', 'POST', () => panel.locator('[data-test=broadcast-timed]').click());
    if (timed.status() !== 200) throw new Error('timed broadcast: ' + (await timed.text()));
    await panel.locator('[data-test=broadcast-timed-note]').waitFor();
    out.timedNote = await text('[data-test=broadcast-timed-note]');
    await shot('broadcast');
    out.ok = true;
  } catch (e) {
    out.why = `${out.steps[out.steps.length - 1]}: ${e.message}`;
    await page.screenshot({ path: path.join(shots, 'failure.png') }).catch(() => {});
  } finally {
    await browser.close();
    await refusing.close();
    console.log(JSON.stringify(out));
  }
})();
