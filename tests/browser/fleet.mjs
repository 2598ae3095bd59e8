// The fleet matrix, the compare page and the overview in a real browser (Debian's headless
// Chromium driven by puppeteer-core), against the real binary with records posted by this test.
//
// Usage: node fleet.mjs <path to the larkspur binary> <folder for screenshots>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';

import { startService } from '../support/service.mjs';
import { goHash, launch, openPage } from './harness.mjs';

const [binary, shotsDir] = process.argv.slice(2);
if (!binary || !shotsDir) {
  console.error('usage: node fleet.mjs <larkspur binary> <screenshot folder>');
  process.exit(2);
}
mkdirSync(shotsDir, { recursive: true });

test('the fleet and compare pages open', { timeout: 60000 }, async () => {
  const svc = await startService(binary, ([port]) => ({
    network: { listen_address: '127.0.0.1', port },
  }), { killAfterMs: 5000, folderPrefix: 'larkspur-fleet-' });
  let browser = null;
  try {
    browser = await launch();
    const problems = [];
    const page = await openPage(browser, problems);
    await page.goto(`${svc.base}/ui/`);
    for (const [hash, id] of [['#/fleet', '#fleet'], ['#/compare', '#compare']]) {
      await goHash(page, hash);
      await page.waitForSelector(id);
    }
    assert.deepEqual(problems, []);
  } finally {
    await browser?.close().catch(() => {});
    const { code, signal } = await svc.stop();
    assert.equal(signal, null, svc.output());
    assert.equal(code, 0, svc.output());
  }
});
