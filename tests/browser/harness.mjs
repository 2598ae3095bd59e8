// What the dashboard's browser tests share: Debian's headless Chromium driven by puppeteer-core,
// pages whose console errors are collected, and posting records to the service under test. Every
// browser started here is killed by its PID when the test process exits.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import puppeteer from 'puppeteer-core';

export const CHROMIUM = '/usr/bin/chromium';
export const WAIT_MS = 10000;  // the bound of every wait for the page, unless a check says otherwise

// PIDs of the browser processes this test started and has not yet seen exit (the services
// stop through support/service.mjs).
const running = new Set();
process.on('exit', () => {
  for (const pid of running) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone already */ }
  }
});

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function postBatch(svc, records) {
  for (let i = 0; i < records.length; i += 5000) {
    const body = records.slice(i, i + 5000).map((r) => JSON.stringify(r)).join('\n');
    const res = await fetch(`${svc.base}/api/v1/collect/batch`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-ndjson' },
      body,
    });
    const text = await res.text();
    assert.equal(res.status, 200, text);
    const answer = JSON.parse(text);
    assert.equal(answer.rejected, 0, JSON.stringify(answer.results.filter((r) => r.error)));
  }
}

export async function postOne(svc, record) {
  const res = await fetch(`${svc.base}/api/v1/collect`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(record),
  });
  const text = await res.text();
  assert.equal(res.status, 202, text);
  return JSON.parse(text).sequence;
}

export async function launch() {
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    // --no-sandbox: the tests run as root, where Chromium's sandbox cannot start.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
      '--disable-extensions', '--disable-background-networking'],
    protocolTimeout: 30000,
  });
  const pid = browser.process()?.pid;
  if (pid) running.add(pid);
  browser.process()?.once('exit', () => running.delete(pid));
  return browser;
}

// A page whose console errors and uncaught exceptions are collected in `problems`.
export async function openPage(browser, problems, viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage();
  page.setDefaultTimeout(WAIT_MS);
  await page.setViewport(viewport);
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()} (${m.location()?.url ?? ''})`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  return page;
}

export async function goHash(page, hash) {
  await page.evaluate((h) => { location.hash = h; }, hash);
}

// axe-core's checker (the pinned npm package), put into pages by seriousA11yViolations through
// the DevTools protocol: the dashboard's CSP refuses the inline script tag addScriptTag would add.
export const AXE_PATH = new URL('./node_modules/axe-core/axe.min.js', import.meta.url).pathname;
let axeSource = null;

// The accessibility rules `page` breaks with serious or critical impact, by axe-core, as
// "rule: target, target, ..." lines (empty when none). Injects axe once per document.
export async function seriousA11yViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    axeSource ??= readFileSync(AXE_PATH, 'utf8');
    await page.evaluate(axeSource);
  }
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
      targets: v.nodes.slice(0, 5).map((n) => n.target.join(' ')) }));
  });
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}: ${v.help}): ${v.targets.join(', ')}`);
}
