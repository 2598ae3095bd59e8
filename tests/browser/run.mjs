// The dashboard in a real browser: Debian's headless Chromium, driven by puppeteer-core, against
// the real binary with records posted by this test.
//
// Usage: node run.mjs <path to the larkspur binary> <folder for screenshots>
//
// Starts the binary on a free loopback port with a temporary configuration and checks: the
// overview lists the posted tags, each tag page draws its plots (the canvases hold pixels of the
// series' colours, and of the restart mark), a record posted while a page is open appears on it
// within 2 s, long windows are sampled, phone-width pages do not overflow sideways, dark mode is
// dark, no console errors; silent tags are marked by the service's clock, not the page's, on the
// overview and on the tag page (whose plots run on to the present); and, with a mossgate secret,
// the page shows the sign-in notice on 401, works once the browser has the credentials, also when
// opened with them in its URL. Screenshots of both pages (light, dark, phone) go to the given
// folder. Every process started here is stopped by its PID on every way out.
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
function startService(auth) {
  return startLarkspur(binary, ([port]) => {
    const config = {
      network: { listen_address: '127.0.0.1', port },
      storage: { client: { count: 8, buffer_length: 10000 }, server: { count: 4, buffer_length: 2000 } },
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

// Per plot, how many pixels of its canvas are near `colorVar` (a CSS variable of the page).
async function plotPixels(page, colorVar) {
  return page.evaluate((name) => {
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
        if (data[i + 3] > 200 && Math.abs(data[i] - r) < 40 && Math.abs(data[i + 1] - g) < 40 &&
            Math.abs(data[i + 2] - b) < 40) n++;
      }
      out[plot.id] = n;
    }
    return out;
  }, colorVar);
}

// Waits until every plot of the page has drawn at least `min` pixels of `colorVar`.
async function waitForPlots(page, colorVar, ids, min = 30) {
  const deadline = Date.now() + WAIT_MS;
  let last = {};
  while (Date.now() < deadline) {
    last = await plotPixels(page, colorVar);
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
        if (data[i + 3] > 200 && Math.abs(data[i] - r) < 40 && Math.abs(data[i + 1] - g) < 40 &&
            Math.abs(data[i + 2] - b) < 40) return (x + 1) / width;
      }
    }
    return 0;
  }, colorVar, id);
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
async function withServiceAndBrowser(auth, fn) {
  const svc = await startService(auth);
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

    // A client tag page over the last hour: four plots, the restart marked, the summary beside.
    await goHash(page, `#/client/lab-tokyo?window=1h`);
    await page.waitForFunction(() => Number(document.querySelector('#last-record')?.dataset.seq) >= 0);
    await waitForPlots(page, '--plot-1', ['plot-rtt', 'plot-rate']);
    await waitForPlots(page, '--plot-3', ['plot-rtt', 'plot-loss']);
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
    const points = await page.$eval('#last-record', (e) => e.textContent);
    assert.match(points, / 904 points/, 'every record once, none missing');

    // A server tag page over everything held.
    await goHash(page, `#/server/relay-1?window=all`);
    await page.waitForFunction(() => /relay-1/.test(document.querySelector('h1').textContent));
    await waitForPlots(page, '--plot-2', ['plot-rate']);  // sent, drawn over received
    await waitForPlots(page, '--plot-3', ['plot-errors'], 5);
    await shot(page, 'dashboard-server.png');

    // A window holding more records than are fetched whole is sampled.
    const many = clientRecords('long-run', { n: 6000, end: Date.now(), rttMs: 20, lossRatio: 0.01 });
    await postBatch(svc, many);
    await goHash(page, `#/client/long-run?window=all`);
    await page.waitForFunction(() => /sampled from 6,000 records/.test(document.querySelector('#last-record').textContent));
    await waitForPlots(page, '--plot-1', ['plot-rtt', 'plot-rate']);

    // Phone width: nothing wider than the screen, on both pages.
    await page.setViewport({ width: 390, height: 844, isMobile: true, deviceScaleFactor: 2 });
    await goHash(page, '#/');
    await page.waitForSelector('#overview-client tr[data-tag="lab-tokyo"]');
    assert.equal(await overflows(page), false, 'overview overflows at phone width');
    await shot(page, 'dashboard-overview-phone.png');
    await goHash(page, '#/client/lab-tokyo?window=5m');
    await waitForPlots(page, '--plot-1', ['plot-rtt']);
    assert.equal(await overflows(page), false, 'tag page overflows at phone width');
    await shot(page, 'dashboard-tag-phone.png');

    // Dark mode: a dark page, plots drawn in the dark scheme's colours.
    await page.setViewport({ width: 1280, height: 900 });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    await page.reload({ waitUntil: 'load' });
    await waitForPlots(page, '--plot-1', ['plot-rtt']);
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
      // the present.
      await goHash(page, '#/client/quiet-1');
      await page.waitForFunction((re) => new RegExp(re).test(document.querySelector('#status').textContent),
        {}, silentText.source);
      await waitForPlots(page, '--plot-1', ['plot-rtt']);
      const quietReach = await seriesReach(page, '--plot-1', 'plot-rtt');
      assert.ok(quietReach < 0.85, `quiet-1's plot ends at its last record (reach ${quietReach})`);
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
      await waitForPlots(page, '--plot-1', ['plot-rtt']);
      await sleep(2500);
      assert.equal(await statusText(page), 'live');
      const freshReach = await seriesReach(page, '--plot-1', 'plot-rtt');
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
    await waitForPlots(page, '--plot-1', ['plot-rtt', 'plot-rate']);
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
    await waitForPlots(inUrl, '--plot-1', ['plot-rtt', 'plot-rate']);
    await inUrl.waitForFunction(() => document.querySelector('#status').textContent === 'live');

    assert.deepEqual(problems, [], 'no console errors once signed in');
  }));
