// The tag page: plots of one tag's records over a chosen window (5 min, 1 h, everything held),
// the window's summary beside them and restarts marked on the time axis. History comes from
// /api/v1/range (sampled through /api/v1/sequence when the window holds many records), then each
// new record from /api/v1/watch as it is stored. The window counts back from the tag's newest
// record, so a tag that fell silent still shows its last records; the time axis runs on to the
// present, the silent stretch shaded, and the status says "silent for …" instead of "live"
// while the tag stores nothing for over a minute (or the page's silent_after option).
import { AuthError, getJson, watch } from './api.js';
import { axisNumber, count, dateTime, el, millis, parseTime, percent, secondsAgo, silentFor } from './format.js';

export const WINDOWS = {
  '5m': { label: '5 min', from: '-5m', seconds: 300 },
  '1h': { label: '1 h', from: '-1h', seconds: 3600 },
  all: { label: 'Everything held', from: undefined, seconds: null },
};

// A window of at most FULL_LIMIT records is fetched whole; a larger one as SAMPLES single
// records spread evenly over its sequences, fetched CONCURRENCY at a time (rates between samples
// are then averages over the gap between them). Live records are added as they come, up to
// LIVE_CAP points.
const FULL_LIMIT = 5000;
const SAMPLES = 600;
const CONCURRENCY = 6;
const LIVE_CAP = 20000;
const SUMMARY_REFRESH_MS = 3000;  // after new records
const SILENCE_SYNC_MS = 15000;  // without them: silent_seconds taken again from the service
const TICK_MS = 1000;  // the status's "silent for …" and, while silent, the plots' reach
const SILENT_REDRAW_MS = 5000;
const DEFAULT_SILENT_AFTER = 60;  // the service's own threshold for its "silent" mark
const PLOT_HEIGHT = 190;

// What each plot shows: its series as [column, label, colour variable], and how values read.
const PLOTS = {
  client: [
    { id: 'rtt', title: 'Round-trip time (ms)', unit: (v) => `${v.toFixed(3)} ms`,
      series: [['rtt_min', 'min', '--plot-2'], ['rtt_avg', 'avg', '--plot-1'], ['rtt_max', 'max', '--plot-3']] },
    { id: 'loss', title: 'Loss per interval (%)', unit: (v) => `${v.toFixed(2)} %`,
      series: [['loss', 'loss', '--plot-3']] },
    { id: 'rate', title: 'Packets per second', unit: (v) => v.toFixed(1),
      series: [['sent_ps', 'sent', '--plot-1'], ['received_ps', 'received', '--plot-2']] },
    { id: 'order', title: 'Reordered and duplicated (per interval)', unit: (v) => String(v),
      series: [['reordered', 'reordered', '--plot-4'], ['duplicated', 'duplicated', '--plot-3']] },
  ],
  server: [
    { id: 'rate', title: 'Packets per second', unit: (v) => v.toFixed(1),
      series: [['received_ps', 'received', '--plot-1'], ['sent_ps', 'sent', '--plot-2']] },
    { id: 'errors', title: 'Errors (per interval)', unit: (v) => String(v),
      series: [['invalid_key', 'invalid key', '--plot-3'], ['decode_error', 'decode', '--plot-4'],
        ['recv_error', 'receive', '--plot-2'], ['send_error', 'send', '--plot-1']] },
  ],
};

// The plotted columns of a record list (in sequence order): per-interval values from each
// consecutive pair whose uptime_ms rose (the totals' rule), nothing where it did not (a restart:
// its time goes to `restarts`).
export function derive(type, records) {
  const x = [];
  const restarts = [];
  const cols = {};
  for (const plot of PLOTS[type]) for (const [key] of plot.series) cols[key] = [];
  let prev = null;
  for (const r of records) {
    let t = parseTime(r.timestamp) / 1000;
    if (x.length && t < x[x.length - 1]) t = x[x.length - 1];  // a clock step back
    x.push(t);
    let growth = () => null;
    let seconds = null;
    if (prev) {
      if (r.uptime_ms > prev.uptime_ms) {
        const p = prev;
        seconds = (r.uptime_ms - p.uptime_ms) / 1000;
        growth = (f) => (r[f] >= p[f] ? r[f] - p[f] : null);
      } else {
        restarts.push(t);
      }
    }
    const perSecond = (f) => {
      const g = growth(f);
      return g === null ? null : g / seconds;
    };
    if (type === 'client') {
      const measured = r.rtt_avg_ns > 0;
      cols.rtt_min.push(measured ? r.rtt_min_ns / 1e6 : null);
      cols.rtt_avg.push(measured ? r.rtt_avg_ns / 1e6 : null);
      cols.rtt_max.push(measured ? r.rtt_max_ns / 1e6 : null);
      const sent = growth('sent');
      const lost = growth('lost');
      cols.loss.push(sent && lost !== null ? (lost / sent) * 100 : null);
      cols.sent_ps.push(perSecond('sent'));
      cols.received_ps.push(perSecond('received'));
      cols.reordered.push(growth('reordered'));
      cols.duplicated.push(growth('duplicated'));
    } else {
      cols.received_ps.push(perSecond('packets_received'));
      cols.sent_ps.push(perSecond('packets_sent'));
      for (const f of ['invalid_key', 'decode_error', 'recv_error', 'send_error']) cols[f].push(growth(f));
    }
    prev = r;
  }
  return { x, cols, restarts };
}

function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// Dashed vertical lines at the restarts, labelled, over the plot area; and, from `silentFrom()`
// (the newest record's time while the tag is silent, else null) to the right edge, a shaded band.
function marks(times, silentFrom) {
  const color = cssVar('--restart');
  const band = cssVar('--warn-bg');
  const bandText = cssVar('--warn-fg');
  return {
    hooks: {
      draw: [(u) => {
        const { ctx } = u;
        const { left, top, width, height } = u.bbox;
        const px = devicePixelRatio;
        ctx.save();
        const from = silentFrom();
        const fromPos = from === null ? null : Math.round(u.valToPos(from, 'x', true));
        if (fromPos !== null && fromPos < left + width) {
          const x0 = Math.max(left, fromPos);
          ctx.globalAlpha = 0.6;
          ctx.fillStyle = band;
          ctx.fillRect(x0, top, left + width - x0, height);
          ctx.globalAlpha = 1;
          ctx.fillStyle = bandText;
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

// Time axis labels on a 24-hour clock: seconds when ticks are under a minute apart, the date when
// the plot spans more than a day.
function timeLabels(u, splits, axisIdx, space, incr) {
  const span = u.scales.x.max - u.scales.x.min;
  return splits.map((v) => {
    const d = new Date(v * 1000);
    const hm = d.toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit', hour12: false });
    if (span > 86400) return `${d.toLocaleDateString('en-CA').slice(5)} ${hm}`;
    return incr < 60 ? d.toLocaleTimeString('en-GB', { hour12: false }) : hm;
  });
}

// The x range: the records' span, run on to `present` (seconds) when that lies beyond them.
function toPresent(min, max, present) {
  if (min == null || max == null) return [min, max];
  const hi = present !== null && present > max ? present : max;
  return [min, hi];
}

function makePlot(container, chart, restarts, present, silentFrom) {
  const axis = cssVar('--axis');
  const grid = cssVar('--grid');
  const axisStyle = { stroke: axis, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 } };
  const opts = {
    width: Math.max(200, container.clientWidth),
    height: PLOT_HEIGHT,
    scales: { x: { time: true, range: (u, min, max) => toPresent(min, max, present()) } },
    series: [
      { value: (u, v) => (v == null ? '–' : dateTime(v * 1000)) },
      ...chart.series.map(([, label, colorVar]) => ({
        label,
        stroke: cssVar(colorVar),
        width: 1.5,
        value: (u, v) => (v == null ? '–' : chart.unit(v)),
      })),
    ],
    axes: [{ ...axisStyle, values: timeLabels }, { ...axisStyle, size: 52, values: (u, vals) => vals.map(axisNumber) }],
    plugins: [marks(restarts, silentFrom)],
  };
  const empty = [[], ...chart.series.map(() => [])];
  return new uPlot(opts, empty, container);
}

// Window links, the plots and the summary aside.
function layout(type, tag, windowKey) {
  const windows = el('nav', { class: 'windows', 'aria-label': 'Time window' },
    ...Object.entries(WINDOWS).map(([key, w]) => el('a', {
      href: `#/${type}/${encodeURIComponent(tag)}?window=${key}`,
      class: key === windowKey ? 'active' : null,
      'aria-current': key === windowKey ? 'page' : null,
    }, w.label)));
  const figures = PLOTS[type].map((chart) => {
    const box = el('div', { class: 'plot', id: `plot-${chart.id}` });
    return { chart, box, figure: el('figure', { class: 'card' }, el('figcaption', {}, chart.title), box) };
  });
  const info = el('p', { class: 'muted small', id: 'last-record' }, 'Loading…');
  const summary = el('dl', { class: 'summary', id: 'summary' });
  const page = el('div', { class: 'tag-page' },
    el('p', { class: 'crumbs' }, el('a', { href: '#/' }, 'Overview'), ` / ${type} /`),
    el('h1', { class: 'tag-name' }, tag),
    windows,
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

// Single records spread evenly over sequences first..last (both included).
async function sampleRecords(type, tag, first, last, signal) {
  const seqs = [];
  for (let i = 0; i < SAMPLES; i++) seqs.push(Math.round(first + ((last - first) * i) / (SAMPLES - 1)));
  const unique = [...new Set(seqs)];
  const out = new Array(unique.length);
  let next = 0;
  async function worker() {
    while (next < unique.length) {
      const i = next++;
      const doc = await getJson('/api/v1/sequence', { tag, type, seq: unique[i], limit: 1 }, signal);
      out[i] = doc.records?.[0];
    }
  }
  await Promise.all(Array.from({ length: CONCURRENCY }, worker));
  return out.filter((r) => r && r.sequence >= first && r.sequence <= last);
}

// Mounts the page of `route.tag` into `root`; returns the function that unmounts it.
export function mountTag(root, route, ctx) {
  const { type, tag } = route;
  const windowKey = WINDOWS[route.window] ? route.window : '5m';
  const win = WINDOWS[windowKey];
  const controller = new AbortController();
  const { signal } = controller;
  const view = layout(type, tag, windowKey);
  root.replaceChildren(view.page);

  let records = [];
  let sampled = null;  // {held}: the history was sampled from `held` records
  let restarts = [];
  let stopWatch = null;
  let drawPending = false;
  let drawnAt = 0;
  let summaryDirty = false;
  let summaryAt = 0;
  let watchState = null;
  let shownStatus = null;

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
  // it, whatever the browser's or the probe's clock is off by.
  const present = () => (newest && quiet ? (newest.ms + quietSeconds() * 1000) / 1000 : null);
  const silentFrom = () => (newest && silent() ? newest.ms / 1000 : null);
  const plots = view.figures.map((f) => ({
    ...f, u: makePlot(f.box, f.chart, () => restarts, present, silentFrom),
  }));

  // "live", or "silent for …" while the tag stores nothing; only once the watch is live (its
  // other states say more).
  function showLiveness() {
    if (watchState !== 'live') return;
    const text = silent() ? silentFor(quietSeconds()) : 'live';
    if (text === shownStatus) return;
    shownStatus = text;
    ctx.status(text, text !== 'live');
  }

  function draw() {
    drawPending = false;
    drawnAt = performance.now();
    const d = derive(type, records);
    restarts = d.restarts;
    for (const p of plots) p.u.setData([d.x, ...p.chart.series.map(([key]) => d.cols[key])]);
    const last = records[records.length - 1];
    if (last) {
      view.info.dataset.seq = String(last.sequence);
      view.info.textContent = `Last record #${last.sequence} at ${dateTime(parseTime(last.timestamp))}` +
        ` · ${count(records.length)} points` +
        (sampled ? ` (history sampled from ${count(sampled.held)} records)` : '');
    } else {
      view.info.textContent = 'No records in this window yet; waiting for them.';
    }
  }
  function scheduleDraw() {
    if (!drawPending) {
      drawPending = true;
      requestAnimationFrame(draw);
    }
  }

  async function loadSummary() {
    summaryAt = performance.now();
    const doc = await getJson('/api/v1/summary', { tag, type, from: win.from }, signal);
    // A summary older than a record the watch delivered since does not set the silence back.
    if (doc.window && doc.silent_seconds !== undefined &&
        (!newest || doc.window.last_sequence >= newest.seq)) {
      newest = { seq: doc.window.last_sequence, ms: parseTime(doc.window.to) };
      quiet = { seconds: doc.silent_seconds, at: performance.now() };
      showLiveness();
    }
    if (!doc.window) {
      view.summary.replaceChildren(el('p', { class: 'muted' }, 'No records in this window.'));
    } else {
      view.summary.replaceChildren(...summaryRows(type, doc).flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
    }
    return doc;
  }

  function failed(e) {
    if (signal.aborted) return;
    if (e instanceof AuthError) ctx.needAuth();
    else ctx.status(`cannot reach larkspur: ${e.message}`, true);
  }

  function onRecord(record) {
    const last = records[records.length - 1];
    if (last && record.sequence <= last.sequence) return;
    records.push(record);
    if (win.seconds !== null) {
      const cutoff = parseTime(record.timestamp) - win.seconds * 1000;
      let drop = 0;
      while (drop < records.length - 1 && parseTime(records[drop].timestamp) < cutoff) drop++;
      if (drop) records.splice(0, drop);
    }
    if (records.length > LIVE_CAP) records.splice(0, records.length - LIVE_CAP);
    newest = { seq: record.sequence, ms: parseTime(record.timestamp) };
    quiet = { seconds: 0, at: performance.now() };
    showLiveness();
    summaryDirty = true;
    scheduleDraw();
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
    for (const p of plots) p.u.setSize({ width: Math.max(200, p.box.clientWidth), height: PLOT_HEIGHT });
  };
  let resizeTimer = null;
  const onResize = () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(resize, 100);
  };
  window.addEventListener('resize', onResize);

  const summaryTimer = setInterval(() => {
    if (!summaryDirty && performance.now() - summaryAt < SILENCE_SYNC_MS) return;
    summaryDirty = false;
    loadSummary().catch(failed);
  }, SUMMARY_REFRESH_MS);
  // While silent the plots are drawn again now and then, so that their axis keeps up with the
  // present.
  const tickTimer = setInterval(() => {
    showLiveness();
    if (silent() && performance.now() - drawnAt >= SILENT_REDRAW_MS) scheduleDraw();
  }, TICK_MS);

  (async () => {
    const doc = await loadSummary();
    let fromSeq;
    if (doc.window) {
      const w = doc.window;
      if (w.records <= FULL_LIMIT) {
        const range = await getJson('/api/v1/range', { tag, type, from: win.from, limit: FULL_LIMIT }, signal);
        records = range.records ?? [];
        fromSeq = (range.metadata?.max_sequence ?? w.last_sequence) + 1;
      } else {
        records = await sampleRecords(type, tag, w.first_sequence, w.last_sequence, signal);
        sampled = { held: w.records };
        fromSeq = doc.metadata.max_sequence + 1;
      }
    }
    if (signal.aborted) return;
    draw();
    stopWatch = watch({ type, tag, fromSeq, onRecord, onState });
  })().catch(failed);

  ctx.status(`${type} tag ${tag}`);
  return () => {
    controller.abort();
    stopWatch?.();
    clearInterval(summaryTimer);
    clearInterval(tickTimer);
    clearTimeout(resizeTimer);
    window.removeEventListener('resize', onResize);
    for (const p of plots) p.u.destroy();
  };
}
