// The fleet page: one row per tag and one column per time bucket over a window counted back from
// now, each cell coloured by the bucket's loss (or median RTT against the tag's own median over
// the window; server tags: their error counts), from one /api/v1/fleet request per refresh.
//
// The page's options live in its hash query: #/fleet?type=client|server&window=15m|1h|6h|24h|7d
// &by=loss|rtt&sort=worst-loss|worst-rtt|worst-errors|name&q=<text>. A control changes them in
// place (history.replaceState), without mounting the page again.
//
// Each row is one link (a canvas of cells beside the tag's name) whose label tells the tag's worst
// bucket. Only one row is in the tab order; arrow keys move between rows (up, down) and between
// a row's buckets (left, right, Home, End), the bucket under the keyboard or pointer is told in the
// detail line, and Enter or a click opens the tag page over that bucket. The palettes and their
// thresholds are in docs/dashboard.md.
import { AuthError, getJson } from './api.js';
import { clock, count, dateTime, el, millis, parseTime, percent, silentFor } from './format.js';

const REFRESH_MS = 10000;
const ROW_HEIGHT = 14;  // CSS pixels of a row's canvas
const MIN_CELL = 2;
const MAX_CELL = 16;

export const WINDOWS = {
  '15m': { label: '15 min', from: '-15m', points: 90 },
  '1h': { label: '1 h', from: '-1h', points: 120 },
  '6h': { label: '6 h', from: '-6h', points: 144 },
  '24h': { label: '24 h', from: '-24h', points: 144 },
  '7d': { label: '7 d', from: '-7d', points: 168 },
};

// The colour scales: a value's step is the first whose bound it does not reach (step 0 is the
// clean colour; the last step has no bound). Colours are the CSS variables --fleet-<scale>-<step>.
export const SCALES = {
  loss: {
    label: 'Loss per bucket',
    bounds: [Number.MIN_VALUE, 0.005, 0.02, 0.1],
    steps: ['0 %', '< 0.5 %', '< 2 %', '< 10 %', '≥ 10 %'],
  },
  rtt: {
    label: 'Median RTT against the tag’s median over the window',
    bounds: [1.1, 1.5, 2, 4].map((b) => b + 1e-9),
    steps: ['≤ 1.1×', '≤ 1.5×', '≤ 2×', '≤ 4×', '> 4×'],
  },
  errors: {
    label: 'Errors per bucket (invalid key + decode + receive + send)',
    bounds: [1, 10, 100, 1000],
    steps: ['0', '1–9', '10–99', '100–999', '≥ 1000'],
  },
};

const SORTS = {
  client: [['worst-loss', 'Worst loss'], ['worst-rtt', 'Worst RTT (relative)'], ['name', 'Name']],
  server: [['worst-errors', 'Most errors'], ['name', 'Name']],
};

function stepOf(scale, v) {
  const b = SCALES[scale].bounds;
  let i = 0;
  while (i < b.length && v >= b[i]) i++;
  return i;
}

// The page's options from the hash query, each checked against what it may be.
function options(params) {
  const type = params.get('type') === 'server' ? 'server' : 'client';
  const window = WINDOWS[params.get('window')] ? params.get('window') : '1h';
  const by = type === 'server' ? 'errors' : (params.get('by') === 'rtt' ? 'rtt' : 'loss');
  const sorts = SORTS[type].map(([k]) => k);
  const sort = sorts.includes(params.get('sort')) ? params.get('sort') : sorts[0];
  return { type, window, by, sort, q: params.get('q') ?? '' };
}

function hashOf(o) {
  const p = new URLSearchParams();
  p.set('type', o.type);
  p.set('window', o.window);
  if (o.type === 'client') p.set('by', o.by);
  p.set('sort', o.sort);
  if (o.q) p.set('q', o.q);
  return `#/fleet?${p}`;
}

function median(values) {
  const v = values.filter((x) => x != null).sort((a, b) => a - b);
  if (v.length === 0) return null;
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One tag's figures per bucket: `value` (the coloured measure: loss ratio, RTT against the tag's
// median, errors) or null where the bucket has records but no figure, `silent` where it has none.
function rowModel(type, t) {
  const b = t.buckets;
  const n = b.records.length;
  const silent = b.records.map((r) => r === 0);
  const model = { tag: t.tag, silentSeconds: t.silent_seconds, silent, n, buckets: b };
  if (type === 'server') {
    const errors = b.records.map((_, i) => b.invalid_key[i] + b.decode_error[i] + b.recv_error[i] + b.send_error[i]);
    model.values = { errors };
  } else {
    const usual = median(b.rtt_p50_ns);
    model.usualRtt = usual;
    model.values = {
      loss: b.loss_ratio.map((v, i) => (silent[i] ? null : v)),
      rtt: b.rtt_p50_ns.map((v, i) => (silent[i] || v == null || !usual ? null : v / usual)),
    };
  }
  model.worst = {};
  for (const [k, vals] of Object.entries(model.values)) {
    let wi = -1;
    for (let i = 0; i < n; i++) if (vals[i] != null && (wi < 0 || vals[i] > vals[wi])) wi = i;
    model.worst[k] = wi;
  }
  model.silentCount = silent.filter(Boolean).length;
  return model;
}

function colours() {
  const cs = getComputedStyle(document.documentElement);
  const get = (name) => cs.getPropertyValue(name).trim();
  const out = { noData: get('--fleet-nodata'), hatch: get('--fleet-hatch'), noFigure: get('--fleet-nofigure'),
    cursor: get('--fg') };
  for (const scale of Object.keys(SCALES)) out[scale] = [0, 1, 2, 3, 4].map((i) => get(`--fleet-${scale}-${i}`));
  return out;
}

// The silent cells' hatching: diagonal stripes drawn pixel by pixel (no blended edge colours).
function hatchPattern(ctx, c) {
  const p = document.createElement('canvas');
  p.width = 6;
  p.height = 6;
  const g = p.getContext('2d');
  g.fillStyle = c.noData;
  g.fillRect(0, 0, 6, 6);
  g.fillStyle = c.hatch;
  for (let i = 0; i < 6; i++) g.fillRect((i + 5) % 6, i, 2, 1);
  return ctx.createPattern(p, 'repeat');
}

export function mountFleet(view, route, ctx) {
  const controller = new AbortController();
  let timer = null;
  const opts = options(route.params ?? new URLSearchParams());
  let doc = null;
  let models = [];
  const rows = new Map();  // tag -> { a, canvas, name, model, cursor }
  let palette = colours();
  let geometry = null;  // { fromMs, bucketMs, n, cell }
  let refreshes = 0;

  const select = (id, label, choices, value, onChange) => el('label', { class: 'fleet-control', for: id }, label,
    el('select', { id, onchange: (e) => onChange(e.target.value) },
      ...choices.map(([k, text]) => el('option', { value: k, selected: k === value }, text))));

  const typeSel = select('fleet-type', 'Type', [['client', 'Client tags'], ['server', 'Server tags']], opts.type, (v) => {
    Object.assign(opts, options(new URLSearchParams({ type: v, window: opts.window, q: opts.q })));
    history.replaceState(null, '', hashOf(opts));
    rebuild();
  });
  const windowSel = select('fleet-window', 'Window', Object.entries(WINDOWS).map(([k, w]) => [k, w.label]), opts.window, (v) => {
    opts.window = v;
    history.replaceState(null, '', hashOf(opts));
    refresh();
  });
  const controls = el('div', { class: 'fleet-controls' }, typeSel, windowSel);
  const filter = el('input', {
    id: 'fleet-filter', type: 'search', value: opts.q, placeholder: 'part of a tag', autocomplete: 'off',
    oninput: (e) => {
      opts.q = e.target.value;
      history.replaceState(null, '', hashOf(opts));
      arrange();
    },
  });
  const legend = el('div', { class: 'fleet-legend', id: 'fleet-legend' });
  const axis = el('div', { class: 'fleet-axis', 'aria-hidden': 'true' });
  const matrix = el('div', { class: 'fleet-matrix', id: 'fleet-matrix', role: 'group' });
  const detail = el('p', { class: 'fleet-detail', id: 'fleet-detail', 'aria-live': 'polite' }, ' ');
  const summary = el('p', { class: 'muted small fleet-summary' });
  let bySel = null;
  let sortSel = null;

  view.replaceChildren(el('section', { class: 'card', id: 'fleet' },
    el('h1', {}, 'Fleet'),
    controls,
    el('div', { class: 'fleet-controls' }, el('label', { class: 'fleet-control', for: 'fleet-filter' }, 'Filter', filter)),
    legend, summary, detail, axis, matrix));

  // The controls that depend on the type, the legend, and the rows from scratch.
  function rebuild() {
    bySel?.remove();
    sortSel?.remove();
    bySel = opts.type === 'client'
      ? select('fleet-by', 'Colour by', [['loss', 'Loss'], ['rtt', 'Median RTT (relative)']], opts.by, (v) => {
        opts.by = v;
        history.replaceState(null, '', hashOf(opts));
        drawLegend();
        render();
      })
      : null;
    sortSel = select('fleet-sort', 'Sort', SORTS[opts.type], opts.sort, (v) => {
      opts.sort = v;
      history.replaceState(null, '', hashOf(opts));
      arrange();
    });
    controls.append(...[bySel, sortSel].filter(Boolean));
    typeSel.querySelector('select').value = opts.type;
    matrix.setAttribute('aria-label', `${opts.type === 'client' ? 'Client' : 'Server'} tags, one row each; arrow keys move, Enter opens the tag at the bucket told below`);
    rows.clear();
    matrix.replaceChildren();
    models = [];
    doc = null;
    drawLegend();
    refresh();
  }

  function drawLegend() {
    const scale = SCALES[opts.by];
    legend.replaceChildren(el('span', { class: 'fleet-legend-title' }, `${scale.label}:`),
      ...scale.steps.map((text, i) => el('span', { class: 'fleet-key' },
        el('span', { class: `fleet-swatch fleet-${opts.by}-${i}` }), text)),
      el('span', { class: 'fleet-key' }, el('span', { class: 'fleet-swatch fleet-swatch-silent' }), 'silent (no records)'),
      opts.by !== 'errors'
        ? el('span', { class: 'fleet-key' }, el('span', { class: 'fleet-swatch fleet-nofigure' }),
          'records, no figure')
        : null);
  }

  function bucketTimes(i) {
    const start = geometry.fromMs + i * geometry.bucketMs;
    return [start, start + geometry.bucketMs];
  }

  function cellLink(tag, i) {
    const [s, e] = bucketTimes(i);
    return `#/${opts.type}/${encodeURIComponent(tag)}?from=${new Date(s).toISOString()}&to=${new Date(e).toISOString()}`;
  }

  function span(i) {
    const [s, e] = bucketTimes(i);
    const long = geometry.bucketMs * geometry.n > 86400000;
    return `${long ? dateTime(s) : clock(s)} to ${clock(e)}`;
  }

  function figures(m, i) {
    if (m.silent[i]) return 'silent (no records)';
    const b = m.buckets;
    const parts = [];
    if (opts.type === 'server') {
      parts.push(`${count(m.values.errors[i])} errors`, `${count(b.packets_received[i])} received`, `${count(b.packets_sent[i])} sent`);
    } else {
      parts.push(`loss ${percent(b.loss_ratio[i])}`);
      const rel = m.values.rtt[i];
      parts.push(`median RTT ${millis(b.rtt_p50_ns[i])}${rel == null ? '' : ` (${rel.toFixed(2)}× the tag's median)`}`);
    }
    parts.push(`${count(b.records[i])} records`);
    return parts.join(', ');
  }

  function describe(m, i) {
    return `${m.tag}, ${span(i)}: ${figures(m, i)}`;
  }

  function rowLabel(m) {
    const wi = m.worst[opts.by];
    let worst;
    if (wi < 0) worst = 'no figures in the window';
    else if (opts.by === 'loss') worst = `worst loss ${percent(m.values.loss[wi])} at ${span(wi)}`;
    else if (opts.by === 'rtt') worst = `worst median RTT ${m.values.rtt[wi].toFixed(2)}× its median of ${millis(m.usualRtt)} at ${span(wi)}`;
    else worst = m.values.errors[wi] > 0 ? `most errors ${count(m.values.errors[wi])} at ${span(wi)}` : 'no errors';
    const silent = m.silentCount ? `; ${m.silentCount} of ${m.n} buckets silent` : '';
    const now = m.silentSeconds > 60 ? `; ${silentFor(m.silentSeconds)}` : '';
    return `${m.tag}: ${worst}${silent}${now}`;
  }

  function drawRow(r) {
    const { canvas, model: m } = r;
    const { cell, n } = geometry;
    const dpr = window.devicePixelRatio || 1;
    const w = Math.round(cell * n * dpr);
    const h = Math.round(ROW_HEIGHT * dpr);
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
      canvas.style.width = `${cell * n}px`;
      canvas.style.height = `${ROW_HEIGHT}px`;
      r.hatch = null;
    }
    const g = canvas.getContext('2d');
    r.hatch ??= hatchPattern(g, palette);
    const scale = palette[opts.by];
    const vals = m.values[opts.by];
    for (let i = 0; i < n; i++) {
      const x0 = Math.round(i * cell * dpr);
      const x1 = Math.round((i + 1) * cell * dpr);
      if (m.silent[i]) g.fillStyle = r.hatch;
      else if (vals[i] == null) g.fillStyle = palette.noFigure;
      else g.fillStyle = scale[stepOf(opts.by, vals[i])];
      g.fillRect(x0, 0, x1 - x0, h);
    }
    if (r.cursor != null && document.activeElement === r.a) {
      const x0 = Math.round(r.cursor * cell * dpr);
      const x1 = Math.round((r.cursor + 1) * cell * dpr);
      g.strokeStyle = palette.cursor;
      g.lineWidth = Math.max(1, Math.round(dpr));
      g.strokeRect(x0 + g.lineWidth / 2, g.lineWidth / 2, x1 - x0 - g.lineWidth, h - g.lineWidth);
    }
  }

  function setCursor(r, i, tell = true) {
    r.cursor = Math.max(0, Math.min(geometry.n - 1, i));
    r.a.href = cellLink(r.model.tag, r.cursor);
    drawRow(r);
    if (tell) detail.textContent = describe(r.model, r.cursor);
  }

  function makeRow(tag) {
    const canvas = el('canvas', { class: 'fleet-cells' });
    const a = el('a', { class: 'fleet-row', 'data-tag': tag, tabindex: '-1' },
      el('span', { class: 'fleet-name' }, tag), canvas);
    const r = { a, canvas, model: null, cursor: null, hatch: null };
    const cellAt = (e) => {
      const box = canvas.getBoundingClientRect();
      return Math.floor(((e.clientX - box.left) / box.width) * geometry.n);
    };
    canvas.addEventListener('mousemove', (e) => {
      const i = cellAt(e);
      if (i >= 0 && i < geometry.n) detail.textContent = describe(r.model, i);
    });
    canvas.addEventListener('click', (e) => {
      const i = cellAt(e);
      if (i < 0 || i >= geometry.n) return;
      e.preventDefault();
      location.hash = cellLink(r.model.tag, i);
    });
    a.addEventListener('focus', () => {
      for (const other of rows.values()) if (other !== r) other.a.tabIndex = -1;
      a.tabIndex = 0;
      setCursor(r, r.cursor ?? Math.max(0, r.model.worst[opts.by]));
    });
    a.addEventListener('blur', () => drawRow(r));
    a.addEventListener('keydown', (e) => {
      const move = { ArrowLeft: -1, ArrowRight: 1 }[e.key];
      if (move) setCursor(r, r.cursor + move);
      else if (e.key === 'Home') setCursor(r, 0);
      else if (e.key === 'End') setCursor(r, geometry.n - 1);
      else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        const visible = [...matrix.children].filter((x) => !x.hidden);
        const k = visible.indexOf(a) + (e.key === 'ArrowDown' ? 1 : -1);
        if (k >= 0 && k < visible.length) visible[k].focus();
      } else return;
      e.preventDefault();
    });
    return r;
  }

  // Rows in the chosen order, those not matching the filter hidden; one row in the tab order.
  function arrange() {
    const key = {
      'worst-loss': (m) => (m.worst.loss < 0 ? -1 : m.values.loss[m.worst.loss]),
      'worst-rtt': (m) => (m.worst.rtt < 0 ? -1 : m.values.rtt[m.worst.rtt]),
      'worst-errors': (m) => (m.worst.errors < 0 ? -1 : m.values.errors[m.worst.errors]),
    }[opts.sort];
    const sorted = [...models].sort((x, y) => (key ? key(y) - key(x) : 0) || x.tag.localeCompare(y.tag));
    const q = opts.q.trim().toLowerCase();
    let shown = 0;
    let tabbable = null;
    for (const m of sorted) {
      const r = rows.get(m.tag);
      r.a.hidden = q !== '' && !m.tag.toLowerCase().includes(q);
      if (!r.a.hidden) {
        shown++;
        if (r.a.tabIndex === 0 || document.activeElement === r.a) tabbable = r;
      }
    }
    matrix.append(...sorted.map((m) => rows.get(m.tag).a));
    tabbable ??= sorted.map((m) => rows.get(m.tag)).find((r) => !r.a.hidden);
    for (const r of rows.values()) r.a.tabIndex = r === tabbable ? 0 : -1;
    summary.textContent = doc ? `${shown} of ${models.length} ${opts.type} tags shown; ` +
      `${geometry.n} buckets of ${bucketText(geometry.bucketMs)} from ${dateTime(geometry.fromMs)}; updated ${clock(Date.now())}` : '';
  }

  function bucketText(ms) {
    const s = ms / 1000;
    if (s < 120) return `${+s.toFixed(1)} s`;
    if (s < 7200) return `${+(s / 60).toFixed(1)} min`;
    return `${+(s / 3600).toFixed(1)} h`;
  }

  function render() {
    if (!doc) return;
    const t0 = performance.now();
    palette = colours();
    const n = doc.points;
    const nameWidth = matrix.querySelector('.fleet-name')?.offsetWidth ?? 200;
    const avail = Math.max(100, matrix.clientWidth - nameWidth - 16);
    const cell = Math.max(MIN_CELL, Math.min(MAX_CELL, Math.floor(avail / n)));
    geometry = { fromMs: parseTime(doc.from), bucketMs: doc.bucket_ns / 1e6, n, cell };
    models = doc.tags.map((t) => rowModel(opts.type, t));
    const seen = new Set();
    for (const m of models) {
      seen.add(m.tag);
      let r = rows.get(m.tag);
      if (!r) {
        r = makeRow(m.tag);
        rows.set(m.tag, r);
      }
      r.model = m;
      if (r.cursor != null && r.cursor >= n) r.cursor = null;
      r.a.href = cellLink(m.tag, r.cursor ?? Math.max(0, m.worst[opts.by]));
      r.a.setAttribute('aria-label', rowLabel(m));
      drawRow(r);
    }
    for (const [tag, r] of rows) {
      if (!seen.has(tag)) {
        r.a.remove();
        rows.delete(tag);
      }
    }
    if (models.length === 0) matrix.replaceChildren(el('p', { class: 'muted' }, `No ${opts.type} tags yet.`));
    else matrix.querySelector(':scope > p')?.remove();
    arrange();
    const focused = [...rows.values()].find((r) => r.a === document.activeElement);
    if (focused) detail.textContent = describe(focused.model, focused.cursor);
    // (styles set through the CSSOM: the page's CSP refuses style attributes)
    const times = el('span', { class: 'fleet-axis-times' },
      el('span', {}, clock(geometry.fromMs)), el('span', {}, clock(geometry.fromMs + geometry.bucketMs * n / 2)),
      el('span', {}, `${clock(geometry.fromMs + geometry.bucketMs * n)} (now)`));
    times.style.width = `${cell * n}px`;
    axis.replaceChildren(el('span', { class: 'fleet-name' }), times);
    matrix.dataset.fromMs = String(geometry.fromMs);
    matrix.dataset.bucketMs = String(geometry.bucketMs);
    matrix.dataset.points = String(n);
    matrix.dataset.cell = String(cell);
    matrix.dataset.renderMs = (performance.now() - t0).toFixed(1);
    matrix.dataset.refreshes = String(refreshes);
  }

  let inFlight = null;
  async function refresh() {
    clearTimeout(timer);
    inFlight?.abort();
    const mine = new AbortController();
    inFlight = mine;
    const abort = () => mine.abort();
    controller.signal.addEventListener('abort', abort, { once: true });
    const w = WINDOWS[opts.window];
    try {
      const type = opts.type;
      const d = await getJson('/api/v1/fleet', { type, from: w.from, points: w.points }, mine.signal);
      if (type !== opts.type) return;
      doc = d;
      refreshes++;
      render();
      ctx.status(`updated ${clock(Date.now())}`);
    } catch (e) {
      if (mine.signal.aborted) return;
      if (e instanceof AuthError) {
        ctx.needAuth();
        return;
      }
      ctx.status(`cannot reach larkspur: ${e.message}`, true);
    } finally {
      controller.signal.removeEventListener('abort', abort);
    }
    if (!controller.signal.aborted && inFlight === mine) timer = setTimeout(refresh, REFRESH_MS);
  }

  let resizeTimer = null;
  const onResize = () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(render, 150);
  };
  window.addEventListener('resize', onResize);
  ctx.status('fleet');
  rebuild();
  return () => {
    controller.abort();
    clearTimeout(timer);
    clearTimeout(resizeTimer);
    window.removeEventListener('resize', onResize);
  };
}
