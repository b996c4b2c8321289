// Web-socket clients of the device API, driven by one JSON plan (argv[2]); prints one JSON
// result line.
//   {"kind":"talk","url":..,"count":n,"size":s,"tcp":bool,"big":bytes}
//       the talk socket: waits for its first message, sends n PCMA RTP packets of s payload
//       bytes (RFC 4571 framed when tcp), then one message of big bytes when given, and closes
//   {"kind":"room","url":..,"frames":n,"fps":f,"size":s,"join":bool,"wait_ms":ms}
//       a browser's broadcast socket: the devices of its CLIENT addresses join (when join) and
//       receive; after SEND, n binary frames go out f a second, each stamped with its number
//       and send time; reports the notices and, per device, the order and the delays
//   {"kind":"rtc","url":..} the signalling socket: its first message, then ping and its answer
const WebSocket = require('ws');

const plan = JSON.parse(process.argv[2]);
const say = (o) => { console.log(JSON.stringify(o)); process.exit(0); };
const fail = (why) => say({ error: String(why) });

function rtp(i, size, tcp) {
  const p = Buffer.alloc(12 + size, i & 0xff);
  p[0] = 0x80;
  p[1] = 8;  // PCMA
  p.writeUInt16BE(i & 0xffff, 2);
  p.writeUInt32BE((i * 160) >>> 0, 4);
  p.writeUInt32BE(0x0badcafe, 8);
  if (!tcp) return p;
  const len = Buffer.alloc(2);
  len.writeUInt16BE(p.length, 0);
  return Buffer.concat([len, p]);
}

function talk() {
  const ws = new WebSocket(plan.url);
  let first = null;
  let sent = 0;
  ws.on('error', fail);
  ws.on('close', () => say({ first, sent }));
  ws.on('message', async (data, binary) => {
    if (first !== null) return;
    first = binary ? '<binary>' : data.toString();
    for (let i = 0; i < plan.count; i++) {
      const p = rtp(i, plan.size, plan.tcp);
      ws.send(p, { binary: true });
      sent += p.length;
      await new Promise((r) => setTimeout(r, 20));
    }
    if (plan.big) ws.send(Buffer.alloc(plan.big, 0xab), { binary: true });
    setTimeout(() => ws.close(), 500);
  });
}

function percentile(sorted, q) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function room() {
  const browser = new WebSocket(plan.url);
  const notices = [];
  const devices = {};
  const opened = [];
  let sending = false;
  const finish = () => {
    const all = Object.values(devices).flatMap((d) => d.lat).sort((a, b) => a - b);
    const out = { notices, devices: {}, all: { frames: all.length, p50_ms: percentile(all, 0.5),
                                                p99_ms: percentile(all, 0.99), max_ms: all[all.length - 1] } };
    for (const [id, d] of Object.entries(devices)) {
      const lat = d.lat.slice().sort((a, b) => a - b);
      out.devices[id] = { count: d.seq.length, in_order: d.seq.every((s, i) => s === i), error: d.error,
                          p50_ms: percentile(lat, 0.5), p99_ms: percentile(lat, 0.99), max_ms: lat[lat.length - 1] };
    }
    for (const s of opened) s.terminate();
    browser.terminate();
    say(out);
  };
  const done = () => Object.values(devices).every((d) => d.seq.length >= plan.frames);
  browser.on('error', fail);
  browser.on('close', () => { if (!sending) finish(); });
  setTimeout(finish, plan.wait_ms || 70000);
  browser.on('message', (data, binary) => {
    if (binary) return;
    const m = JSON.parse(data.toString());
    notices.push(m);
    if (m.type === 'CLIENT' && plan.join) {
      const id = new URL(m.msg).searchParams.get('did');
      const d = devices[id] = { seq: [], lat: [], error: null };
      const s = new WebSocket(m.msg);
      opened.push(s);
      s.on('error', (e) => { d.error = String(e); });
      s.on('message', (frame) => {
        const seq = frame.readUInt32BE(0);
        const at = frame.readDoubleBE(4);
        d.seq.push(seq);
        d.lat.push(performance.now() - at);
        if (done()) finish();
      });
    }
    if (m.type === 'SEND' && !sending) {
      sending = true;
      let i = 0;
      const start = performance.now();
      const tick = () => {
        // Paced by the clock, not by the timer's drift.
        while (i < plan.frames && performance.now() >= start + (i * 1000) / plan.fps) {
          const f = Buffer.alloc(Math.max(12, plan.size), i & 0xff);
          f.writeUInt32BE(i, 0);
          f.writeDoubleBE(performance.now(), 4);
          browser.send(f, { binary: true });
          i++;
        }
        if (i < plan.frames) setTimeout(tick, 1);
      };
      tick();
    }
    if (m.type === 'ERROR') finish();
  });
}

function rtc() {
  const ws = new WebSocket(plan.url);
  const got = [];
  ws.on('error', fail);
  ws.on('close', () => say({ got }));
  ws.on('message', (data) => {
    got.push(JSON.parse(data.toString()));
    if (got.length === 1) ws.send(JSON.stringify({ type: 'ping' }));
    else if (got.some((m) => m.type === 'pong')) ws.close();
  });
}

({ talk, room, rtc })[plan.kind]();
