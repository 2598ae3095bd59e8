// The overview page: one table per stats type from /api/v1/overview (tag, records, last seen, the
// last minute's figures), a mark on tags silent for over a minute; refreshed every 2 s.
import { AuthError, getJson } from './api.js';
import { ago, clock, count, el, millis, parseTime, percent } from './format.js';

const REFRESH_MS = 2000;
const SILENT_MS = 60000;

// The columns after tag, records and last seen, from each tag's last-minute summary.
const COLUMNS = {
  client: [
    ['Loss (1 min)', (s) => percent(s.loss_ratio)],
    ['Mean RTT (1 min)', (s) => (s.rtt_ns ? millis(s.rtt_ns.avg) : '–')],
    ['Sent (1 min)', (s) => count(s.sent)],
    ['Restarts (1 min)', (s) => count(s.restarts)],
  ],
  server: [
    ['Received (1 min)', (s) => count(s.packets_received)],
    ['Sent (1 min)', (s) => count(s.packets_sent)],
    ['Errors (1 min)', (s) => count(errorsOf(s))],
    ['Restarts (1 min)', (s) => count(s.restarts)],
  ],
};

function errorsOf(s) {
  if (s.packets_received === undefined) return null;
  return s.invalid_key + s.decode_error + s.recv_error + s.send_error;
}

function tagLink(type, tag) {
  return `#/${type}/${encodeURIComponent(tag)}`;
}

function table(type, doc, now) {
  const head = el('tr', {},
    el('th', { scope: 'col' }, 'Tag'),
    el('th', { scope: 'col', class: 'num' }, 'Records'),
    el('th', { scope: 'col' }, 'Last seen'),
    ...COLUMNS[type].map(([title]) => el('th', { scope: 'col', class: 'num' }, title)));
  const rows = doc.tags.map((t) => {
    const seen = parseTime(t.last_seen);
    const silent = now - seen > SILENT_MS;
    const s = t.summary ?? {};
    return el('tr', { class: silent ? 'silent' : null, 'data-tag': t.tag },
      el('td', {}, el('a', { href: tagLink(type, t.tag) }, t.tag)),
      el('td', { class: 'num' }, count(t.count)),
      el('td', { title: t.last_seen },
        el('span', { class: 'ago' }, ago(seen, now)),
        silent ? el('span', { class: 'badge silent-mark', title: 'no record for over a minute' }, 'silent') : null),
      ...COLUMNS[type].map(([, value]) => el('td', { class: 'num' }, value(s))));
  });
  if (rows.length === 0) {
    rows.push(el('tr', {}, el('td', { colspan: 3 + COLUMNS[type].length, class: 'muted' },
      `No ${type} tags yet.`)));
  }
  return el('section', { class: 'card', id: `overview-${type}` },
    el('h2', {}, type === 'client' ? 'Client tags' : 'Server tags',
      el('span', { class: 'muted small' }, ` ${doc.count}`)),
    el('div', { class: 'table-wrap' },
      el('table', {}, el('thead', {}, head), el('tbody', {}, ...rows))));
}

// Mounts the page into `root`; returns the function that unmounts it.
export function mountOverview(root, ctx) {
  const controller = new AbortController();
  let timer = null;
  const body = el('div', { class: 'overview' });
  root.replaceChildren(el('h1', {}, 'Overview'), body);

  async function refresh() {
    try {
      // One after the other: a browser asking for credentials asks once, for the first.
      const client = await getJson('/api/v1/overview', { type: 'client' }, controller.signal);
      const server = await getJson('/api/v1/overview', { type: 'server' }, controller.signal);
      const now = Date.now();
      body.replaceChildren(table('client', client, now), table('server', server, now));
      ctx.status(`updated ${clock(now)}`);
    } catch (e) {
      if (controller.signal.aborted) return;
      if (e instanceof AuthError) {
        ctx.needAuth();
        return;
      }
      ctx.status(`cannot reach larkspur: ${e.message}`, true);
    }
    if (!controller.signal.aborted) timer = setTimeout(refresh, REFRESH_MS);
  }
  refresh();
  return () => {
    controller.abort();
    clearTimeout(timer);
  };
}
