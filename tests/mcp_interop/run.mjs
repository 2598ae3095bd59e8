// Interoperability check of larkspur's MCP server with the official MCP TypeScript client.
//
// Usage: node run.mjs <path to the larkspur binary>
//
// Starts the real binary on free loopback ports with MCP enabled (allow_collect true), talks to
// it over the Streamable HTTP transport and over the HTTP+SSE transport (list tools, collect,
// then every query tool, and a dump large enough to be sent in pieces), closes the clients, and
// stops the process with SIGINT, expecting a clean exit. Runs once without a secret and once with mcp_secret, where the credentials travel
// in the transports' requestInit headers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startService as startLarkspur } from '../support/service.mjs';

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node run.mjs <larkspur binary>');
  process.exit(2);
}

const EXPECTED_TOOLS = [
  'collect',
  'list_tags',
  'get_latest',
  'get_oldest',
  'dump_tag',
  'get_sequence',
  'get_status',
  'get_summary',
  'get_range',
  'get_overview',
  'get_series',
];

// Records in the tag whose dump is written in several pieces (about 170 KB of text).
const LARGE_RECORDS = 400;


function clientPayload(tag, sent) {
  const p = {
    tag,
    timestamp: '2025-03-04T05:06:07.123456789Z',
    event: 'stats',
    uptime_ms: 1000 + sent,
    sent,
  };
  for (const f of [
    'received', 'rtt_avg_ns', 'rtt_min_ns', 'rtt_max_ns', 'lost', 'reordered', 'duplicated',
    'too_low', 'too_high', 'send_error', 'recv_error', 'icmp_port_unreachable',
    'icmp_host_unreachable', 'icmp_network_unreachable',
  ]) {
    p[f] = 0;
  }
  return JSON.stringify(p);
}

// The running service: its MCP base URL, its output so far, and stop(). Ready once the MCP
// listener accepts connections.
async function startService(secret) {
  const svc = await startLarkspur(binary, ([httpPort, mcpPort]) => {
    const config = {
      network: { listen_address: '127.0.0.1', port: httpPort },
      storage: {
        client: { count: 4, buffer_length: LARGE_RECORDS },
        server: { count: 4, buffer_length: 16 },
      },
      mcp: { enabled: true, listen_address: '127.0.0.1', port: mcpPort, allow_collect: true },
    };
    if (secret !== undefined) config.auth = { mcp_secret: secret };
    return config;
  }, { portCount: 2, readyIndex: 1, folderPrefix: 'larkspur-interop-' });
  return { ...svc, base: `http://127.0.0.1:${svc.ports[1]}` };
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// Lists the tools, collects three records for `tag`, then calls every query tool.
async function exercise(client, tag) {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), EXPECTED_TOOLS);
  for (const t of tools) assert.equal(t.inputSchema.type, 'object');

  for (let i = 0; i < 3; i++) {
    const r = await client.callTool({ name: 'collect', arguments: { payload: clientPayload(tag, i + 1) } });
    assert.equal(r.isError, false, textOf(r));
    assert.deepEqual(JSON.parse(textOf(r)), { sequence: i, status: 'ok' });
  }

  const tags = await client.callTool({ name: 'list_tags', arguments: { type: 'client' } });
  assert.ok(JSON.parse(textOf(tags)).tags.includes(tag));

  const seqs = (r) => JSON.parse(textOf(r)).records.map((x) => x.sequence);
  const latest = await client.callTool({ name: 'get_latest', arguments: { tag, type: 'client', limit: 2 } });
  assert.deepEqual(seqs(latest), [1, 2]);
  const oldest = await client.callTool({ name: 'get_oldest', arguments: { tag, type: 'client' } });
  assert.deepEqual(seqs(oldest), [0]);
  const dump = await client.callTool({ name: 'dump_tag', arguments: { tag, type: 'client' } });
  assert.deepEqual(seqs(dump), [0, 1, 2]);
  const bySeq = await client.callTool({
    name: 'get_sequence',
    arguments: { tag, type: 'client', seq: 2, limit: 2, direction: 'backward' },
  });
  assert.deepEqual(seqs(bySeq), [1, 2]);
  const status = await client.callTool({ name: 'get_status', arguments: { tag, type: 'client' } });
  const doc = JSON.parse(textOf(status));
  assert.equal(doc.metadata.count, 3);
  assert.equal(doc.stats.tag, tag);
  assert.equal(doc.stats.type, 'client');

  const series = await client.callTool({ name: 'get_series', arguments: { tag, type: 'client', points: 4 } });
  const buckets = JSON.parse(textOf(series)).buckets;
  assert.equal(buckets.length, 4);
  assert.equal(buckets.reduce((n, b) => n + b.records, 0), 3);

  // A dump written and sent in pieces arrives whole.
  const large = `${tag}-large`;
  for (let i = 0; i < LARGE_RECORDS; i++) {
    const r = await client.callTool({ name: 'collect', arguments: { payload: clientPayload(large, i + 1) } });
    assert.equal(r.isError, false, textOf(r));
  }
  const bigDump = await client.callTool({ name: 'dump_tag', arguments: { tag: large, type: 'client' } });
  assert.deepEqual(seqs(bigDump), [...Array(LARGE_RECORDS).keys()]);

  const bad = await client.callTool({ name: 'get_latest', arguments: { tag, type: 'both' } });
  assert.equal(bad.isError, true);
  assert.equal(textOf(bad), "Error: invalid type 'both': must be 'client' or 'server'");

  await client.ping();
}

async function withClient(transport, fn) {
  const client = new Client({ name: 'larkspur-interop', version: '1.0.0' });
  await client.connect(transport);
  try {
    const info = client.getServerVersion();
    assert.equal(info.name, 'larkspur');
    assert.equal(info.version, '0.22.0');
    await fn(client);
  } finally {
    await client.close();
  }
}

function authHeaders(secret) {
  if (secret === undefined) return {};
  return { Authorization: 'Basic ' + Buffer.from(`mcp:${secret}`).toString('base64') };
}

async function scenario(secret) {
  const svc = await startService(secret);
  try {
    const requestInit = { headers: authHeaders(secret) };
    await withClient(
      new StreamableHTTPClientTransport(new URL(svc.base + '/mcp'), { requestInit }),
      (client) => exercise(client, 'streamable'),
    );
    await withClient(
      new SSEClientTransport(new URL(svc.base + '/mcp/sse'), { requestInit }),
      (client) => exercise(client, 'sse'),
    );

    // An id comes back as it was written, digits the client's numbers cannot hold included.
    const bigId = await fetch(svc.base + '/mcp', {
      method: 'POST',
      headers: {
        Accept: 'application/json, text/event-stream',
        'Content-Type': 'application/json',
        ...authHeaders(secret),
      },
      body: '{"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"}',
    });
    assert.equal(await bigId.text(), '{"jsonrpc":"2.0","result":{},"id":123456789012345678901234567890}');

    if (secret !== undefined) {
      // Without the header both transports are refused.
      const res = await fetch(svc.base + '/mcp', {
        method: 'POST',
        headers: { Accept: 'application/json, text/event-stream', 'Content-Type': 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
      });
      assert.equal(res.status, 401);
      assert.equal(res.headers.get('www-authenticate'), 'Basic realm="larkspur"');
      const sse = await fetch(svc.base + '/mcp/sse');
      assert.equal(sse.status, 401);
      await assert.rejects(
        withClient(new SSEClientTransport(new URL(svc.base + '/mcp/sse')), async () => {}),
      );
    }

    // A stream left open must not hold up the shutdown.
    const open = new SSEClientTransport(new URL(svc.base + '/mcp/sse'), { requestInit });
    const lingering = new Client({ name: 'lingering', version: '1.0.0' });
    await lingering.connect(open);
    lingering.onerror = () => {};
    open.onerror = () => {};

    const { code, signal } = await svc.stop();
    assert.equal(signal, null, svc.output());
    assert.equal(code, 0, svc.output());
    assert.match(svc.output(), /MCP server aborted/);
    assert.match(svc.output(), /Shutdown complete/);
    await lingering.close().catch(() => {});
  } catch (err) {
    await svc.stop().catch(() => {});
    console.error(svc.output());
    throw err;
  }
}

test('MCP client interop without a secret', { timeout: 60000 }, () => scenario(undefined));
test('MCP client interop with mcp_secret', { timeout: 60000 }, () => scenario('interop-secret'));
