// Contract test: the real binary's answers against the schemas of api/openapi.json.
//
// Usage: node run.mjs <path to the larkspur binary> [<path to openapi.json>]
//
// Starts the binary on a free loopback port with both API secrets, a small tag limit and a small
// ring, sends each request of the table below in order (successes and errors: 400, 401, 404, 405,
// 413, 415, 503), and checks every answer: its status must be documented for the route, its
// Content-Type must be one the document gives for that status (none when it gives no content),
// and a JSON body must validate against the document's schema (ajv, JSON Schema 2020-12, with
// formats). Then every operation of the document must have been exercised. The binary is stopped
// by its PID (SIGINT, SIGKILL after 10 s).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import { startService as startLarkspur } from '../support/service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.argv[2];
const documentPath = process.argv[3] ?? path.join(here, '..', '..', 'api', 'openapi.json');
if (!binary) {
  console.error('usage: node run.mjs <larkspur binary> [<openapi.json>]');
  process.exit(2);
}
const doc = JSON.parse(readFileSync(documentPath, 'utf8'));

const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema(doc, 'openapi');
const validators = new Map();

// The JSON pointer escape of one reference token.
const escape = (s) => s.replaceAll('~', '~0').replaceAll('/', '~1');

// The documented answer for `status` of an operation, with the pointer to it, or undefined.
function documentedResponse(op, opPointer, status) {
  let response = op.responses?.[String(status)];
  let pointer = `${opPointer}/responses/${status}`;
  if (response?.$ref) {
    pointer = response.$ref;
    response = response.$ref.slice(2).split('/').reduce((o, k) => o[k.replaceAll('~1', '/').replaceAll('~0', '~')], doc);
  }
  return response && { response, pointer };
}

function validatorFor(pointer) {
  if (!validators.has(pointer)) validators.set(pointer, ajv.compile({ $ref: `openapi${pointer}` }));
  return validators.get(pointer);
}


const basic = (user, password) => 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64');
const WRITER = { authorization: basic('pinewren', 'pw-write') };
const READER = { authorization: basic('mossgate', 'pw-read') };
const JSON_BODY = { ...WRITER, 'content-type': 'application/json' };
const NDJSON_BODY = { ...WRITER, 'content-type': 'application/x-ndjson' };

// A payload with every field of the schema named `schema` (the document's own field list):
// timestamps 2024-01-01T00:00:<second>Z, event "stats", integers `n`.
function payload(schema, tag, n, second = 0) {
  const p = {};
  for (const name of Object.keys(doc.components.schemas[schema].properties)) {
    if (name === 'tag') p.tag = tag;
    else if (name === 'timestamp') p.timestamp = `2024-01-01T00:00:${String(second).padStart(2, '0')}Z`;
    else if (name === 'event') p.event = 'stats';
    else p[name] = n;
  }
  return JSON.stringify(p);
}
const client = (tag, n, second) => payload('ClientStatsPayload', tag, n, second);
const server = (tag, n) => payload('ServerStatsPayload', tag, n);

function startService() {
  return startLarkspur(binary, ([port]) => ({
    network: { listen_address: '127.0.0.1', port },
    auth: { pinewren_secret: 'pw-write', mossgate_secret: 'pw-read' },
    storage: {
      client: { count: 2, buffer_length: 8 },
      server: { count: 2, buffer_length: 8 },
    },
    backpressure: { retry_after_secs: 3 },
  }), { folderPrefix: 'larkspur-contract-' });
}

// The requests, in order (earlier rows store what later rows read). `status` is the expected
// status; `retryAfter` that the answer carries Retry-After; `stream` that only the head is read;
// `servesDocument` that the body is the document itself.
const t0 = 'contract-a';
const t1 = 'contract-b';
const rows = [
  { name: 'health', method: 'GET', path: '/health', status: 200 },
  { name: 'collect client', method: 'POST', path: '/api/v1/collect', headers: JSON_BODY, body: client(t0, 1, 0), status: 202 },
  { name: 'collect client again', method: 'POST', path: '/api/v1/collect', headers: JSON_BODY, body: client(t0, 2, 1), status: 202 },
  { name: 'collect server', method: 'POST', path: '/api/v1/collect', headers: JSON_BODY, body: server('contract-s', 1), status: 202 },
  { name: 'collect invalid payload', method: 'POST', path: '/api/v1/collect', headers: JSON_BODY, body: '{"tag":"x"}', status: 400 },
  { name: 'collect not UTF-8', method: 'POST', path: '/api/v1/collect', headers: JSON_BODY, body: Buffer.from([0x7b, 0xff, 0x7d]), status: 400 },
  { name: 'collect as text', method: 'POST', path: '/api/v1/collect', headers: { ...WRITER, 'content-type': 'text/plain' }, body: client(t0, 3), status: 415 },
  { name: 'collect too large', method: 'POST', path: '/api/v1/collect', headers: JSON_BODY, body: ' '.repeat(2000), status: 413 },
  { name: 'collect without credentials', method: 'POST', path: '/api/v1/collect', headers: { 'content-type': 'application/json' }, body: client(t0, 3), status: 401 },
  { name: 'collect as reader', method: 'POST', path: '/api/v1/collect', headers: { ...READER, 'content-type': 'application/json' }, body: client(t0, 3), status: 401 },
  { name: 'GET collect', method: 'GET', path: '/api/v1/collect', headers: READER, status: 405 },
  {
    name: 'batch, mixed lines', method: 'POST', path: '/api/v1/collect/batch', headers: NDJSON_BODY,
    body: `${client(t1, 1, 2)}\r\n\n{"tag":"x"}\n${client(t1, 2, 3)}\n${'x'.repeat(1100)}\n${server('contract-s', 2)}`, status: 200,
  },
  {
    name: 'batch beyond the tag limit', method: 'POST', path: '/api/v1/collect/batch', headers: NDJSON_BODY,
    body: `${client(t0, 4, 4)}\n${client('contract-c', 1)}\n`, status: 200, retryAfter: true,
  },
  { name: 'batch as json', method: 'POST', path: '/api/v1/collect/batch', headers: JSON_BODY, body: client(t0, 5), status: 415 },
  { name: 'batch too many lines', method: 'POST', path: '/api/v1/collect/batch', headers: NDJSON_BODY, body: '{}\n'.repeat(10001), status: 413 },
  { name: 'batch too large', method: 'POST', path: '/api/v1/collect/batch', headers: NDJSON_BODY, body: '\n'.repeat((4 << 20) + 1), status: 413 },
  { name: 'batch without credentials', method: 'POST', path: '/api/v1/collect/batch', headers: { 'content-type': 'application/x-ndjson' }, body: client(t0, 5), status: 401 },
  { name: 'collect beyond the tag limit', method: 'POST', path: '/api/v1/collect', headers: JSON_BODY, body: client('contract-c', 1), status: 503, retryAfter: true },
  { name: 'tags', method: 'GET', path: '/api/v1/tags?type=client', headers: READER, status: 200 },
  { name: 'tags, invalid type', method: 'GET', path: '/api/v1/tags?type=Client', headers: READER, status: 400 },
  { name: 'tags without type', method: 'GET', path: '/api/v1/tags', headers: READER, status: 400 },
  { name: 'tags without credentials', method: 'GET', path: '/api/v1/tags?type=client', status: 401 },
  { name: 'DELETE tags', method: 'DELETE', path: '/api/v1/tags?type=client', headers: READER, status: 405 },
  { name: 'latest', method: 'GET', path: `/api/v1/latest?tag=${t0}&type=client&limit=2`, headers: READER, status: 200 },
  { name: 'latest server', method: 'GET', path: '/api/v1/latest?tag=contract-s&type=server', headers: READER, status: 200 },
  { name: 'latest unknown tag', method: 'GET', path: '/api/v1/latest?tag=never&type=client', headers: READER, status: 200 },
  { name: 'latest, limit 0', method: 'GET', path: `/api/v1/latest?tag=${t0}&type=client&limit=0`, headers: READER, status: 400 },
  { name: 'oldest', method: 'GET', path: `/api/v1/oldest?tag=${t0}&type=client`, headers: READER, status: 200 },
  { name: 'dump', method: 'GET', path: `/api/v1/dump?tag=${t1}&type=client`, headers: READER, status: 200 },
  { name: 'sequence', method: 'GET', path: `/api/v1/sequence?tag=${t0}&type=client&seq=1&direction=backward&limit=2`, headers: READER, status: 200 },
  { name: 'sequence out of range', method: 'GET', path: `/api/v1/sequence?tag=${t0}&type=client&seq=99`, headers: READER, status: 200 },
  { name: 'sequence without seq', method: 'GET', path: `/api/v1/sequence?tag=${t0}&type=client`, headers: READER, status: 400 },
  { name: 'sequence, invalid direction', method: 'GET', path: `/api/v1/sequence?tag=${t0}&type=client&seq=0&direction=up`, headers: READER, status: 400 },
  { name: 'status', method: 'GET', path: `/api/v1/status?tag=${t0}&type=client`, headers: READER, status: 200 },
  { name: 'status server', method: 'GET', path: '/api/v1/status?tag=contract-s&type=server', headers: READER, status: 200 },
  { name: 'status unknown tag', method: 'GET', path: '/api/v1/status?tag=never&type=client', headers: READER, status: 200 },
  { name: 'openapi.json', method: 'GET', path: '/api/v1/openapi.json', headers: READER, status: 200, servesDocument: true },
  { name: 'openapi.json without credentials', method: 'GET', path: '/api/v1/openapi.json', status: 401 },
  { name: 'unrouted path', method: 'GET', path: '/api/v1/nope', headers: READER, status: 404 },
  { name: 'metrics', method: 'GET', path: '/metrics', headers: READER, status: 200 },
  { name: 'metrics without credentials', method: 'GET', path: '/metrics', status: 401 },

  // Routes built separately (see the header comment).
  { name: 'range', method: 'GET', path: `/api/v1/range?tag=${t0}&type=client&from=-1s`, headers: READER, status: 200 },
  { name: 'range, limit 0', method: 'GET', path: `/api/v1/range?tag=${t0}&type=client&limit=0`, headers: READER, status: 200 },
  { name: 'range, invalid from', method: 'GET', path: `/api/v1/range?tag=${t0}&type=client&from=yesterday`, headers: READER, status: 400 },
  { name: 'summary client', method: 'GET', path: `/api/v1/summary?tag=${t0}&type=client`, headers: READER, status: 200 },
  { name: 'summary server', method: 'GET', path: '/api/v1/summary?tag=contract-s&type=server', headers: READER, status: 200 },
  { name: 'summary, empty window', method: 'GET', path: `/api/v1/summary?tag=${t0}&type=client&from=-0s&to=-0s`, headers: READER, status: 200 },
  { name: 'summary, invalid to', method: 'GET', path: `/api/v1/summary?tag=${t0}&type=client&to=-5x`, headers: READER, status: 400 },
  { name: 'overview', method: 'GET', path: '/api/v1/overview?type=client', headers: READER, status: 200 },
  { name: 'overview, invalid type', method: 'GET', path: '/api/v1/overview?type=both', headers: READER, status: 400 },
  { name: 'overview of 5 min, silent after 0 s', method: 'GET', path: '/api/v1/overview?type=client&from=-5m&silent_after=0', headers: READER, status: 200 },
  { name: 'overview anchored now', method: 'GET', path: '/api/v1/overview?type=server&from=-1m&anchor=now', headers: READER, status: 200 },
  { name: 'overview, invalid anchor', method: 'GET', path: '/api/v1/overview?type=client&anchor=later', headers: READER, status: 400 },
  { name: 'overview, invalid silent_after', method: 'GET', path: '/api/v1/overview?type=client&silent_after=-1', headers: READER, status: 400 },
  { name: 'series client', method: 'GET', path: `/api/v1/series?tag=${t0}&type=client&points=7`, headers: READER, status: 200 },
  { name: 'series server, default points', method: 'GET', path: '/api/v1/series?tag=contract-s&type=server', headers: READER, status: 200 },
  { name: 'series, empty buckets of a bounded window', method: 'GET', path: `/api/v1/series?tag=${t0}&type=client&from=2000-01-01T00:00:00Z&to=2000-01-02T00:00:00Z&points=3`, headers: READER, status: 200 },
  { name: 'series, unknown tag', method: 'GET', path: '/api/v1/series?tag=nobody&type=client', headers: READER, status: 200 },
  { name: 'series, too many points', method: 'GET', path: `/api/v1/series?tag=${t0}&type=client&points=5001`, headers: READER, status: 400 },
  { name: 'fleet client, last hour', method: 'GET', path: '/api/v1/fleet?type=client&points=12', headers: READER, status: 200 },
  { name: 'fleet server', method: 'GET', path: '/api/v1/fleet?type=server&from=-1d', headers: READER, status: 200 },
  { name: 'fleet, window of the records', method: 'GET', path: '/api/v1/fleet?type=client&from=2000-01-01T00:00:00Z', headers: READER, status: 200 },
  { name: 'fleet, anchor newest refused', method: 'GET', path: '/api/v1/fleet?type=client&anchor=newest', headers: READER, status: 400 },
  { name: 'summary anchored now', method: 'GET', path: `/api/v1/summary?tag=${t0}&type=client&from=-1m&anchor=now`, headers: READER, status: 200 },
  { name: 'watch', method: 'GET', path: `/api/v1/watch?tag=${t0}&type=client&from_seq=0`, headers: READER, status: 200, stream: true },
  { name: 'watch without credentials', method: 'GET', path: `/api/v1/watch?tag=${t0}&type=client`, status: 401 },
];

// The operation of the document a request is checked against: its path template and method.
function operationOf(row) {
  const p = row.path.split('?')[0];
  const item = doc.paths[p];
  const method = row.method.toLowerCase();
  return item?.[method] && { item, op: item[method], pointer: `#/paths/${escape(p)}/${method}`, key: `${method} ${p}` };
}

test('the binary answers as the OpenAPI document says', async (t) => {
  const service = await startService();
  const exercised = new Set();
  try {
    for (const row of rows) {
      await t.test(row.name, async () => {
        const controller = new AbortController();
        const res = await fetch(service.base + row.path, {
          method: row.method,
          headers: row.headers ?? {},
          body: row.body,
          signal: controller.signal,
        });
        assert.equal(res.status, row.status, `status of ${row.method} ${row.path}`);
        const type = res.headers.get('content-type');
        let body = '';
        if (row.stream) {
          controller.abort();
        } else {
          body = await res.text();
        }
        if (row.servesDocument) assert.deepEqual(JSON.parse(body), doc, 'the served document is the one kept');
        if (row.retryAfter) assert.match(res.headers.get('retry-after') ?? '', /^[0-9]+$/);

        const found = operationOf(row);
        if (res.status === 404 && !doc.paths[row.path.split('?')[0]]) {
          assert.equal(body, '', 'an unrouted path is answered with an empty body');
          return;
        }
        if (res.status === 405 && !found) {
          // Another method on a documented path: empty, with the documented methods in Allow.
          const methods = Object.keys(doc.paths[row.path.split('?')[0]]).map((m) => m.toUpperCase());
          if (methods.includes('GET')) methods.push('HEAD');
          assert.deepEqual(res.headers.get('allow')?.split(',').sort(), methods.sort());
          assert.equal(body, '');
          return;
        }
        assert.ok(found, `${row.method} ${row.path.split('?')[0]} is documented`);
        exercised.add(found.key);
        const documented = documentedResponse(found.op, found.pointer, res.status);
        assert.ok(documented, `status ${res.status} of ${found.key} is documented`);
        const content = documented.response.content;
        if (!content) {
          assert.equal(type, null, 'no Content-Type where the document gives no content');
          return;
        }
        const mediaType = (type ?? '').split(';')[0].trim();
        assert.ok(mediaType in content, `Content-Type ${type} is one of ${Object.keys(content)}`);
        if (row.stream) return;
        const instance = mediaType === 'application/json' ? JSON.parse(body) : body;
        const validate = validatorFor(`${documented.pointer}/content/${escape(mediaType)}/schema`);
        assert.ok(validate(instance), `${JSON.stringify(validate.errors, null, 1)}\nbody: ${body.slice(0, 2000)}`);
      });
    }
  } finally {
    const { code, signal } = await service.stop();
    assert.equal(signal, null, service.output());
    assert.equal(code, 0, service.output());
  }

  // Every documented operation was exercised.
  for (const [p, item] of Object.entries(doc.paths)) {
    for (const method of Object.keys(item)) {
      const key = `${method} ${p}`;
      if (!exercised.has(key)) assert.fail(`${key} is documented but no row exercises it`);
    }
  }
});
