// The overview page: one table per stats type from /api/v1/overview (tag, records, last seen, the
// last minute's figures), a "silent for …" mark on the tags the service reports silent (nothing
// stored for over a minute by its own clock, or over the page's silent_after option); refreshed
// every 2 s.
import { AuthError, getJson } from './api.js';
import { clock, count, el, millis, percent, secondsAgo, silentFor } from './format.js';

const REFRESH_MS = 2000;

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

function table(type, doc, silentAfter) {
  const head = el('tr', {},
    el('th', { scope: 'col' }, 'Tag'),
    el('th', { scope: 'col', class: 'num' }, 'Records'),
    el('th', { scope: 'col' }, 'Last seen'),
    ...COLUMNS[type].map(([title]) => el('th', { scope: 'col', class: 'num' }, title)));
  const rows = doc.tags.map((t) => {
    // Ages by the service's clock (time since the tag's last insert): the page's clock and the
    // probes' may be off.
    const s = t.summary ?? {};
    const mark = t.silent ? el('span', {
      class: 'badge silent-mark',
      title: silentAfter === null ? 'nothing stored for over a minute' : `nothing stored for over ${silentAfter} s`,
    }, silentFor(t.silent_seconds)) : null;
    return el('tr', { class: t.silent ? 'silent' : null, 'data-tag': t.tag },
      el('td', {}, el('a', { href: tagLink(type, t.tag) }, t.tag)),
      el('td', { class: 'num' }, count(t.count)),
      el('td', { title: `last record: ${t.last_seen}` },
        el('span', { class: 'ago' }, secondsAgo(t.silent_seconds)), mark),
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
      const params = { silent_after: ctx.silentAfter };
      const client = await getJson('/api/v1/overview', { type: 'client', ...params }, controller.signal);
      const server = await getJson('/api/v1/overview', { type: 'server', ...params }, controller.signal);
      body.replaceChildren(table('client', client, ctx.silentAfter), table('server', server, ctx.silentAfter));
      ctx.status(`updated ${clock(Date.now())}`);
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
