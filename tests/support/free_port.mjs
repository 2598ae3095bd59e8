// Loopback ports for services a Node.js test starts, the same way as free_port() of
// service_process.hpp: the service binds its port itself, so a port has to stay free until then.
// Ports released by the kernel (listen on port 0) do not: the kernel hands them out again to
// other listeners and outgoing connections, and under `ctest -j` another test's service may get
// the same one. So ports come from below the system's ephemeral range, which the kernel never
// hands out on its own, and each test process has its own block there, chosen by its PID.
import { readFileSync } from 'node:fs';
import net from 'node:net';

const FIRST = 10000;  // the lowest port handed out
const BLOCK = 32;     // ports per process

// The first port of the system's ephemeral range (32768 when it cannot be read).
function ephemeralStart() {
  try {
    const low = Number.parseInt(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8'), 10);
    return low > 0 ? low : 32768;
  } catch {
    return 32768;
  }
}

const start = ephemeralStart();
const END = start >= FIRST + BLOCK ? start : 65536;  // one past the last port handed out
const BLOCKS = Math.floor((END - FIRST) / BLOCK);
const BASE = FIRST + (process.pid % BLOCKS) * BLOCK;
// Where in the block to start, also from the PID: two processes whose PIDs share a block rarely
// start at the same port.
let next = Math.floor(process.pid / BLOCKS);

// True when a listener can take 127.0.0.1:`port` now (Node listens with SO_REUSEADDR, as the
// service does).
function bindable(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

// A loopback port of this process's block that nothing was bound to a moment ago: the block's
// ports in turn, so a port comes back only after the block's other ports did. When every one of
// them is taken, the first free port of the rest of the range below the ephemeral ports.
export async function freePort() {
  for (let i = 0; i < BLOCK; ++i) {
    const port = BASE + (next++ % BLOCK);
    if (await bindable(port)) return port;
  }
  for (let port = FIRST; port < END; ++port) {
    if ((port < BASE || port >= BASE + BLOCK) && (await bindable(port))) return port;
  }
  throw new Error(`no free loopback port from ${FIRST} to ${END - 1}`);
}
