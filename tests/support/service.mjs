// The larkspur binary run by a Node.js test: on free loopback ports (free_port.mjs), with a
// configuration file in a temporary folder, its output captured. Every service started here is
// stopped by its PID: by stop(), or with SIGKILL when the test process exits without it.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { freePort } from './free_port.mjs';

// PIDs of the services started here that have not been seen to exit.
const running = new Set();
process.on('exit', () => {
  for (const pid of running) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone already */ }
  }
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// True when 127.0.0.1:`port` accepts a TCP connection.
function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Starts `binary` with the configuration object `config(ports)` returns, `ports` being
// `portCount` free loopback ports, and resolves once `ports[readyIndex]` accepts connections
// (within `readyMs`). Rejects, with the service's output, when it exits first or does not come
// up in time (it is stopped then).
//
// The result: `ports`; `base`, the URL of ports[0]; `output()`, what it wrote to stdout and
// stderr so far; `stop()`, SIGINT, then SIGKILL after `killAfterMs`, resolving to the exit's
// { code, signal } once it is gone (and its folder removed).
export async function startService(binary, config, {
  portCount = 1,
  readyIndex = 0,
  readyMs = 15000,
  killAfterMs = 10000,
  folderPrefix = 'larkspur-',
} = {}) {
  const ports = [];
  for (let i = 0; i < portCount; ++i) ports.push(await freePort());
  const dir = mkdtempSync(path.join(os.tmpdir(), folderPrefix));
  const configPath = path.join(dir, 'config.json');
  writeFileSync(configPath, JSON.stringify(config(ports)));

  const child = spawn(binary, ['--config', configPath], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, NO_COLOR: '1' },
  });
  if (child.pid !== undefined) running.add(child.pid);
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let gone = false;
  const exited = new Promise((resolve) => {
    const done = (code, signal) => {
      gone = true;
      running.delete(child.pid);
      resolve({ code, signal });
    };
    child.once('exit', done);
    child.once('error', (e) => { output += `${e}\n`; done(null, null); });
  });

  let stopping;
  const svc = {
    ports,
    base: `http://127.0.0.1:${ports[0]}`,
    output: () => output,
    stop() {
      stopping ??= (async () => {
        if (!gone) child.kill('SIGINT');
        const timer = setTimeout(() => { if (!gone) child.kill('SIGKILL'); }, killAfterMs);
        const result = await exited;
        clearTimeout(timer);
        rmSync(dir, { recursive: true, force: true });
        return result;
      })();
      return stopping;
    },
  };

  const deadline = Date.now() + readyMs;
  for (;;) {
    if (gone) {
      const { code, signal } = await exited;
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`larkspur exited early (${code ?? signal}):\n${output}`);
    }
    if (await accepts(ports[readyIndex])) return svc;
    if (Date.now() > deadline) {
      await svc.stop();
      throw new Error(`larkspur did not come up on port ${ports[readyIndex]}:\n${output}`);
    }
    await sleep(50);
  }
}
