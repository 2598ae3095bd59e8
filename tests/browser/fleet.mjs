// The fleet matrix, the overview's sorting, windows and sparklines, keyboard reach and axe-core's
// accessibility rules, in a real browser (Debian's headless Chromium driven by puppeteer-core),
// against the real binary with records posted by this test.
//
// Usage: node fleet.mjs <path to the larkspur binary> <folder for screenshots>
//
// The client tags report every 10 s over the last hour, counted back from now as the fleet
// page counts: one has 30 % loss over 90 s half an hour ago, one a median RTT five times its usual
// over 90 s three quarters of an hour ago, one stopped 20 minutes ago, the others are clean. The
// matrix cells are checked against the palettes documented in docs/dashboard.md by reading the
// canvas pixels. Screenshots go to the given folder (dashboard-fleet.png, dashboard-overview.png).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { startService } from '../support/service.mjs';
import { launch, openPage, postBatch, seriousA11yViolations } from './harness.mjs';

const [binary, shotsDir] = process.argv.slice(2);
if (!binary || !shotsDir) {
  console.error('usage: node fleet.mjs <larkspur binary> <screenshot folder>');
  process.exit(2);
}
mkdirSync(shotsDir, { recursive: true });

// The documented palettes (docs/dashboard.md) this test expects to see drawn.
const PALETTE = {
  light: { clean: '#dfe9f2', loss4: '#420a68', rtt4: '#440154', silent: ['#ffffff', '#7b828c'] },
  dark: { clean: '#26303b', loss4: '#fcffa4', rtt4: '#fde725', silent: ['#121418', '#8a919c'] },
};

const MIN = 60000;
const STEP = 10000;  // one record every 10 s

// Client records of `tag` every 10 s from `start` to `end` (ms); `loss(t)` the share of a
// record's packets lost, `rtt(t)` its mean RTT in ms.
function clientRecords(tag, { start, end, loss = () => 0, rtt = () => 12 }) {
  const out = [];
  const c = { sent: 0, received: 0, lost: 0 };
  let uptime = 0;
  for (let t = start; t <= end; t += STEP) {
    uptime += STEP;
    const lost = Math.round(100 * loss(t));
    c.sent += 100;
    c.lost += lost;
    c.received += 100 - lost;
    const ms = rtt(t);
    out.push({
      tag, timestamp: new Date(t).toISOString(), event: 'stats', uptime_ms: uptime, ...c,
      reordered: 0, duplicated: 0, send_error: 0, recv_error: 0, icmp_port_unreachable: 0,
      icmp_host_unreachable: 0, icmp_network_unreachable: 0,
      rtt_avg_ns: Math.round(ms * 1e6), rtt_min_ns: Math.round(ms * 0.8e6), rtt_max_ns: Math.round(ms * 1.5e6),
      too_low: 0, too_high: 0,
    });
  }
  return out;
}

// Hex colours of the cell of `tag` holding time `t` (ms) in the fleet matrix, every pixel of it.
function cellColours(page, tag, t) {
  return page.evaluate((tag, t) => {
    const m = document.getElementById('fleet-matrix');
    const i = Math.floor((t - Number(m.dataset.fromMs)) / Number(m.dataset.bucketMs));
    const canvas = document.querySelector(`a.fleet-row[data-tag="${CSS.escape(tag)}"] canvas`);
    const perCell = canvas.width / Number(m.dataset.points);
    const x0 = Math.ceil(i * perCell);
    const x1 = Math.floor((i + 1) * perCell);
    // the keyboard's cursor outline is left out: only a row without focus is read
    const { data } = canvas.getContext('2d').getImageData(x0, 0, x1 - x0, canvas.height);
    const hex = new Set();
    for (let k = 0; k < data.length; k += 4) {
      hex.add(`#${[data[k], data[k + 1], data[k + 2]].map((v) => v.toString(16).padStart(2, '0')).join('')}`);
    }
    return [...hex].sort();
  }, tag, t);
}

async function visibleRows(page) {
  return page.$$eval('a.fleet-row', (rows) => rows.filter((r) => !r.hidden).map((r) => r.dataset.tag));
}

async function waitRows(page, n) {
  await page.waitForFunction((n) => document.querySelectorAll('a.fleet-row').length === n, {}, n);
}

// Opens `hash` (mounting its page anew, also when it is the current one) and waits for `ready`
// on the new page, not on the one it replaces.
async function navigate(page, hash, ready) {
  await page.evaluate((h) => {
    for (const c of document.getElementById('view').children) c.dataset.stale = '1';
    if (location.hash === h) location.hash = '#/reload';
    location.hash = h;
  }, hash);
  await page.waitForFunction((sel) => {
    const e = document.querySelector(sel);
    return e && !e.closest('[data-stale]');
  }, {}, ready);
}

const openFleet = (page, hash) => navigate(page, hash, '#fleet-matrix[data-refreshes]');

test('the fleet matrix, the overview and their accessibility', { timeout: 150000 }, async (t) => {
  const svc = await startService(binary, ([port]) => ({
    network: { listen_address: '127.0.0.1', port },
    storage: { client: { count: 600, buffer_length: 1000 }, server: { count: 4, buffer_length: 1000 } },
  }), { killAfterMs: 5000, folderPrefix: 'larkspur-fleet-' });
  let browser = null;
  try {
    const now = Date.now();
    const start = now - 60 * MIN + 5000;
    const lossyAt = now - 30 * MIN;  // 30 % loss within 45 s either side
    const slowAt = now - 45 * MIN;  // 5 times the usual RTT within 45 s either side
    const near = (x, at) => Math.abs(x - at) <= 45000;
    const tags = {
      'edge-ams': {}, 'edge-fra': {}, 'core-nyc': {}, 'core-sfo': {},
      'edge-lossy': { loss: (x) => (near(x, lossyAt) ? 0.3 : 0) },
      'edge-slow': { rtt: (x) => (near(x, slowAt) ? 60 : 12) },
      'core-quiet': { end: now - 20 * MIN },
    };
    for (const [tag, o] of Object.entries(tags)) {
      await postBatch(svc, clientRecords(tag, { start, end: now - 2000, ...o }));
    }

    browser = await launch();
    const problems = [];
    const page = await openPage(browser, problems);
    await page.goto(`${svc.base}/ui/#/fleet?window=1h`);
    await page.waitForSelector('#fleet-matrix[data-refreshes]');
    await waitRows(page, 7);

    await t.test('cells take the documented colours; silent buckets are hatched', async () => {
      const cases = [
        ['edge-lossy', lossyAt, 'loss', 'loss4'],
        ['edge-lossy', now - 10 * MIN, 'loss', 'clean'],
        ['edge-ams', lossyAt, 'loss', 'clean'],
        ['edge-slow', slowAt, 'rtt', 'rtt4'],
        ['edge-slow', now - 10 * MIN, 'rtt', 'clean'],
      ];
      for (const scheme of ['light', 'dark']) {
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        for (const by of ['loss', 'rtt']) {
          await openFleet(page, `#/fleet?window=1h&by=${by}`);
          for (const [tag, at, caseBy, colour] of cases.filter((c) => c[2] === by)) {
            assert.deepEqual(await cellColours(page, tag, at), [PALETTE[scheme][colour]],
              `${scheme}, by ${by}: ${tag} at ${new Date(at).toISOString()} should be ${colour}`);
          }
          // the tag that stopped 20 minutes ago: its last buckets hatched in the no-data colours
          for (const at of [now - 5 * MIN, now - 15 * MIN]) {
            assert.deepEqual(await cellColours(page, 'core-quiet', at), [...PALETTE[scheme].silent].sort(),
              `${scheme}: core-quiet silent at ${new Date(at).toISOString()}`);
          }
        }
        const label = await page.$eval('a.fleet-row[data-tag="core-quiet"]', (a) => a.getAttribute('aria-label'));
        const silent = Number(label.match(/^core-quiet: .*; (\d+) of 120 buckets silent$/)?.[1]);
        assert.ok(silent >= 38 && silent <= 41, label);
      }
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
      await openFleet(page, '#/fleet?window=1h');
      await shot(page, 'dashboard-fleet.png');
    });

    await t.test('sorting, filtering and opening a bucket', async () => {
      await openFleet(page, '#/fleet?window=1h');
      await page.select('#fleet-sort', 'worst-loss');
      assert.equal((await visibleRows(page))[0], 'edge-lossy');
      assert.match(await page.$eval('a.fleet-row', (a) => a.getAttribute('aria-label')),
        /^edge-lossy: worst loss 30\.00 % at /);
      await page.select('#fleet-by', 'rtt');
      await page.select('#fleet-sort', 'worst-rtt');
      assert.equal((await visibleRows(page))[0], 'edge-slow');
      await page.select('#fleet-sort', 'name');
      assert.deepEqual(await visibleRows(page), Object.keys(tags).sort());
      await page.type('#fleet-filter', 'CORE');
      assert.deepEqual(await visibleRows(page), ['core-nyc', 'core-quiet', 'core-sfo']);
      assert.match(await page.evaluate(() => location.hash), /[?&]q=CORE(&|$)/);
      assert.match(await page.evaluate(() => location.hash), /[?&]sort=name(&|$)/);

      // A click on the lossy bucket opens the tag page over that bucket.
      await openFleet(page, '#/fleet?window=1h');
      const { x, y, from, to } = await page.evaluate((at) => {
        const m = document.getElementById('fleet-matrix');
        const step = Number(m.dataset.bucketMs);
        const i = Math.floor((at - Number(m.dataset.fromMs)) / step);
        const box = document.querySelector('a.fleet-row[data-tag="edge-lossy"] canvas').getBoundingClientRect();
        const cell = box.width / Number(m.dataset.points);
        const fromMs = Number(m.dataset.fromMs) + i * step;
        return { x: box.left + (i + 0.5) * cell, y: box.top + box.height / 2, from: fromMs, to: fromMs + step };
      }, lossyAt);
      await page.mouse.move(x, y);
      assert.match(await page.$eval('#fleet-detail', (p) => p.textContent), /^edge-lossy, .*: loss 30\.00 %/);
      await page.mouse.click(x, y);
      await page.waitForFunction(() => location.hash.startsWith('#/client/'));
      const hash = await page.evaluate(() => location.hash);
      const [route, query] = hash.split('?');
      assert.equal(route, '#/client/edge-lossy');
      const q = new URLSearchParams(query);
      assert.deepEqual([Date.parse(q.get('from')), Date.parse(q.get('to'))], [from, to]);
    });

    await t.test('every control is reached by Tab, shows its focus, and a row opens by Enter', async () => {
      await openFleet(page, '#/fleet?window=1h&sort=worst-loss');
      await page.evaluate(() => document.querySelector('.brand').focus());
      const reached = [];
      for (let i = 0; i < 20; i++) {
        await page.keyboard.press('Tab');
        const f = await page.evaluate(() => {
          const e = document.activeElement;
          return { id: e.id || e.className, tag: e.dataset?.tag, outline: getComputedStyle(e).outlineStyle };
        });
        reached.push(f);
        if (f.tag) break;
      }
      const ids = reached.map((f) => f.id);
      for (const id of ['fleet-type', 'fleet-window', 'fleet-by', 'fleet-sort', 'fleet-filter']) {
        assert.ok(ids.includes(id), `Tab reaches #${id}: ${ids}`);
      }
      const row = reached[reached.length - 1];
      assert.equal(row.tag, 'edge-lossy', `Tab reaches the first row: ${ids}`);
      assert.deepEqual(reached.filter((f) => f.outline === 'none').map((f) => f.id), [], 'focus is visible');
      // On the row: the cursor starts on its worst bucket; right moves it, Enter opens it.
      assert.match(await page.$eval('#fleet-detail', (p) => p.textContent), /^edge-lossy, .*: loss 30\.00 %/);
      await page.keyboard.press('End');
      await page.keyboard.press('ArrowLeft');
      const detail = await page.$eval('#fleet-detail', (p) => p.textContent);
      await page.keyboard.press('ArrowDown');
      assert.notEqual(await page.evaluate(() => document.activeElement.dataset.tag), 'edge-lossy');
      await page.keyboard.press('ArrowUp');
      assert.equal(await page.$eval('#fleet-detail', (p) => p.textContent), detail);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => location.hash.startsWith('#/client/edge-lossy?from='));
      const q = new URLSearchParams((await page.evaluate(() => location.hash)).split('?')[1]);
      assert.ok(Date.parse(q.get('to')) > now - 2 * MIN, `the second-last bucket: ${q}`);
    });

    await t.test('overview: sortable columns, the window, p95 RTT and sparklines', async () => {
      // from the compare page, which asks nothing of the API
      await navigate(page, '#/compare', '#compare');
      const requests = [];
      const onRequest = (r) => { if (r.url().includes('/api/v1/')) requests.push(new URL(r.url())); };
      page.on('request', onRequest);
      await navigate(page, '#/', '#overview-client tr[data-tag="edge-lossy"] canvas.spark[aria-label*="latest"]');
      assert.equal(await page.$eval('#overview-client th[data-col="loss"]', (th) => th.textContent), 'Loss (1 min)');
      await page.select('#overview-window', '1h');
      await page.waitForFunction(() => location.hash === '#/?window=1h');
      const order = () => page.$$eval('#overview-client tbody tr[data-tag]', (rows) => rows.map((r) => r.dataset.tag));
      assert.deepEqual(await order(), Object.keys(tags).sort());
      const lossHead = '#overview-client th[data-col="loss"]';
      await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'Loss (1 h)', {}, lossHead);
      // the figures of the hour arrive with the next refresh
      await page.waitForFunction(() => document.querySelector('#overview-client tr[data-tag="edge-lossy"]').cells[3].textContent !== '0.00 %');
      await page.click(`${lossHead} button`);
      assert.equal(await page.$eval(lossHead, (th) => th.getAttribute('aria-sort')), 'descending');
      assert.equal((await order())[0], 'edge-lossy');
      await page.focus(`${lossHead} button`);
      await page.keyboard.press('Enter');
      assert.equal(await page.$eval(lossHead, (th) => th.getAttribute('aria-sort')), 'ascending');
      assert.equal((await order()).at(-1), 'edge-lossy');

      const p95 = await page.$$eval('#overview-client th[data-col="p95"], #overview-client tbody tr', (els) => {
        const col = [...els[0].parentNode.children].indexOf(els[0]);
        return [els[0].textContent, ...els.slice(1).map((tr) => tr.cells[col].textContent)];
      });
      assert.equal(p95[0], 'p95 RTT (1 h)');
      for (const cell of p95.slice(1)) assert.match(cell, /^\d+\.\d+ ms$/);
      // edge-slow's hour holds its slow stretch
      assert.match(await page.$eval('#overview-client tr[data-tag="edge-slow"] canvas.spark',
        (c) => c.getAttribute('aria-label')), /^median RTT over the last hour: 12\.\d+ ms to 60\.\d ms/);
      const inked = await page.$$eval('#overview-client canvas.spark', (cs) => cs.map((c) => {
        const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
        let n = 0;
        for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++;
        return n;
      }));
      assert.equal(inked.length, 7);
      assert.ok(inked.every((n) => n > 20), `sparklines drawn: ${inked}`);
      await page.evaluate(() => document.activeElement.blur());
      await shot(page, 'dashboard-overview.png');
      page.off('request', onRequest);
      const fleet = requests.filter((u) => u.pathname === '/api/v1/fleet');
      assert.ok(fleet.length >= 1);
      for (const u of fleet) assert.equal(u.search, '?type=client&from=-1h&points=60');
      assert.deepEqual(requests.filter((u) => !['/api/v1/fleet', '/api/v1/overview'].includes(u.pathname))
        .map((u) => u.href), []);
      const froms = requests.filter((x) => x.pathname === '/api/v1/overview').map((u) => u.searchParams.get('from'));
      assert.deepEqual([...new Set(froms)], [null, '-1h']);
    });

    await t.test('no serious or critical axe-core violations, light and dark', async () => {
      const pages = [
        ['#/', '#overview-client tr[data-tag]'],
        ['#/fleet?window=1h', '#fleet-matrix[data-refreshes]'],
        ['#/fleet?type=server', '#fleet-matrix[data-refreshes]'],
        ['#/client/edge-ams', '#summary dt'],
        ['#/compare', '#compare'],
      ];
      const found = [];
      for (const scheme of ['light', 'dark']) {
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        for (const [hash, ready] of pages) {
          await navigate(page, hash, ready);
          for (const v of await seriousA11yViolations(page)) found.push(`${scheme} ${hash}: ${v}`);
        }
      }
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
      assert.deepEqual(found, []);
    });

    await t.test('500 more tags: one /api/v1/fleet request per refresh', async () => {
      await postBatch(svc, Array.from({ length: 500 }, (_, i) => clientRecords(`bulk-${String(i).padStart(3, '0')}`,
        { start: now - 1000, end: now - 1000 })[0]));
      const fleet = [];
      const onRequest = (r) => {
        const u = new URL(r.url());
        if (u.pathname === '/api/v1/fleet') fleet.push(u.search);
      };
      await navigate(page, '#/', '#overview-client tr[data-tag]');
      page.on('request', onRequest);
      const t0 = Date.now();
      await navigate(page, '#/fleet?window=1h', '#fleet-matrix[data-refreshes="1"]');
      await waitRows(page, 507);
      const shown = Date.now() - t0;
      const first = await page.$eval('#fleet-matrix', (m) => Number(m.dataset.renderMs));
      // the next refresh comes 10 s later, redrawing the same rows
      await page.waitForFunction(() => document.getElementById('fleet-matrix').dataset.refreshes === '2',
        { timeout: 20000 });
      page.off('request', onRequest);
      const second = await page.$eval('#fleet-matrix', (m) => Number(m.dataset.renderMs));
      const dom = await page.$$eval('#fleet *', (e) => e.length);
      assert.deepEqual(fleet, Array(2).fill('?type=client&from=-1h&points=120'));
      console.log(`500 tags: 507 rows shown ${shown} ms after opening the page; render ${first} ms, ` +
        `refresh render ${second} ms; ${fleet.length} requests over 2 refreshes; ${dom} elements in the page`);
    });

    assert.deepEqual(problems, []);
  } finally {
    await browser?.close().catch(() => {});
    const { code, signal } = await svc.stop();
    assert.equal(signal, null, svc.output());
    assert.equal(code, 0, svc.output());
  }
});

async function shot(page, name) {
  await page.screenshot({ path: path.join(shotsDir, name), fullPage: true });
}
