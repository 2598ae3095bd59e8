// Bucketed plots shared by the tag and compare pages: the bucket columns of a /api/v1/series
// answer, the loss colour scale, the latency "smoke" (RTT percentile bands per bucket under a
// median line coloured by the bucket's loss) and loss bars, drawn on a uPlot canvas whose own
// series only set the scales, the cursor and the legend values.
import { el } from './format.js';

// Loss per bucket, in steps: [upper bound (exclusive; null: none), label, colour variable].
// A bucket where nothing was sent has no loss figure and takes --loss-none.
export const LOSS_SCALE = [
  [0, '0 %', '--loss-0'],
  [0.005, '< 0.5 %', '--loss-1'],
  [0.02, '< 2 %', '--loss-2'],
  [0.1, '< 10 %', '--loss-3'],
  [null, '≥ 10 %', '--loss-4'],
];

// The colour variable of a loss ratio (0..1, or null).
export function lossVar(ratio) {
  if (ratio == null) return '--loss-none';
  if (ratio <= 0) return '--loss-0';
  for (const [bound, , name] of LOSS_SCALE.slice(1)) if (bound === null || ratio < bound) return name;
  return '--loss-4';
}

export function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

const ns = (v) => (v == null ? null : v / 1e6);

// The columns of a series answer: x at each bucket's middle (seconds), `width` the bucket width
// in seconds, null in every column for an empty bucket (drawn as a gap); for client tags RTT
// columns in ms and loss in %; rates per second of the bucket; `restarts` the starts of the
// buckets holding a restart; `records` how many records the buckets hold.
export function bucketColumns(type, doc) {
  const width = doc.bucket_ns / 1e9;
  const x = [];
  const c = {};
  const keys = type === 'client'
    ? ['min', 'p10', 'p25', 'p50', 'p75', 'p90', 'max', 'loss', 'loss_ratio', 'sent_ps', 'received_ps',
      'reordered', 'duplicated']
    : ['received_ps', 'sent_ps', 'invalid_key', 'decode_error', 'recv_error', 'send_error'];
  for (const k of keys) c[k] = [];
  const restarts = [];
  let records = 0;
  for (const b of doc.buckets ?? []) {
    const start = Date.parse(b.start.replace(/(\.\d{3})\d+/, '$1')) / 1000;
    x.push(start + width / 2);
    records += b.records;
    const empty = !b.records;
    if (!empty && b.restarts > 0) restarts.push(start);
    if (type === 'client') {
      const r = empty ? null : b.rtt_ns;
      for (const k of ['min', 'p10', 'p25', 'p50', 'p75', 'p90', 'max']) c[k].push(r ? ns(r[k]) : null);
      c.loss_ratio.push(empty ? null : b.loss_ratio ?? null);
      c.loss.push(empty || b.loss_ratio == null ? null : b.loss_ratio * 100);
      c.sent_ps.push(empty || b.sent == null ? null : b.sent / width);
      c.received_ps.push(empty || b.received == null ? null : b.received / width);
      c.reordered.push(empty ? null : b.reordered ?? null);
      c.duplicated.push(empty ? null : b.duplicated ?? null);
    } else {
      c.received_ps.push(empty || b.packets_received == null ? null : b.packets_received / width);
      c.sent_ps.push(empty || b.packets_sent == null ? null : b.packets_sent / width);
      for (const k of ['invalid_key', 'decode_error', 'recv_error', 'send_error']) c[k].push(empty ? null : b[k] ?? null);
    }
  }
  return { x, width, cols: c, restarts, records };
}

// The pixel columns [x0, x1) of bucket `i` (canvas pixels, at least one wide).
function bucketPx(u, i, width) {
  const t = u.data[0][i];
  const x0 = Math.round(u.valToPos(t - width / 2, 'x', true));
  let x1 = Math.round(u.valToPos(t + width / 2, 'x', true));
  if (x1 <= x0) x1 = x0 + 1;
  return [x0, x1];
}

function clipToPlot(u) {
  const { left, top, width, height } = u.bbox;
  u.ctx.beginPath();
  u.ctx.rect(left, top, width, height);
  u.ctx.clip();
}

// A step line through the buckets' values of `col` (gaps at nulls).
function stepLine(u, col, width, color, lineWidth) {
  const { ctx } = u;
  ctx.strokeStyle = color;
  ctx.lineWidth = lineWidth;
  ctx.beginPath();
  // Odd widths sit on pixel middles, so that a one-pixel line keeps its colour unblended.
  const off = (Math.round(lineWidth) % 2) / 2;
  let joined = false;
  for (let i = 0; i < col.length; i++) {
    if (col[i] == null) {
      joined = false;
      continue;
    }
    const [x0, x1] = bucketPx(u, i, width);
    const y = Math.round(u.valToPos(col[i], 'y', true)) + off;
    if (joined) ctx.lineTo(x0 + off, y);
    else ctx.moveTo(x0 + off, y);
    ctx.lineTo(x1 + off, y);
    joined = true;
  }
  ctx.stroke();
}

// A uPlot setSelect hook: a range of 4 px or more dragged out across a plot is cleared and
// handed to `zoomTo(fromMs, toMs)`.
export function dragZoom(zoomTo) {
  return (u) => {
    const { left, width } = u.select;
    if (width < 4) return;
    const from = u.posToVal(left, 'x') * 1000;
    const to = u.posToVal(left + width, 'x') * 1000;
    u.setSelect({ left: 0, width: 0, top: 0, height: 0 }, false);
    zoomTo(from, to);
  };
}

// The smoke of a client tag's RTT plot, from `get()` = the bucketColumns in view: p10–p90 and
// p25–p75 bands, min and max as faint step lines, the median as a step line coloured per bucket
// by its loss.
export function smokePlugin(get) {
  return {
    hooks: {
      draw: [(u) => {
        const d = get();
        if (!d || !d.x.length) return;
        const { ctx } = u;
        const px = devicePixelRatio;
        const c = d.cols;
        const y = (v) => Math.round(u.valToPos(v, 'y', true));
        ctx.save();
        clipToPlot(u);
        const bands = [['p10', 'p90', cssVar('--smoke-outer')], ['p25', 'p75', cssVar('--smoke-inner')]];
        for (const [lo, hi, color] of bands) {
          ctx.fillStyle = color;
          for (let i = 0; i < d.x.length; i++) {
            if (c[lo][i] == null || c[hi][i] == null) continue;
            const [x0, x1] = bucketPx(u, i, d.width);
            const yTop = y(c[hi][i]);
            const yBottom = y(c[lo][i]);
            ctx.fillRect(x0, yTop, x1 - x0, Math.max(1, yBottom - yTop));
          }
        }
        const edge = cssVar('--smoke-edge');
        stepLine(u, c.min, d.width, edge, Math.max(1, Math.round(px)));
        stepLine(u, c.max, d.width, edge, Math.max(1, Math.round(px)));
        const colors = {};
        ctx.lineWidth = 2 * px;
        ctx.lineCap = 'butt';
        let prevY = null;
        for (let i = 0; i < d.x.length; i++) {
          const v = c.p50[i];
          if (v == null) {
            prevY = null;
            continue;
          }
          const name = lossVar(c.loss_ratio[i]);
          colors[name] ??= cssVar(name);
          const [x0, x1] = bucketPx(u, i, d.width);
          const yy = y(v);
          ctx.strokeStyle = colors[name];
          ctx.beginPath();
          ctx.moveTo(x0, prevY ?? yy);
          ctx.lineTo(x0, yy);
          ctx.lineTo(x1, yy);
          ctx.stroke();
          prevY = yy;
        }
        ctx.restore();
      }],
    },
  };
}

// Loss bars: per bucket, from 0 to its loss %, in its loss colour.
export function lossBarsPlugin(get) {
  return {
    hooks: {
      draw: [(u) => {
        const d = get();
        if (!d || !d.x.length) return;
        const { ctx } = u;
        ctx.save();
        clipToPlot(u);
        const y0 = Math.round(u.valToPos(0, 'y', true));
        const colors = {};
        for (let i = 0; i < d.x.length; i++) {
          const v = d.cols.loss[i];
          if (v == null) continue;
          const name = lossVar(d.cols.loss_ratio[i]);
          colors[name] ??= cssVar(name);
          const [x0, x1] = bucketPx(u, i, d.width);
          const yv = Math.round(u.valToPos(v, 'y', true));
          ctx.fillStyle = colors[name];
          // A loss-free bucket shows a one-pixel base line, so that it reads as measured.
          ctx.fillRect(x0, Math.min(yv, y0 - 1), x1 - x0, Math.max(1, y0 - yv));
        }
        ctx.restore();
      }],
    },
  };
}

// The legend of the smoke plot: what the bands, the lines and the median's colours mean.
export function smokeLegend() {
  const swatch = (cls, colorVar) => el('span', { class: `swatch ${cls} sw${colorVar}` });
  return el('div', { class: 'smoke-legend', id: 'smoke-legend' },
    el('span', { class: 'legend-item' }, swatch('band', '--smoke-outer'), 'p10–p90'),
    el('span', { class: 'legend-item' }, swatch('band', '--smoke-inner'), 'p25–p75'),
    el('span', { class: 'legend-item' }, swatch('thin', '--smoke-edge'), 'min / max'),
    el('span', { class: 'legend-item' }, 'median, by loss:'),
    ...LOSS_SCALE.map(([, label, name]) => el('span', { class: 'legend-item', 'data-loss': name },
      swatch('line', name), label)),
    el('span', { class: 'legend-item' }, swatch('line', '--loss-none'), 'nothing sent'));
}

// The legend of the loss bars.
export function lossLegend() {
  return el('div', { class: 'smoke-legend' },
    ...LOSS_SCALE.map(([, label, name]) => el('span', { class: 'legend-item' },
      el('span', { class: `swatch band sw${name}` }), label)));
}
