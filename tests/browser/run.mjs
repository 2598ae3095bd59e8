// The dashboard in a real browser: Debian's headless Chromium, driven by puppeteer-core, against
// the real binary with records posted by this test.
//
// Usage: node run.mjs <path to the larkspur binary> <folder for screenshots>
//
// Starts the binary on a free loopback port with a temporary configuration and checks: the
// overview lists the posted tags, each tag page draws its plots (the canvases hold pixels of the
// series' colours, and of the restart mark), a record posted while a page is open appears on it
// within 2 s, phone-width pages do not overflow sideways, dark mode is dark, no console errors;
// over a week of records the smoke view draws a one-record RTT spike, the percentile bands where
// the RTT spread and the median in the colour of the loss it had, a drag zooms (in the URL, undone
// by reset and by the back button), no two time-axis labels overlap at any width, the compare page
// draws two tags, and the keyboard reaches the controls; silent tags are marked by the service's
// clock, not the page's, on the overview and on the tag page (whose plots run on to the present);
// and, with a mossgate secret, the page shows the sign-in notice on 401, works once the browser
// has the credentials, also when opened with them in its URL. Screenshots of the pages (light,
// dark, phone) go to the given folder. Every process started here is stopped by its PID on every
// way out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { startService as startLarkspur } from '../support/service.mjs';
import {
  WAIT_MS, goHash, launch, openPage, postBatch, postOne, sleep,
} from './harness.mjs';

const [binary, shotsDir] = process.argv.slice(2);
if (!binary || !shotsDir) {
  console.error('usage: node run.mjs <larkspur binary> <screenshot folder>');
  process.exit(2);
}
mkdirSync(shotsDir, { recursive: true });

const SECRET = 'dashboard-secret';


// The running service: its base URL, its output so far, and stop() (SIGKILL after 5 s).
function startService(auth, clientBuffer = 10000) {
  return startLarkspur(binary, ([port]) => {
    const config = {
      network: { listen_address: '127.0.0.1', port },
      storage: { client: { count: 8, buffer_length: clientBuffer }, server: { count: 4, buffer_length: 2000 } },
    };
    if (auth) config.auth = auth;
    return config;
  }, { killAfterMs: 5000, folderPrefix: 'larkspur-browser-' });
}

// A loopback TCP relay to `port` whose connections can all be cut at once (a network drop), and
// which keeps the request heads that passed through it.
async function startRelay(port) {
  const sockets = new Set();
  const heads = [];
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    sockets.add(client);
    sockets.add(upstream);
    client.on('data', (d) => heads.push(d.toString('latin1')));
    client.pipe(upstream);
    upstream.pipe(client);
    const close = () => {
      client.destroy();
      upstream.destroy();
      sockets.delete(client);
      sockets.delete(upstream);
    };
    client.on('error', close).on('close', close);
    upstream.on('error', close).on('close', close);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    heads,
    cut() {
      for (const s of sockets) s.destroy();
    },
    close() {
      this.cut();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Records: agents reporting once a second, ending now, from a small seeded generator so that
// every run (and the screenshots) look alike.

function generator(seed) {
  let s = seed;
  return () => {
    s = (s * 1103515245 + 12345) % 2147483648;
    return s / 2147483648;
  };
}

const CLIENT_COUNTERS = ['sent', 'received', 'lost', 'reordered', 'duplicated', 'send_error',
  'recv_error', 'icmp_port_unreachable', 'icmp_host_unreachable', 'icmp_network_unreachable'];

// `n` client records of `tag`, one a second, the last at `end`; RTT around `rttMs`, loss around
// `lossRatio`; the agent restarts `restartAt` records from the end (uptime and counters anew).
function clientRecords(tag, { n, end, rttMs, lossRatio, restartAt = null, seed = 1 }) {
  const rnd = generator(seed);
  const out = [];
  let uptime = 0;
  let c = Object.fromEntries(CLIENT_COUNTERS.map((k) => [k, 0]));
  for (let i = 0; i < n; i++) {
    if (restartAt !== null && i === n - restartAt) {
      uptime = 0;
      c = Object.fromEntries(CLIENT_COUNTERS.map((k) => [k, 0]));
    }
    uptime += 1000;
    const sent = 50;
    const burst = rnd() < 0.05 ? 6 : 1;
    const lost = Math.round(sent * lossRatio * burst * rnd() * 2);
    c.sent += sent;
    c.lost += lost;
    c.received += sent - lost;
    c.reordered += rnd() < 0.1 ? 1 : 0;
    c.duplicated += rnd() < 0.04 ? 1 : 0;
    const wave = 1 + 0.25 * Math.sin(i / 40);
    const avg = rttMs * wave * (0.9 + 0.2 * rnd());
    out.push({
      tag,
      timestamp: new Date(end - (n - 1 - i) * 1000).toISOString(),
      event: 'stats',
      uptime_ms: uptime,
      ...c,
      rtt_avg_ns: Math.round(avg * 1e6),
      rtt_min_ns: Math.round(avg * 0.7 * 1e6),
      rtt_max_ns: Math.round(avg * (1.4 + rnd()) * 1e6),
      too_low: 0,
      too_high: 0,
    });
  }
  return out;
}

function serverRecords(tag, { n, end, pps, seed = 7 }) {
  const rnd = generator(seed);
  const out = [];
  const c = { packets_received: 0, packets_sent: 0, invalid_key: 0, decode_error: 0, recv_error: 0, send_error: 0 };
  for (let i = 0; i < n; i++) {
    const rx = Math.round(pps * (0.8 + 0.4 * rnd()));
    c.packets_received += rx;
    c.packets_sent += rx - (rnd() < 0.1 ? 1 : 0);
    c.invalid_key += rnd() < 0.05 ? 1 : 0;
    c.decode_error += rnd() < 0.02 ? 2 : 0;
    out.push({
      tag,
      timestamp: new Date(end - (n - 1 - i) * 1000).toISOString(),
      event: 'stats',
      uptime_ms: 1000 * (i + 1),
      ...c,
    });
  }
  return out;
}

const CLIENT_TAGS = {
  'lab-berlin': { n: 900, rttMs: 11, lossRatio: 0.002, seed: 3 },
  'lab-tokyo': { n: 900, rttMs: 142, lossRatio: 0.02, restartAt: 200, seed: 5 },
  'edge_03': { n: 120, rttMs: 38, lossRatio: 0.0, seed: 9 },
};
const SERVER_TAGS = { 'relay-1': { pps: 480, seed: 11 }, 'relay-2': { pps: 120, seed: 13 } };

// Posts the tags above, ending now; returns the last record of lab-tokyo.
async function postTags(svc) {
  const end = Date.now();
  let tokyo = null;
  for (const [tag, o] of Object.entries(CLIENT_TAGS)) {
    const recs = clientRecords(tag, { ...o, end });
    await postBatch(svc, recs);
    if (tag === 'lab-tokyo') tokyo = recs[recs.length - 1];
  }
  for (const [tag, o] of Object.entries(SERVER_TAGS)) await postBatch(svc, serverRecords(tag, { n: 900, end, ...o }));
  return tokyo;
}

// The record after `r`, `seconds` later.
function nextClientRecord(r, seconds = 1) {
  const n = { ...r, timestamp: new Date(Date.parse(r.timestamp) + seconds * 1000).toISOString() };
  n.uptime_ms += seconds * 1000;
  n.sent += 50 * seconds;
  n.received += 49 * seconds;
  n.lost += seconds;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Browser side.

// Per plot, how many pixels of its canvas are within `tolerance` (per channel) of `colorVar` (a CSS
// variable of the page).
async function plotPixels(page, colorVar, tolerance = 40) {
  return page.evaluate((name, tol) => {
    const probe = document.createElement('span');
    probe.style.color = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    document.body.append(probe);
    const [r, g, b] = getComputedStyle(probe).color.match(/\d+/g).map(Number);
    probe.remove();
    const out = {};
    for (const plot of document.querySelectorAll('.plot')) {
      const canvas = plot.querySelector('canvas');
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      let n = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (data[i + 3] > 200 && Math.abs(data[i] - r) < tol && Math.abs(data[i + 1] - g) < tol &&
            Math.abs(data[i + 2] - b) < tol) n++;
      }
      out[plot.id] = n;
    }
    return out;
  }, colorVar, tolerance);
}

// Waits until every plot of the page has drawn at least `min` pixels of `colorVar`.
async function waitForPlots(page, colorVar, ids, min = 30, tolerance = 40) {
  const deadline = Date.now() + WAIT_MS;
  let last = {};
  while (Date.now() < deadline) {
    last = await plotPixels(page, colorVar, tolerance);
    if (ids.every((id) => (last[id] ?? 0) >= min)) return last;
    await sleep(100);
  }
  assert.fail(`plots not drawn in ${colorVar}: ${JSON.stringify(last)}`);
}

// How far right the series in `colorVar` reaches on the canvas of plot `id`, as a fraction of
// the canvas's width (0 when it holds none).
async function seriesReach(page, colorVar, id) {
  return page.evaluate((name, plotId) => {
    const probe = document.createElement('span');
    probe.style.color = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    document.body.append(probe);
    const [r, g, b] = getComputedStyle(probe).color.match(/\d+/g).map(Number);
    probe.remove();
    const canvas = document.querySelector(`#${plotId} canvas`);
    const { width, height } = canvas;
    const { data } = canvas.getContext('2d').getImageData(0, 0, width, height);
    for (let x = width - 1; x >= 0; x--) {
      for (let y = 0; y < height; y++) {
        const i = (y * width + x) * 4;
        if (data[i + 3] > 200 && Math.abs(data[i] - r) < 8 && Math.abs(data[i + 1] - g) < 8 &&
            Math.abs(data[i + 2] - b) < 8) return (x + 1) / width;
      }
    }
    return 0;
  }, colorVar, id);
}

// Waits until a client tag page has drawn its RTT smoke (the min and max lines), loss bars (in any
// colour of the loss scale) and packet rates.
async function waitClientPlots(page) {
  await waitForPlots(page, '--smoke-edge', ['plot-rtt'], 30, 8);
  await waitForPlots(page, '--plot-1', ['plot-rate']);
  const deadline = Date.now() + WAIT_MS;
  let bars = 0;
  while (Date.now() < deadline) {
    bars = 0;
    for (const v of ['--loss-0', '--loss-1', '--loss-2', '--loss-3', '--loss-4']) {
      bars += (await plotPixels(page, v, 8))['plot-loss'] ?? 0;
    }
    if (bars >= 30) return;
    await sleep(100);
  }
  assert.fail(`no loss bars drawn (${bars} pixels)`);
}

async function statusText(page) {
  return page.$eval('#status', (e) => e.textContent);
}

async function tagsListed(page, type) {
  return page.$$eval(`#overview-${type} tbody tr[data-tag]`, (rows) => rows.map((r) => r.dataset.tag));
}

async function lastSeq(page) {
  return page.$eval('#last-record', (e) => (e.dataset.seq === undefined ? -1 : Number(e.dataset.seq)));
}

// Whether the document is wider than the window (a sideways scroll on a phone).
async function overflows(page) {
  return page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(shotsDir, name), fullPage: true });
}

// Runs `fn(svc, browser, relay)` with a service and a browser, stopping both on every way out.
// The pages are loaded through a relay (startRelay) in front of the service.
async function withServiceAndBrowser(auth, fn, clientBuffer = undefined) {
  const svc = await startService(auth, clientBuffer);
  let browser = null;
  let relay = null;
  try {
    relay = await startRelay(new URL(svc.base).port);
    browser = await launch();
    await fn(svc, browser, relay);
  } catch (err) {
    console.error(svc.output());
    throw err;
  } finally {
    await browser?.close().catch(() => {});
    await relay?.close();
    const { code, signal } = await svc.stop();
    assert.equal(signal, null, svc.output());
    assert.equal(code, 0, svc.output());
  }
}

test('the dashboard shows the tags, plots them and follows new records', { timeout: 90000 }, () =>
  withServiceAndBrowser(undefined, async (svc, browser, relay) => {
    let tokyo = await postTags(svc);
    const problems = [];
    const page = await openPage(browser, problems);

    // GET / leads to the overview, which lists every tag with its last minute.
    const res = await page.goto(`${relay.base}/`, { waitUntil: 'load' });
    assert.equal(new URL(res.url()).pathname, '/ui/');
    assert.match(res.headers()['content-security-policy'], /script-src 'self'/);
    await page.waitForSelector('#overview-client tr[data-tag="lab-tokyo"]');
    assert.deepEqual(await tagsListed(page, 'client'), Object.keys(CLIENT_TAGS).sort());
    assert.deepEqual(await tagsListed(page, 'server'), Object.keys(SERVER_TAGS).sort());
    const tokyoRow = await page.$eval('#overview-client tr[data-tag="lab-tokyo"]',
      (r) => [...r.cells].map((c) => c.textContent));
    assert.match(tokyoRow[2], /^\d+ s ago$/);
    assert.match(tokyoRow[3], /^\d+\.\d\d %$/);
    assert.match(tokyoRow[4], /^1\d\d\.\d ms$/);
    assert.equal(await page.$('.silent-mark'), null, 'no tag is silent yet');
    await shot(page, 'dashboard-overview.png');

    // A client tag page over the last hour: the RTT smoke, loss, rates and reordering, the
    // restart marked, the summary beside.
    await goHash(page, `#/client/lab-tokyo?window=1h`);
    await page.waitForFunction(() => Number(document.querySelector('#last-record')?.dataset.seq) >= 0);
    await waitClientPlots(page);
    await waitForPlots(page, '--plot-4', ['plot-order'], 5);
    await waitForPlots(page, '--restart', ['plot-rtt', 'plot-loss', 'plot-rate', 'plot-order'], 10);
    await page.waitForFunction(() => document.querySelectorAll('#summary dt').length > 10);
    const summary = await page.$$eval('#summary dt', (dts) =>
      Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    assert.equal(summary.Restarts, '1');
    assert.equal(summary.Records, '900');
    assert.match(summary.Loss, /^\d+\.\d{3} %$/);

    // A record posted now shows within 2 s, through the open watch stream.
    const before = await lastSeq(page);
    tokyo = nextClientRecord(tokyo);
    const seq = await postOne(svc, tokyo);
    assert.equal(seq, before + 1);
    const posted = Date.now();
    await page.waitForFunction((s) => Number(document.querySelector('#last-record').dataset.seq) === s,
      { timeout: 2000 }, seq);
    console.log(`live record shown after ${Date.now() - posted} ms`);
    await shot(page, 'dashboard-tag.png');

    // After a dropped connection the page resumes with Last-Event-ID: the records stored
    // meanwhile arrive, none missing and none twice.
    const beforeCut = problems.length;
    relay.cut();
    await page.waitForFunction(() => /reconnecting/.test(document.querySelector('#status').textContent));
    for (let i = 0; i < 3; i++) {
      tokyo = nextClientRecord(tokyo);
      await postOne(svc, tokyo);
    }
    await page.waitForFunction((s) => Number(document.querySelector('#last-record').dataset.seq) === s,
      {}, seq + 3);
    const resumed = relay.heads.filter((h) => h.startsWith('GET /api/v1/watch?'))
      .some((h) => h.toLowerCase().includes(`\r\nlast-event-id: ${seq}\r\n`));
    assert.ok(resumed, 'the watch resumed with Last-Event-ID: the last record shown');
    // The browser reports the cut stream itself; nothing else went wrong meanwhile.
    const duringCut = problems.splice(beforeCut);
    assert.ok(duringCut.every((p) => /^console: Failed to load resource: net::ERR_\w+ \(.*\/api\/v1\/watch\?/.test(p)),
      duringCut.join('\n'));
    await page.waitForFunction(() => / 904 records in /.test(document.querySelector('#last-record').textContent));

    // A server tag page over everything held.
    await goHash(page, `#/server/relay-1?window=all`);
    await page.waitForFunction(() => /relay-1/.test(document.querySelector('h1').textContent));
    await waitForPlots(page, '--plot-2', ['plot-rate']);  // sent, drawn over received
    await waitForPlots(page, '--plot-3', ['plot-errors'], 5);
    await shot(page, 'dashboard-server.png');

    // Phone width: nothing wider than the screen, on both pages.
    await page.setViewport({ width: 390, height: 844, isMobile: true, deviceScaleFactor: 2 });
    await goHash(page, '#/');
    await page.waitForSelector('#overview-client tr[data-tag="lab-tokyo"]');
    assert.equal(await overflows(page), false, 'overview overflows at phone width');
    await shot(page, 'dashboard-overview-phone.png');
    await goHash(page, '#/client/lab-tokyo?window=5m');
    await waitClientPlots(page);
    assert.equal(await overflows(page), false, 'tag page overflows at phone width');
    await shot(page, 'dashboard-tag-phone.png');

    // Dark mode: a dark page, plots drawn in the dark scheme's colours.
    await page.setViewport({ width: 1280, height: 900 });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    await page.reload({ waitUntil: 'load' });
    await waitClientPlots(page);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const [r, g, b] = bg.match(/\d+/g).map(Number);
    assert.ok(r + g + b < 150, `dark background, got ${bg}`);
    await shot(page, 'dashboard-tag-dark.png');
    await goHash(page, '#/');
    await page.waitForSelector('#overview-client tr[data-tag="lab-tokyo"]');
    await shot(page, 'dashboard-overview-dark.png');

    // A page whose clock runs 90 s ahead marks no tag silent: the service's clock decides.
    const ahead = await openPage(browser, problems);
    await ahead.evaluateOnNewDocument(() => {
      const now = Date.now;
      Date.now = () => now() + 90000;
    });
    await ahead.goto(`${relay.base}/ui/`, { waitUntil: 'load' });
    await ahead.waitForSelector('#overview-client tr[data-tag="lab-tokyo"]');
    assert.equal(await ahead.$('.silent-mark'), null, 'no tag is silent by the service\'s clock');

    assert.deepEqual(problems, [], 'no console errors');
  }));

// ---------------------------------------------------------------------------------------------
// A week of records, one a minute: RTT about 30 ms and hardly any loss, but for stretches (in hours
// before the end) of wide RTT spread and of 30 % loss, and one record of 500 ms.

const WEEK = { spread: [20, 16], loss: [10, 8], calm: [6, 3], spikeHours: 75 };

function weekRecords(tag, { end, rttMs = 30, days = 7, seed = 21, stretches = true }) {
  const rnd = generator(seed);
  const n = days * 24 * 60;
  const out = [];
  const c = Object.fromEntries(CLIENT_COUNTERS.map((k) => [k, 0]));
  const spikeAt = n - 1 - WEEK.spikeHours * 60;
  const within = (h, [a, b]) => stretches && h <= a && h > b;
  for (let i = 0; i < n; i++) {
    const t = end - (n - 1 - i) * 60000;
    const hours = (end - t) / 3600000;
    const sent = 600;
    const lost = within(hours, WEEK.loss) ? 180 : rnd() < 0.03 ? 1 : 0;
    c.sent += sent;
    c.lost += lost;
    c.received += sent - lost;
    let avg = rttMs * (0.95 + 0.1 * rnd());
    if (within(hours, WEEK.spread)) avg = 20 + 120 * rnd();
    if (stretches && i === spikeAt) avg = 500;
    out.push({
      tag,
      timestamp: new Date(t).toISOString(),
      event: 'stats',
      uptime_ms: 60000 * (i + 1),
      ...c,
      rtt_avg_ns: Math.round(avg * 1e6),
      rtt_min_ns: Math.round(avg * 0.9 * 1e6),
      rtt_max_ns: Math.round(avg * 1.04 * 1e6),
      too_low: 0,
      too_high: 0,
    });
  }
  return out;
}

// Pixels of `colorVar` (within `tol` per channel) on plot `id`'s canvas between the times
// `t0`..`t1` (seconds), per canvas column: {columns, count, top} with `top` the highest such
// pixel as a fraction of the plot area's height from its top (1 when none).
async function pixelsBetween(page, id, colorVar, t0, t1, tol = 10) {
  return page.evaluate((plotId, name, a, b, tolerance) => {
    const box = document.getElementById(plotId);
    const u = box.uplot;
    const probe = document.createElement('span');
    probe.style.color = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    document.body.append(probe);
    const [r, g, bl] = getComputedStyle(probe).color.match(/\d+/g).map(Number);
    probe.remove();
    const canvas = box.querySelector('canvas');
    const { width } = canvas;
    const { data } = canvas.getContext('2d').getImageData(0, 0, width, canvas.height);
    const x0 = Math.max(Math.round(u.bbox.left), Math.floor(u.valToPos(a, 'x', true)));
    const x1 = Math.min(Math.round(u.bbox.left + u.bbox.width), Math.ceil(u.valToPos(b, 'x', true)));
    const { top, height } = u.bbox;
    const columns = [];
    let count = 0;
    let highest = Infinity;
    for (let x = x0; x < x1; x++) {
      let n = 0;
      for (let y = Math.round(top); y < top + height; y++) {
        const i = (y * width + x) * 4;
        if (data[i + 3] > 200 && Math.abs(data[i] - r) < tolerance && Math.abs(data[i + 1] - g) < tolerance &&
            Math.abs(data[i + 2] - bl) < tolerance) {
          n++;
          highest = Math.min(highest, y);
        }
      }
      columns.push(n);
      count += n;
    }
    return { columns, count, top: highest === Infinity ? 1 : (highest - top) / height };
  }, id, colorVar, t0, t1, tol);
}

// The drawn time-axis labels of every plot on the page whose view has loaded.
async function timeLabels(page) {
  return page.$$eval('.plot', (plots) => plots.map((p) => ({ id: p.id, labels: JSON.parse(p.dataset.timeLabels ?? '[]') })));
}

// Waits for the tag page of `hash` to have drawn its buckets.
async function openTagView(page, hash) {
  await goHash(page, hash);
  await page.waitForFunction(() => / buckets of /.test(document.querySelector('#last-record')?.textContent ?? ''));
  await page.waitForFunction(() => [...document.querySelectorAll('.plot')]
    .every((p) => JSON.parse(p.dataset.timeLabels ?? '[]').length >= 2));
}

// Tabs through the page (at most `max` presses) and answers the selectors matched by the
// elements focused on the way.
async function tabThrough(page, selectors, max = 40) {
  await page.evaluate(() => { document.activeElement?.blur(); window.scrollTo(0, 0); });
  const seen = new Set();
  for (let i = 0; i < max && seen.size < selectors.length; i++) {
    await page.keyboard.press('Tab');
    const hit = await page.evaluate((sels) => sels.filter((s) => document.activeElement?.matches(s)), selectors);
    for (const h of hit) seen.add(h);
  }
  return [...seen];
}

test('long windows: smoke, loss colours, spikes, zoom, time labels, compare, keyboard', { timeout: 90000 }, () =>
  withServiceAndBrowser(undefined, async (svc, browser) => {
    const end = Date.now();
    await postBatch(svc, weekRecords('week-run', { end }));
    await postBatch(svc, weekRecords('week-b', { end, rttMs: 80, days: 1, seed: 33, stretches: false }));
    const hoursBack = (h) => (end - h * 3600000) / 1000;
    const problems = [];
    const page = await openPage(browser, problems);
    await page.goto(`${svc.base}/ui/`, { waitUntil: 'load' });

    // Over 7 days (about 20 minutes a bucket) the single 500 ms record still sets the RTT scale,
    // and the max line climbs to the top of the plot there.
    await openTagView(page, '#/client/week-run?window=7d');
    const yMax = await page.$eval('#plot-rtt', (p) => p.uplot.scales.y.max);
    assert.ok(yMax >= 500, `the 7-day RTT scale ends at ${yMax} ms, below the 500 ms spike`);
    const spikeAt = hoursBack(WEEK.spikeHours);
    const spike = await pixelsBetween(page, 'plot-rtt', '--smoke-edge', spikeAt - 1800, spikeAt + 1800);
    assert.ok(spike.top < 0.1, `the max line reaches ${spike.top} of the plot's height from its top`);
    const elsewhere = await pixelsBetween(page, 'plot-rtt', '--smoke-edge', hoursBack(48), hoursBack(24));
    assert.ok(elsewhere.top > 0.8, `without a spike the max line stays low (${elsewhere.top})`);

    // Over 24 hours: the bands are wide where the RTT spread and thin where it did not, and the
    // median is in the colour of each stretch's loss.
    await openTagView(page, '#/client/week-run?window=24h');
    const stretch = ([a, b]) => [hoursBack(a) + 900, hoursBack(b) - 900];
    const median = (xs) => [...xs].sort((p, q) => p - q)[Math.floor(xs.length / 2)];
    for (const [band, wide] of [['--smoke-outer', 20], ['--smoke-inner', 20]]) {
      const spread = await pixelsBetween(page, 'plot-rtt', band, ...stretch(WEEK.spread), 6);
      const calm = await pixelsBetween(page, 'plot-rtt', band, ...stretch(WEEK.calm), 6);
      assert.ok(median(spread.columns) >= wide, `${band} where the RTT spread: ${median(spread.columns)} px high`);
      assert.ok(median(calm.columns) <= 6, `${band} where it did not: ${median(calm.columns)} px high`);
    }
    for (const [name, range, present, absent] of [
      ['30 % loss', WEEK.loss, '--loss-4', '--loss-0'],
      ['hardly any loss', WEEK.calm, null, '--loss-4'],
    ]) {
      if (present) {
        const hit = await pixelsBetween(page, 'plot-rtt', present, ...stretch(range));
        assert.ok(hit.count >= 40, `${name}: the median has ${hit.count} pixels of ${present}`);
        const bars = await pixelsBetween(page, 'plot-loss', present, ...stretch(range));
        assert.ok(bars.count >= 200, `${name}: the loss bars have ${bars.count} pixels of ${present}`);
      }
      const miss = await pixelsBetween(page, 'plot-rtt', absent, ...stretch(range));
      assert.equal(miss.count, 0, `${name}: the median has pixels of ${absent}`);
    }
    const legend = await page.$$eval('#smoke-legend .legend-item', (items) => items.map((i) => i.textContent));
    assert.deepEqual(legend, ['p10–p90', 'p25–p75', 'min / max', 'median, by loss:', '0 %', '< 0.5 %', '< 2 %',
      '< 10 %', '≥ 10 %', 'nothing sent']);
    await shot(page, 'dashboard-smoke.png');

    // Dragging across the RTT plot zooms: the range goes into the URL; reset and back return.
    const over = await (await page.$('#plot-rtt .u-over')).boundingBox();
    const y = over.y + over.height / 2;
    await page.mouse.move(over.x + over.width * 0.3, y);
    await page.mouse.down();
    for (const f of [0.35, 0.4, 0.45, 0.5]) await page.mouse.move(over.x + over.width * f, y);
    await page.mouse.up();
    await page.waitForSelector('#zoom-bar');
    const zoomed = new URLSearchParams((await page.evaluate(() => location.hash)).split('?')[1]);
    assert.equal(zoomed.get('window'), '24h');
    const span = (Date.parse(zoomed.get('to')) - Date.parse(zoomed.get('from'))) / 3600000;
    assert.ok(Math.abs(span - 24 * 0.2) < 0.5, `a fifth of the plot dragged, ${span} h zoomed`);
    await page.waitForFunction(() => / buckets of /.test(document.querySelector('#last-record').textContent));
    const scale = await page.$eval('#plot-rtt', (p) => [p.uplot.scales.x.min, p.uplot.scales.x.max]);
    assert.ok(Math.abs(scale[0] * 1000 - Date.parse(zoomed.get('from'))) < 60000 &&
      Math.abs(scale[1] * 1000 - Date.parse(zoomed.get('to'))) < 60000, `the zoomed plot spans ${scale}`);
    await page.click('#reset-zoom');
    await page.waitForFunction(() => location.hash.endsWith('?window=24h') && !document.querySelector('#zoom-bar'));
    await page.goBack();
    await page.waitForSelector('#zoom-bar');
    assert.ok((await page.evaluate(() => location.hash)).includes('&from='), 'back returns to the zoom');

    // No two time labels overlap, on any plot, at phone, laptop and wide-screen widths.
    for (const width of [390, 1280, 2560]) {
      await page.setViewport({ width, height: 900 });
      for (const w of ['5m', '24h', '7d']) {
        await openTagView(page, `#/client/week-run?window=${w}`);
        for (const { id, labels } of await timeLabels(page)) {
          const where = `${id} at ${width} px over ${w}: ${labels.map((l) => l.text).join(' | ')}`;
          assert.ok(labels.length >= 2, `few labels on ${where}`);
          const sorted = [...labels].sort((a, b) => a.left - b.left);
          for (let i = 1; i < sorted.length; i++) {
            assert.ok(sorted[i].left >= sorted[i - 1].right + 2, `labels overlap on ${where}`);
          }
        }
      }
    }
    await page.setViewport({ width: 1280, height: 900 });

    // The tick picker itself over spans from seconds to a year and widths from a phone's plot to a wall's:
    // at least two labels, none overlapping, none past the room given.
    const crowded = await page.evaluate(async () => {
      const { timeTicks, textWidth } = await import('/ui/timeaxis.js');
      const out = [];
      const t0 = Date.parse('2026-03-28T21:17:03Z') / 1000;  // over a change to summer time
      for (const span of [5, 90, 300, 3600, 86400, 3 * 86400, 7 * 86400, 40 * 86400, 365 * 86400]) {
        for (const width of [300, 330, 900, 2400, 4000]) {
          const { ticks, labels } = timeTicks(t0, t0 + span, width);
          const boxes = ticks.map((t, i) => {
            const x = ((t - t0) / span) * width;
            const w = textWidth(labels[i]);
            return [x - w / 2, x + w / 2];
          });
          const overlap = boxes.some((b, i) => i > 0 && b[0] < boxes[i - 1][1] + 2);
          const outside = boxes.some(([a, b]) => a < 0 || b > width);
          if (ticks.length < 2 || overlap || outside) out.push(`${span} s over ${width} px: ${labels.join(' | ')}`);
        }
      }
      return out;
    });
    assert.deepEqual(crowded, []);

    // The compare page draws both tags' medians, each in its colour, and week-run's loss. Lines at
    // any slope are smoothed at their edges, so a pixel counts when, laid over the card's
    // background, it is the colour at least half opaque.
    await goHash(page, '#/compare?type=client&tags=week-run,week-b&window=24h');
    for (const [plot, colorVar] of [['compare-rtt', '--cmp-1'], ['compare-rtt', '--cmp-2'],
      ['compare-loss', '--cmp-1']]) {
      // A loaded machine may take a while to fetch both tags' series and draw them.
      await page.waitForFunction((id, name) => {
        const rgb = (v) => {
          const probe = document.createElement('span');
          probe.style.color = getComputedStyle(document.documentElement).getPropertyValue(v).trim();
          document.body.append(probe);
          const out = getComputedStyle(probe).color.match(/\d+/g).map(Number);
          probe.remove();
          return out;
        };
        const c = rgb(name);
        const bg = rgb('--card');
        const canvas = document.querySelector(`#${id} canvas`);
        const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
        let n = 0;
        for (let i = 0; i < data.length; i += 4) {
          const over = [0, 1, 2].map((k) => bg[k] + ((data[i + k] - bg[k]) * data[i + 3]) / 255);
          const a = [0, 1, 2].map((k) => (Math.abs(c[k] - bg[k]) < 30 ? null : (over[k] - bg[k]) / (c[k] - bg[k])))
            .filter((v) => v !== null);
          if (a.length && Math.min(...a) >= 0.5 && Math.max(...a) <= 1.05 && Math.max(...a) - Math.min(...a) < 0.12) n++;
        }
        return n >= 100;
      }, { polling: 200, timeout: 3 * WAIT_MS }, plot, colorVar)
        .catch(() => assert.fail(`${plot} holds no line in ${colorVar}`));
    }
    const labels = await timeLabels(page);
    assert.deepEqual(labels.map((l) => l.id), ['compare-rtt', 'compare-loss']);
    await shot(page, 'dashboard-compare.png');
    await page.setViewport({ width: 390, height: 844, isMobile: true, deviceScaleFactor: 2 });
    await page.waitForFunction(() => document.documentElement.scrollWidth <= window.innerWidth,
      { timeout: 3000 }).catch(() => assert.fail('the compare page overflows at phone width'));
    await page.setViewport({ width: 1280, height: 900 });

    // The keyboard reaches the window links and the tags' checkboxes; Space unchecks a tag and the
    // URL follows.
    const reached = await tabThrough(page, ['.windows a[data-window="7d"]', '#compare-tags input[value="week-b"]']);
    assert.equal(reached.length, 2, `Tab reached only ${reached}`);
    await page.keyboard.press('Space');
    await page.waitForFunction(() => /tags=week-run&/.test(location.hash));
    await openTagView(page, '#/client/week-run?window=5m');
    assert.deepEqual(await tabThrough(page, ['.windows a[data-window="24h"]']), ['.windows a[data-window="24h"]']);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => location.hash.endsWith('?window=24h'));

    assert.deepEqual(problems, [], 'no console errors');
  }, 12000));

// Posts a record of the tag of `last` (the one posted before) every 400 ms, stamped with the
// time it is posted, until the returned function is called; that waits for the post under way
// and throws what went wrong meanwhile.
function feed(svc, last) {
  let stopped = false;
  let failure = null;
  const loop = (async () => {
    let r = last;
    while (!stopped) {
      r = { ...nextClientRecord(r), timestamp: new Date().toISOString() };
      await postOne(svc, r);
      await sleep(400);
    }
  })().catch((e) => { failure = e; });
  return async () => {
    stopped = true;
    await loop;
    if (failure) throw failure;
  };
}

test('tags that stopped reporting are marked silent on both pages', { timeout: 60000 }, () =>
  withServiceAndBrowser(undefined, async (svc, browser) => {
    // quiet-1 reported for 10 s and stopped; fresh-1 goes on reporting. The pages are opened with
    // silent_after=2, so that quiet-1 is silent 2 s later rather than after a minute.
    const quiet = clientRecords('quiet-1', { n: 10, end: Date.now(), rttMs: 20, lossRatio: 0.01 });
    await postBatch(svc, quiet);
    const fresh = clientRecords('fresh-1', { n: 10, end: Date.now(), rttMs: 20, lossRatio: 0.01 });
    await postBatch(svc, fresh);
    const stopFeed = feed(svc, fresh[fresh.length - 1]);
    try {
      const problems = [];
      const page = await openPage(browser, problems);
      await sleep(3000);
      const silentText = /^silent for \d+ s$/;

      // Without the option a tag is silent after a minute: none is yet.
      await page.goto(`${svc.base}/ui/`, { waitUntil: 'load' });
      await page.waitForSelector('#overview-client tr[data-tag="quiet-1"]');
      assert.equal(await page.$('.silent-mark'), null, 'silent before a minute');

      // With it, quiet-1 is marked and fresh-1 is not.
      await page.goto(`${svc.base}/ui/?silent_after=2`, { waitUntil: 'load' });
      const mark = await page.waitForSelector('#overview-client tr[data-tag="quiet-1"] .silent-mark');
      assert.match(await mark.evaluate((e) => e.textContent), silentText);
      assert.equal(await page.$('#overview-client tr[data-tag="fresh-1"] .silent-mark'), null,
        'a tag still reporting is marked silent');
      await shot(page, 'dashboard-overview-silent.png');

      // quiet-1's page says so instead of "live", and its plots run on past the last record to
      // the present (by the service's clock), the silent stretch shaded.
      await goHash(page, '#/client/quiet-1');
      await page.waitForFunction((re) => new RegExp(re).test(document.querySelector('#status').textContent),
        {}, silentText.source);
      await waitForPlots(page, '--smoke-edge', ['plot-rtt'], 10, 8);
      const quietEnd = Date.parse(quiet[quiet.length - 1].timestamp) / 1000;
      await page.waitForFunction((last) => [...document.querySelectorAll('.plot')]
        .every((p) => p.uplot.scales.x.max >= last + 5), {}, quietEnd);
      const quietReach = await seriesReach(page, '--smoke-edge', 'plot-rtt');
      const rightEdge = await page.$eval('#plot-rtt', (p) =>
        (p.uplot.bbox.left + p.uplot.bbox.width) / p.querySelector('canvas').width);
      assert.ok(quietReach < rightEdge - 0.008,
        `quiet-1's plot ends at its last record (reach ${quietReach}, right edge ${rightEdge})`);
      await shot(page, 'dashboard-tag-silent.png');

      // A record arriving makes it live; 2 s without one silent again.
      await postOne(svc, { ...nextClientRecord(quiet[quiet.length - 1]), timestamp: new Date().toISOString() });
      await page.waitForFunction(() => document.querySelector('#status').textContent === 'live',
        { timeout: 3000 });
      await page.waitForFunction((re) => new RegExp(re).test(document.querySelector('#status').textContent),
        {}, silentText.source);

      // fresh-1's page stays live, its plots reaching the right edge.
      await goHash(page, '#/client/fresh-1');
      await page.waitForFunction(() => document.querySelector('#status').textContent === 'live');
      await waitForPlots(page, '--smoke-edge', ['plot-rtt'], 10, 8);
      await sleep(2500);
      assert.equal(await statusText(page), 'live');
      const freshReach = await seriesReach(page, '--smoke-edge', 'plot-rtt');
      assert.ok(freshReach > 0.95, `fresh-1's plot stops short of the right edge (reach ${freshReach})`);

      // The badge's text at the edges of its units, from the page's own module.
      const texts = await page.evaluate(async () => {
        const { silentFor } = await import('/ui/format.js');
        return [0, 59, 60, 3599, 3600, 86399, 86400, 200000].map(silentFor);
      });
      assert.deepEqual(texts, ['silent for 0 s', 'silent for 59 s', 'silent for 1 min', 'silent for 59 min',
        'silent for 1 h', 'silent for 23 h', 'silent for 1 d', 'silent for 2 d']);

      assert.deepEqual(problems, [], 'no console errors');
    } finally {
      await stopFeed();
    }
  }));

test('with a mossgate secret the page asks to sign in, then works', { timeout: 60000 }, () =>
  withServiceAndBrowser({ mossgate_secret: SECRET }, async (svc, browser) => {
    let tokyo = await postTags(svc);
    const problems = [];
    const page = await openPage(browser, problems);
    // As a user who dismisses the browser's sign-in prompt: every credential request is
    // cancelled, so the page gets the 401 answers.
    const cdp = await page.createCDPSession();
    cdp.on('Fetch.requestPaused', (e) =>
      cdp.send('Fetch.continueRequest', { requestId: e.requestId }).catch(() => {}));
    cdp.on('Fetch.authRequired', (e) => cdp.send('Fetch.continueWithAuth', {
      requestId: e.requestId, authChallengeResponse: { response: 'CancelAuth' },
    }).catch(() => {}));
    await cdp.send('Fetch.enable', { handleAuthRequests: true, patterns: [{ urlPattern: '*' }] });

    // The page itself is open; its API calls are answered 401.
    const res = await page.goto(`${svc.base}/ui/#/client/lab-tokyo`, { waitUntil: 'load' });
    assert.equal(res.status(), 200);
    await page.waitForSelector('#auth-needed');
    assert.equal(await page.$eval('#auth-needed h1', (h) => h.textContent), 'Authentication needed');
    assert.match(await page.$eval('#status', (e) => e.textContent), /authentication needed/);
    await shot(page, 'dashboard-auth-needed.png');
    // The only errors so far are the refused API calls.
    assert.ok(problems.length > 0 && problems.every((p) => /401/.test(p)), problems.join('\n'));
    problems.length = 0;

    // With the credentials the browser would ask for, the page works, live updates included.
    await cdp.send('Fetch.disable');
    await cdp.detach();
    await page.authenticate({ username: 'mossgate', password: SECRET });
    await page.click('#sign-in');
    await page.waitForFunction(() => Number(document.querySelector('#last-record')?.dataset.seq) >= 0);
    await waitClientPlots(page);
    const before = await lastSeq(page);
    tokyo = nextClientRecord(tokyo);
    const seq = await postOne(svc, tokyo);
    assert.equal(seq, before + 1);
    await page.waitForFunction((s) => Number(document.querySelector('#last-record').dataset.seq) === s,
      { timeout: 2000 }, seq);
    await goHash(page, '#/');
    await page.waitForSelector('#overview-server tr[data-tag="relay-2"]');

    // Opened with the credentials in its URL, with the browser holding them from the sign-in
    // above: the overview and a tag page load, the watch stream included.
    const inUrl = await openPage(browser, problems);
    await inUrl.goto(`http://mossgate:${SECRET}@127.0.0.1:${new URL(svc.base).port}/ui/`, { waitUntil: 'load' });
    await inUrl.waitForSelector('#overview-client tr[data-tag="lab-tokyo"]');
    await goHash(inUrl, '#/client/lab-tokyo');
    await waitClientPlots(inUrl);
    await inUrl.waitForFunction(() => document.querySelector('#status').textContent === 'live');

    assert.deepEqual(problems, [], 'no console errors once signed in');
  }));
