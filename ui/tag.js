// The tag page: one tag over a chosen window (5 min, 1 h, 24 h, 7 d, everything held, or a range
// dragged out on a plot), from /api/v1/series: the window cut into equal buckets, each
// summarised by the service, so that a window's true maximum and every loss spike are drawn at any
// length. A client tag's RTT shows as smoke: p10–p90 and p25–p75 bands per bucket, min and max
// faint, the median coloured by the bucket's loss; below it loss per bucket, packet rates and
// reordering. A server tag shows packets and errors per bucket. Empty buckets leave gaps;
// restarts are marked on the time axis; the window's summary stands beside.
//
// The window is in the page's hash (#/client/<tag>?window=24h, and &from=…&to=… for a zoom), so a
// link reproduces the view and the browser's back button undoes a zoom. Relative windows count
// back from the tag's newest record, so a tag that fell silent still shows its last records; the
// time axis runs on to the present, the silent stretch shaded, and the status says
// "silent for …" instead of "live" while the tag stores nothing for over a minute (or the page's
// silent_after option). New records arrive through /api/v1/watch; the series is fetched again
// (at most every SERIES_REFRESH_MS) while they do.
import { AuthError, getJson, watch } from './api.js';
import { axisNumber, count, dateTime, el, millis, parseTime, percent, secondsAgo, silentFor } from './format.js';
import {
  bucketColumns, cssVar, dragZoom, lossBarsPlugin, lossLegend, smokeLegend, smokePlugin,
} from './smoke.js';
import { exposeTimeLabels, timeAxis } from './timeaxis.js';

export const WINDOWS = {
  '5m': { label: '5 min', from: '-5m', seconds: 300 },
  '1h': { label: '1 h', from: '-1h', seconds: 3600 },
  '24h': { label: '24 h', from: '-24h', seconds: 86400 },
  '7d': { label: '7 d', from: '-7d', seconds: 604800 },
  all: { label: 'Everything held', from: undefined, seconds: null },
};

const SERIES_REFRESH_MS = 2000;  // the least time between two fetches of the series
const SILENCE_SYNC_MS = 15000;  // without new records: summary and series taken again
const TICK_MS = 1000;  // the status's "silent for …" and, while silent, the plots' reach
const SILENT_REDRAW_MS = 5000;
const DEFAULT_SILENT_AFTER = 60;  // the service's own threshold for its "silent" mark
const PLOT_HEIGHT = 190;
const SMOKE_HEIGHT = 260;
const PX_PER_BUCKET = 2;  // buckets at most one per this many pixels of plot width
// and, for the window's record rate, about this many records each: enough for the percentile
// bands to mean something, and no bucket narrower than the agents' reporting interval
const RECORDS_PER_BUCKET = 5;

// What each plot shows. `draw`: drawn by a plugin from the bucket columns (the uPlot series only
// set the scale and the readout); otherwise the series are uPlot lines [column, label, colour].
const PLOTS = {
  client: [
    { id: 'rtt', title: 'Round-trip time (ms)', smoke: true, height: SMOKE_HEIGHT,
      unit: (v) => `${v.toFixed(3)} ms`,
      series: [['min', 'min'], ['p10', 'p10'], ['p25', 'p25'], ['p50', 'median'], ['p75', 'p75'],
        ['p90', 'p90'], ['max', 'max']] },
    { id: 'loss', title: 'Loss per bucket (%)', bars: true, unit: (v) => `${v.toFixed(2)} %`,
      series: [['loss', 'loss']] },
    { id: 'rate', title: 'Packets per second (bucket average)', unit: (v) => v.toFixed(1),
      series: [['sent_ps', 'sent', '--plot-1'], ['received_ps', 'received', '--plot-2']] },
    { id: 'order', title: 'Reordered and duplicated (per bucket)', unit: (v) => String(v),
      series: [['reordered', 'reordered', '--plot-4'], ['duplicated', 'duplicated', '--plot-3']] },
  ],
  server: [
    { id: 'rate', title: 'Packets per second (bucket average)', unit: (v) => v.toFixed(1),
      series: [['received_ps', 'received', '--plot-1'], ['sent_ps', 'sent', '--plot-2']] },
    { id: 'errors', title: 'Errors (per bucket)', unit: (v) => String(v),
      series: [['invalid_key', 'invalid key', '--plot-3'], ['decode_error', 'decode', '--plot-4'],
        ['recv_error', 'receive', '--plot-2'], ['send_error', 'send', '--plot-1']] },
  ],
};

// The page's view from its hash: the window's key and, for a zoom, its bounds (ms).
export function viewOf(hash) {
  const params = new URLSearchParams(hash.split('?')[1] ?? '');
  const key = WINDOWS[params.get('window')] ? params.get('window') : '5m';
  const from = Date.parse(params.get('from') ?? '');
  const to = Date.parse(params.get('to') ?? '');
  const zoom = Number.isFinite(from) && Number.isFinite(to) && to > from ? { from, to } : null;
  return { key, zoom };
}

// Dashed vertical lines at the restarts, labelled, over the plot area; and, from `silentFrom()`
// (the newest record's time while the tag is silent, else null) to the right edge, a shaded band.
function marks(times, silentFrom) {
  return {
    hooks: {
      draw: [(u) => {
        const color = cssVar('--restart');
        const { ctx } = u;
        const { left, top, width, height } = u.bbox;
        const px = devicePixelRatio;
        ctx.save();
        const from = silentFrom();
        const fromPos = from === null ? null : Math.round(u.valToPos(from, 'x', true));
        if (fromPos !== null && fromPos < left + width) {
          const x0 = Math.max(left, fromPos);
          ctx.globalAlpha = 0.6;
          ctx.fillStyle = cssVar('--warn-bg');
          ctx.fillRect(x0, top, left + width - x0, height);
          ctx.globalAlpha = 1;
          ctx.fillStyle = cssVar('--warn-fg');
          ctx.font = `${11 * px}px sans-serif`;
          ctx.textAlign = 'right';
          ctx.fillText('silent', left + width - 4 * px, top + height - 6 * px);
          ctx.textAlign = 'left';
        }
        ctx.strokeStyle = color;
        ctx.fillStyle = color;
        ctx.lineWidth = 1.5 * px;
        ctx.setLineDash([4 * px, 3 * px]);
        ctx.font = `${11 * px}px sans-serif`;
        for (const t of times()) {
          const xPos = Math.round(u.valToPos(t, 'x', true));
          if (xPos < left || xPos > left + width) continue;
          ctx.beginPath();
          ctx.moveTo(xPos, top);
          ctx.lineTo(xPos, top + height);
          ctx.stroke();
          ctx.fillText('restart', xPos + 3 * px, top + 12 * px);
        }
        ctx.restore();
      }],
    },
  };
}

// The readout under a smoke or loss plot: the bucket under the cursor.
function readout(chart, d, idx) {
  if (!d || idx == null || d.x[idx] == null) return '';
  const c = d.cols;
  const at = dateTime((d.x[idx] - d.width / 2) * 1000);
  if (c.p50?.[idx] == null && c.loss?.[idx] == null) return `${at}: no records`;
  const ms = (v) => (v == null ? '–' : millis(v * 1e6));
  if (chart.smoke) {
    return `${at}: median ${ms(c.p50[idx])} · p25–p75 ${ms(c.p25[idx])} – ${ms(c.p75[idx])} · ` +
      `p10–p90 ${ms(c.p10[idx])} – ${ms(c.p90[idx])} · min ${ms(c.min[idx])} · max ${ms(c.max[idx])} · ` +
      `loss ${percent(c.loss_ratio[idx])}`;
  }
  return `${at}: loss ${percent(c.loss_ratio[idx])}`;
}

function makePlot(f, hooks) {
  const { chart, box } = f;
  const axis = cssVar('--axis');
  const grid = cssVar('--grid');
  const axisStyle = { stroke: axis, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 } };
  const drawn = chart.smoke || chart.bars;
  const plugins = [exposeTimeLabels(box)];
  if (chart.smoke) plugins.push(smokePlugin(hooks.columns));
  if (chart.bars) plugins.push(lossBarsPlugin(hooks.columns));
  plugins.push(hooks.marks);
  const opts = {
    width: Math.max(200, box.clientWidth),
    height: chart.height ?? PLOT_HEIGHT,
    legend: { show: !drawn },
    cursor: {
      sync: { key: hooks.syncKey },
      drag: { x: true, y: false, setScale: false },
    },
    scales: {
      x: { time: true, range: hooks.xRange },
      y: { range: (u, min, max) => [0, max > 0 ? max * 1.08 : 1] },
    },
    series: [
      { value: (u, v) => (v == null ? '–' : dateTime(v * 1000)) },
      ...chart.series.map(([, label, colorVar]) => ({
        label,
        stroke: drawn ? 'transparent' : cssVar(colorVar),
        width: 1.5,
        paths: drawn ? () => null : undefined,
        points: { show: false },
        value: (u, v) => (v == null ? '–' : chart.unit(v)),
      })),
    ],
    axes: [timeAxis(axisStyle), { ...axisStyle, size: 52, values: (u, vals) => vals.map(axisNumber) }],
    hooks: {
      setSelect: [hooks.onSelect],
      setCursor: [(u) => { if (f.readout) f.readout.textContent = readout(chart, hooks.columns(), u.cursor.idx); }],
    },
    plugins,
  };
  const u = new uPlot(opts, [[], ...chart.series.map(() => [])], box);
  box.uplot = u;  // for the browser tests and the console
  return u;
}

// Window links, zoom state, the plots and the summary aside.
function layout(type, tag, key, zoom) {
  const base = `#/${type}/${encodeURIComponent(tag)}`;
  const windows = el('nav', { class: 'windows', 'aria-label': 'Time window' },
    ...Object.entries(WINDOWS).map(([k, w]) => {
      const active = k === key && !zoom;
      return el('a', { href: `${base}?window=${k}`, class: active ? 'active' : null,
        'aria-current': active ? 'page' : null, 'data-window': k }, w.label);
    }));
  const zoomBar = zoom
    ? el('p', { class: 'zoom-bar', id: 'zoom-bar' },
      `Zoomed to ${dateTime(zoom.from)} – ${dateTime(zoom.to)} `,
      el('a', { href: `${base}?window=${key}`, class: 'button-link', id: 'reset-zoom' },
        `Reset zoom (back to ${WINDOWS[key].label})`))
    : el('p', { class: 'muted small zoom-hint' }, 'Drag across a plot to zoom in.');
  const figures = PLOTS[type].map((chart) => {
    const box = el('div', { class: 'plot', id: `plot-${chart.id}` });
    const legend = chart.smoke ? smokeLegend() : chart.bars ? lossLegend() : null;
    const readoutLine = chart.smoke || chart.bars ? el('p', { class: 'readout small muted', 'aria-live': 'off' }) : null;
    return {
      chart, box, readout: readoutLine,
      figure: el('figure', { class: 'card' }, el('figcaption', {}, chart.title), legend, box, readoutLine),
    };
  });
  const info = el('p', { class: 'muted small', id: 'last-record' }, 'Loading…');
  const summary = el('dl', { class: 'summary', id: 'summary' });
  const page = el('div', { class: 'tag-page' },
    el('p', { class: 'crumbs' }, el('a', { href: '#/' }, 'Overview'), ` / ${type} /`),
    el('h1', { class: 'tag-name' }, tag),
    windows,
    zoomBar,
    info,
    el('div', { class: 'tag-layout' },
      el('div', { class: 'plots' }, ...figures.map((f) => f.figure)),
      el('aside', { class: 'card summary-card' }, el('h2', {}, 'Window summary'), summary)));
  return { page, figures, info, summary };
}

function summaryRows(type, doc) {
  const w = doc.window;
  const s = doc.summary;
  const rows = [
    ['Records', count(w.records)],
    ['From', dateTime(parseTime(w.from))],
    ['To', dateTime(parseTime(w.to))],
  ];
  if (type === 'client') {
    rows.push(['Sent', count(s.sent)], ['Received', count(s.received)], ['Lost', count(s.lost)],
      ['Loss', percent(s.loss_ratio, 3)],
      ['RTT min', millis(s.rtt_ns.min)], ['RTT mean', millis(s.rtt_ns.avg)],
      ['RTT p50', millis(s.rtt_ns.p50)], ['RTT p95', millis(s.rtt_ns.p95)],
      ['RTT p99', millis(s.rtt_ns.p99)], ['RTT max', millis(s.rtt_ns.max)],
      ['Reordered', count(s.reordered)], ['Duplicated', count(s.duplicated)],
      ['Too low / too high', `${count(s.too_low)} / ${count(s.too_high)}`],
      ['Send / receive errors', `${count(s.send_error)} / ${count(s.recv_error)}`],
      ['ICMP unreachable (port / host / net)',
        `${count(s.icmp_port_unreachable)} / ${count(s.icmp_host_unreachable)} / ${count(s.icmp_network_unreachable)}`]);
  } else {
    rows.push(['Packets received', count(s.packets_received)], ['Packets sent', count(s.packets_sent)],
      ['Invalid key', count(s.invalid_key)], ['Decode errors', count(s.decode_error)],
      ['Receive errors', count(s.recv_error)], ['Send errors', count(s.send_error)]);
  }
  // Last seen: the tag's last insert, aged by the service's clock.
  rows.push(['Restarts', count(s.restarts)], ['Last seen', secondsAgo(doc.silent_seconds)]);
  return rows;
}

// How long a bucket is, in words: "6 s", "2 min", "1.5 h".
function span(seconds) {
  if (seconds < 120) return `${+seconds.toFixed(seconds < 10 ? 2 : 0)} s`;
  if (seconds < 7200) return `${+(seconds / 60).toFixed(1)} min`;
  return `${+(seconds / 3600).toFixed(1)} h`;
}

// How many buckets to ask for: one per PX_PER_BUCKET pixels of plot width at most, and about
// RECORDS_PER_BUCKET records each at the window's record rate.
export function bucketCount(plotWidth, windowSeconds, summaryWindow) {
  const byWidth = Math.max(30, Math.floor(plotWidth / PX_PER_BUCKET));
  if (!summaryWindow || !windowSeconds) return byWidth;
  const held = (parseTime(summaryWindow.to) - parseTime(summaryWindow.from)) / 1000;
  if (!(held > 0) || summaryWindow.records < 2) return byWidth;
  const rate = (summaryWindow.records - 1) / held;
  return Math.max(1, Math.min(byWidth, 5000, Math.floor((windowSeconds * rate) / RECORDS_PER_BUCKET)));
}

// Mounts the page of `route.tag` into `root`; returns the function that unmounts it.
export function mountTag(root, route, ctx) {
  const { type, tag } = route;
  const { key, zoom } = viewOf(location.hash);
  const win = WINDOWS[key];
  const controller = new AbortController();
  const { signal } = controller;
  const view = layout(type, tag, key, zoom);
  root.replaceChildren(view.page);
  const bounds = zoom
    ? { from: new Date(zoom.from).toISOString(), to: new Date(zoom.to).toISOString() }
    : { from: win.from };

  let columns = null;  // the bucketColumns drawn
  let range = null;  // the series' [from, to] in seconds
  let restarts = [];
  let stopWatch = null;
  let watchState = null;
  let shownStatus = null;
  let lastSummary = null;
  let dirty = false;  // records arrived since the last fetch
  let fetching = false;
  let fetchedAt = 0;
  let drawnAt = 0;

  // Silence, by the service's clock: `newest` is the newest record known here (its sequence and
  // timestamp in ms) and `quiet` how long the tag had then stored nothing (silent_seconds of a
  // summary, or 0 for a record the watch just delivered) and when that was (performance.now(),
  // a clock that does not step).
  const silentAfter = ctx.silentAfter ?? DEFAULT_SILENT_AFTER;
  let newest = null;
  let quiet = null;
  const quietSeconds = () => (quiet ? quiet.seconds + (performance.now() - quiet.at) / 1000 : 0);
  const silent = () => quiet !== null && quietSeconds() > silentAfter;
  // The present on the time axis, in seconds: the newest record's timestamp plus the time the tag
  // has stored nothing since. Counted this way, not by this browser's clock, the axis is in the
  // records' own time (the probe's clock), so the gap after them is as long as the service saw
  // it, whatever the browser's or the probe's clock is off by. A zoom shows just its range.
  const present = () => (!zoom && newest && quiet ? (newest.ms + quietSeconds() * 1000) / 1000 : null);
  const silentFrom = () => (!zoom && newest && silent() ? newest.ms / 1000 : null);
  const xRange = (u, min, max) => {
    const [lo, hi] = range ?? [min, max];
    const p = present();
    return [lo, p !== null && p > hi ? p : hi];
  };
  // A range dragged out on any plot becomes the page's zoom.
  const onSelect = dragZoom((from, to) => {
    location.hash = `#/${type}/${encodeURIComponent(tag)}?window=${key}` +
      `&from=${new Date(from).toISOString()}&to=${new Date(to).toISOString()}`;
  });
  const hooks = {
    columns: () => columns,
    marks: marks(() => restarts, silentFrom),
    xRange,
    onSelect,
    syncKey: `larkspur-tag-${Math.random()}`,
  };
  const plots = view.figures.map((f) => ({ ...f, u: makePlot(f, hooks) }));

  // "live", or "silent for …" while the tag stores nothing; only once the watch is live (its
  // other states say more).
  function showLiveness() {
    if (watchState !== 'live') return;
    const text = silent() ? silentFor(quietSeconds()) : 'live';
    if (text === shownStatus) return;
    shownStatus = text;
    ctx.status(text, text !== 'live');
  }

  function showInfo() {
    if (!newest) {
      view.info.textContent = 'No records in this window yet; waiting for them.';
      return;
    }
    view.info.dataset.seq = String(newest.seq);
    let text = `Last record #${newest.seq} at ${dateTime(newest.ms)}`;
    if (columns) {
      text += ` · ${count(columns.records)} records in ${count(columns.x.length)} buckets of ${span(columns.width)}`;
    }
    view.info.textContent = text;
  }

  function draw() {
    drawnAt = performance.now();
    for (const p of plots) {
      const data = columns
        ? [columns.x, ...p.chart.series.map(([k]) => columns.cols[k])]
        : [[], ...p.chart.series.map(() => [])];
      p.u.setData(data);
    }
    showInfo();
  }

  function failed(e) {
    if (signal.aborted) return;
    if (e instanceof AuthError) ctx.needAuth();
    else ctx.status(`cannot reach larkspur: ${e.message}`, true);
  }

  async function loadSummary() {
    const doc = await getJson('/api/v1/summary', { tag, type, ...bounds }, signal);
    // A summary older than a record the watch delivered since does not set the silence back.
    if (doc.window && doc.silent_seconds !== undefined &&
        (!newest || doc.window.last_sequence >= newest.seq)) {
      if (!zoom) newest = { seq: doc.window.last_sequence, ms: parseTime(doc.window.to) };
      quiet = { seconds: doc.silent_seconds, at: performance.now() };
      showLiveness();
    }
    if (!doc.window) {
      view.summary.replaceChildren(el('p', { class: 'muted' }, 'No records in this window.'));
    } else {
      view.summary.replaceChildren(...summaryRows(type, doc).flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
    }
    lastSummary = doc;
    return doc;
  }

  async function loadSeries(summary) {
    const width = plots[0].u.bbox.width / devicePixelRatio || plots[0].box.clientWidth;
    const seconds = zoom ? (zoom.to - zoom.from) / 1000 : win.seconds ?? null;
    const held = summary.window
      ? (parseTime(summary.window.to) - parseTime(summary.window.from)) / 1000 : 0;
    const points = bucketCount(width, seconds ?? held, summary.window);
    const doc = await getJson('/api/v1/series', { tag, type, ...bounds, points }, signal);
    if (!doc.buckets) {
      columns = null;
      range = null;
      restarts = [];
    } else {
      columns = bucketColumns(type, doc);
      range = [parseTime(doc.from) / 1000, parseTime(doc.to) / 1000];
      restarts = columns.restarts;
    }
    draw();
  }

  // Summary and series again, at most every SERIES_REFRESH_MS.
  async function refresh() {
    if (fetching) return;
    fetching = true;
    fetchedAt = performance.now();
    dirty = false;
    try {
      const summary = await loadSummary();
      if (zoom && !newest) {
        // A zoom's summary ends where the zoom does: the newest record is asked for.
        const latest = await getJson('/api/v1/latest', { tag, type }, signal);
        const r = latest.records?.[0];
        if (r) newest = { seq: r.sequence, ms: parseTime(r.timestamp) };
      }
      await loadSeries(summary);
    } finally {
      fetching = false;
    }
  }

  function onRecord(record) {
    if (newest && record.sequence <= newest.seq) return;
    newest = { seq: record.sequence, ms: parseTime(record.timestamp) };
    quiet = { seconds: 0, at: performance.now() };
    showLiveness();
    showInfo();
    if (!zoom) dirty = true;
  }

  function onState(state) {
    watchState = state;
    shownStatus = null;
    if (state === 'live') showLiveness();
    else if (state === 'reconnecting') ctx.status('connection lost: reconnecting…', true);
    else if (state === 'auth') ctx.needAuth();
    else if (state === 'retired') {
      ctx.status('the tag was retired; reloading');
      setTimeout(() => { if (!signal.aborted) ctx.reload(); }, 1000);
    }
  }

  const resize = () => {
    for (const p of plots) {
      p.u.setSize({ width: Math.max(200, p.box.clientWidth), height: p.chart.height ?? PLOT_HEIGHT });
    }
  };
  let resizeTimer = null;
  const onResize = () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(resize, 100);
  };
  window.addEventListener('resize', onResize);

  const tickTimer = setInterval(() => {
    showLiveness();
    const since = performance.now() - fetchedAt;
    if ((dirty && since >= SERIES_REFRESH_MS) || since >= SILENCE_SYNC_MS) {
      refresh().catch(failed);
    } else if (silent() && performance.now() - drawnAt >= SILENT_REDRAW_MS) {
      // While silent the plots are drawn again now and then, so that their axis keeps up with
      // the present.
      draw();
    }
  }, TICK_MS);

  (async () => {
    await refresh();
    if (signal.aborted) return;
    const fromSeq = lastSummary?.metadata ? lastSummary.metadata.max_sequence + 1 : undefined;
    stopWatch = watch({ type, tag, fromSeq, onRecord, onState });
  })().catch(failed);

  ctx.status(`${type} tag ${tag}`);
  return () => {
    controller.abort();
    stopWatch?.();
    clearInterval(tickTimer);
    clearTimeout(resizeTimer);
    window.removeEventListener('resize', onResize);
    for (const p of plots) p.u.destroy();
  };
}

