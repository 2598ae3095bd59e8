// The overview page: one table per stats type from /api/v1/overview (tag, records, last seen, the
// chosen window's figures), a "silent for …" mark on the tags the service reports silent (nothing
// stored for over a minute by its own clock, or over the page's silent_after option); refreshed
// every 2 s. Client rows carry a sparkline of the last hour's median RTT, all of them drawn from
// one /api/v1/fleet request (60 one-minute buckets) every 10 s.
//
// Options in the hash query: #/?window=1m|5m|1h (the figures' window, counted back from each
// tag's newest record; 1 min unless set). Each column header is a button that sorts the table by
// it (again: the other way); the order stays across refreshes.
import { AuthError, getJson } from './api.js';
import { clock, count, el, millis, percent, secondsAgo, silentFor } from './format.js';

const REFRESH_MS = 2000;
const SPARK_REFRESH_MS = 10000;
const SPARK = { width: 96, height: 20 };

export const WINDOWS = {
  '1m': { label: '1 min', from: undefined },  // the service's default: each tag's last 60 s
  '5m': { label: '5 min', from: '-5m' },
  '1h': { label: '1 h', from: '-1h' },
};

function errorsOf(s) {
  if (s.packets_received === undefined) return null;
  return s.invalid_key + s.decode_error + s.recv_error + s.send_error;
}

const rtt = (s, k) => s.rtt_ns?.[k] ?? null;

// The columns: title (the window's label filled in), sort key (null: not sortable; ascending
// first unless `desc`), cell text, whether it is a number.
function columns(type, w) {
  const first = [
    { id: 'tag', title: 'Tag', key: (t) => t.tag },
    { id: 'records', title: 'Records', key: (t) => t.count, num: true, desc: true, text: (t) => count(t.count) },
    { id: 'seen', title: 'Last seen', key: (t) => t.silent_seconds },
  ];
  const sum = (f) => (t) => f(t.summary ?? {});
  if (type === 'client') {
    return [...first,
      { id: 'loss', title: `Loss (${w})`, key: sum((s) => s.loss_ratio), num: true, desc: true, text: sum((s) => percent(s.loss_ratio)) },
      { id: 'rtt', title: `Mean RTT (${w})`, key: sum((s) => rtt(s, 'avg')), num: true, desc: true, text: sum((s) => millis(rtt(s, 'avg'))) },
      { id: 'p95', title: `p95 RTT (${w})`, key: sum((s) => rtt(s, 'p95')), num: true, desc: true, text: sum((s) => millis(rtt(s, 'p95'))) },
      { id: 'sent', title: `Sent (${w})`, key: sum((s) => s.sent), num: true, desc: true, text: sum((s) => count(s.sent)) },
      { id: 'restarts', title: `Restarts (${w})`, key: sum((s) => s.restarts), num: true, desc: true, text: sum((s) => count(s.restarts)) },
      { id: 'spark', title: 'Median RTT, last hour', key: null }];
  }
  return [...first,
    { id: 'received', title: `Received (${w})`, key: sum((s) => s.packets_received), num: true, desc: true, text: sum((s) => count(s.packets_received)) },
    { id: 'sent', title: `Sent (${w})`, key: sum((s) => s.packets_sent), num: true, desc: true, text: sum((s) => count(s.packets_sent)) },
    { id: 'errors', title: `Errors (${w})`, key: sum(errorsOf), num: true, desc: true, text: sum((s) => count(errorsOf(s))) },
    { id: 'restarts', title: `Restarts (${w})`, key: sum((s) => s.restarts), num: true, desc: true, text: sum((s) => count(s.restarts)) }];
}

function tagLink(type, tag) {
  return `#/${type}/${encodeURIComponent(tag)}`;
}

const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// The last hour's median RTT of one tag as a line; gaps where a minute has no figure.
function drawSpark(canvas, values) {
  const dpr = window.devicePixelRatio || 1;
  canvas.width = Math.round(SPARK.width * dpr);
  canvas.height = Math.round(SPARK.height * dpr);
  const g = canvas.getContext('2d');
  const v = values ?? [];
  const known = v.filter((x) => x != null);
  if (known.length === 0) {
    canvas.setAttribute('aria-label', 'median RTT over the last hour: no figures');
    return;
  }
  const lo = Math.min(...known);
  const hi = Math.max(...known);
  const span = hi - lo;
  const pad = 2 * dpr;
  const x = (i) => (v.length === 1 ? canvas.width / 2 : (i / (v.length - 1)) * (canvas.width - 2 * pad) + pad);
  // a steady RTT is a line across the middle
  const y = (val) => (span === 0 ? canvas.height / 2 : canvas.height - pad - ((val - lo) / span) * (canvas.height - 2 * pad));
  g.strokeStyle = getComputedStyle(document.documentElement).getPropertyValue('--spark').trim();
  g.fillStyle = g.strokeStyle;
  g.lineWidth = 1.5 * dpr;
  g.beginPath();
  let drawing = false;
  v.forEach((val, i) => {
    if (val == null) {
      drawing = false;
      return;
    }
    const prevKnown = i > 0 && v[i - 1] != null;
    const nextKnown = i + 1 < v.length && v[i + 1] != null;
    if (!prevKnown && !nextKnown) g.fillRect(x(i) - dpr, y(val) - dpr, 2 * dpr, 2 * dpr);
    if (drawing) g.lineTo(x(i), y(val));
    else g.moveTo(x(i), y(val));
    drawing = true;
  });
  g.stroke();
  canvas.setAttribute('aria-label',
    `median RTT over the last hour: ${millis(lo)} to ${millis(hi)}, latest ${millis(known[known.length - 1])}`);
}

// One type's table: built once (its header buttons keep focus), its body filled on each refresh.
function makeTable(type, state) {
  const tbody = el('tbody');
  const headRow = el('tr');
  const count_ = el('span', { class: 'muted small' });
  const section = el('section', { class: 'card', id: `overview-${type}` },
    el('h2', {}, type === 'client' ? 'Client tags' : 'Server tags', count_),
    el('div', { class: 'table-wrap' }, el('table', {}, el('thead', {}, headRow), tbody)));
  const sort = { id: 'tag', desc: false };
  let doc = null;
  let cols = [];

  function header() {
    cols = columns(type, WINDOWS[state.window].label);
    const focusedId = document.activeElement?.closest?.(`#overview-${type} th`)?.dataset.col;
    headRow.replaceChildren(...cols.map((c) => {
      const ariaSort = c.id === sort.id ? (sort.desc ? 'descending' : 'ascending') : null;
      const th = el('th', { scope: 'col', class: c.num ? 'num' : null, 'aria-sort': ariaSort, 'data-col': c.id },
        c.key ? el('button', {
          type: 'button', class: 'sort',
          onclick: () => {
            if (sort.id === c.id) sort.desc = !sort.desc;
            else Object.assign(sort, { id: c.id, desc: !!c.desc });
            header();
            fill();
          },
        }, c.title) : c.title);
      return th;
    }));
    if (focusedId) headRow.querySelector(`th[data-col="${focusedId}"] button`)?.focus();
  }

  function fill() {
    if (!doc) return;
    const col = cols.find((c) => c.id === sort.id) ?? cols[0];
    const tags = [...doc.tags].sort((a, b) => {
      const ka = col.key(a);
      const kb = col.key(b);
      // a row without the figure goes last either way
      if (ka == null || kb == null) return ((ka == null) - (kb == null)) || byText(a.tag, b.tag);
      const r = typeof ka === 'string' ? byText(ka, kb) : ka - kb;
      return (sort.desc ? -r : r) || byText(a.tag, b.tag);
    });
    // A link that had the focus keeps it in the new rows.
    const focusedTag = document.activeElement?.closest?.(`#overview-${type} tr[data-tag]`)?.dataset.tag;
    const rows = tags.map((t) => {
      // Ages by the service's clock (time since the tag's last insert): the page's clock and the
      // probes' may be off.
      const mark = t.silent ? el('span', {
        class: 'badge silent-mark',
        title: state.silentAfter === null ? 'nothing stored for over a minute' : `nothing stored for over ${state.silentAfter} s`,
      }, silentFor(t.silent_seconds)) : null;
      const cells = cols.map((c) => {
        if (c.id === 'tag') return el('td', {}, el('a', { href: tagLink(type, t.tag) }, t.tag));
        if (c.id === 'seen') {
          return el('td', { title: `last record: ${t.last_seen}` },
            el('span', { class: 'ago' }, secondsAgo(t.silent_seconds)), mark);
        }
        if (c.id === 'spark') {
          const canvas = el('canvas', { class: 'spark', role: 'img' });
          drawSpark(canvas, state.spark.get(t.tag));
          return el('td', {}, canvas);
        }
        return el('td', { class: 'num' }, c.text(t));
      });
      return el('tr', { class: t.silent ? 'silent' : null, 'data-tag': t.tag }, ...cells);
    });
    if (rows.length === 0) {
      rows.push(el('tr', {}, el('td', { colspan: cols.length, class: 'muted' }, `No ${type} tags yet.`)));
    }
    tbody.replaceChildren(...rows);
    count_.textContent = ` ${doc.count}`;
    if (focusedTag !== undefined) {
      tbody.querySelector(`tr[data-tag="${CSS.escape(focusedTag)}"] a`)?.focus();
    }
  }

  // New sparkline figures without rebuilding the rows.
  function redrawSparks() {
    for (const tr of tbody.querySelectorAll('tr[data-tag]')) {
      const canvas = tr.querySelector('canvas.spark');
      if (canvas) drawSpark(canvas, state.spark.get(tr.dataset.tag));
    }
  }

  header();
  return {
    section,
    update(d) {
      doc = d;
      fill();
    },
    header() {
      header();
      fill();
    },
    redrawSparks,
  };
}

function windowOf() {
  const w = new URLSearchParams(location.hash.split('?')[1] ?? '').get('window');
  return WINDOWS[w] ? w : '1m';
}

// Mounts the page into `root`; returns the function that unmounts it.
export function mountOverview(root, ctx) {
  const controller = new AbortController();
  let timer = null;
  let sparkAt = 0;
  const state = { window: windowOf(), silentAfter: ctx.silentAfter, spark: new Map() };
  const tables = { client: makeTable('client', state), server: makeTable('server', state) };
  const windowSel = el('select', {
    id: 'overview-window',
    onchange: (e) => {
      state.window = e.target.value;
      history.replaceState(null, '', state.window === '1m' ? '#/' : `#/?window=${state.window}`);
      tables.client.header();
      tables.server.header();
      refresh();
    },
  }, ...Object.entries(WINDOWS).map(([k, w]) => el('option', { value: k, selected: k === state.window }, w.label)));
  const body = el('div', { class: 'overview' }, tables.client.section, tables.server.section);
  root.replaceChildren(el('h1', {}, 'Overview'),
    el('div', { class: 'overview-controls' },
      el('label', { class: 'fleet-control', for: 'overview-window' }, 'Figures over each tag’s last', windowSel)),
    body);

  async function refreshSparks() {
    const d = await getJson('/api/v1/fleet', { type: 'client', from: '-1h', points: 60 }, controller.signal);
    state.spark = new Map(d.tags.map((t) => [t.tag, t.buckets.rtt_p50_ns]));
    tables.client.redrawSparks();
  }

  let generation = 0;
  async function refresh() {
    clearTimeout(timer);
    const mine = ++generation;
    try {
      // One after the other: a browser asking for credentials asks once, for the first.
      const params = { silent_after: ctx.silentAfter, from: WINDOWS[state.window].from };
      const client = await getJson('/api/v1/overview', { type: 'client', ...params }, controller.signal);
      const server = await getJson('/api/v1/overview', { type: 'server', ...params }, controller.signal);
      if (mine !== generation) return;  // the window changed meanwhile: the newer refresh shows it
      tables.client.update(client);
      tables.server.update(server);
      if (Date.now() - sparkAt >= SPARK_REFRESH_MS) {
        sparkAt = Date.now();
        await refreshSparks();
      }
      ctx.status(`updated ${clock(Date.now())}`);
    } catch (e) {
      if (controller.signal.aborted) return;
      if (e instanceof AuthError) {
        ctx.needAuth();
        return;
      }
      ctx.status(`cannot reach larkspur: ${e.message}`, true);
    }
    if (!controller.signal.aborted && mine === generation) timer = setTimeout(refresh, REFRESH_MS);
  }
  refresh();
  return () => {
    controller.abort();
    clearTimeout(timer);
  };
}
