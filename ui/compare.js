// The compare page: up to MAX_TAGS client tags' median RTT (p50 per bucket) and loss per bucket on
// one shared time axis, one line per tag in its own colour, a cursor shared by both plots, over
// the tag page's windows (5 min … everything held, or a range dragged out on a plot). The
// selection and the window are in the hash: #/compare?type=client&tags=a,b,c&window=24h (and
// &from=…&to=… for a zoom). Every tag is asked for the same buckets: relative windows count back
// from now, "everything held" spans from the oldest to the newest record of the tags chosen.
// Windows counted back from now are fetched again every REFRESH_MS.
import { AuthError, getJson } from './api.js';
import { axisNumber, dateTime, el, parseTime } from './format.js';
import { bucketColumns, cssVar, dragZoom } from './smoke.js';
import { WINDOWS, viewOf } from './tag.js';
import { exposeTimeLabels, timeAxis } from './timeaxis.js';

export const MAX_TAGS = 8;
const PLOT_HEIGHT = 220;
const PX_PER_BUCKET = 2;
const RECORDS_PER_BUCKET = 2;
const REFRESH_MS = 15000;

// The URL of a selection and window.
function hashOf(tags, key, zoom) {
  let h = `#/compare?type=client&tags=${tags.map(encodeURIComponent).join(',')}&window=${key}`;
  if (zoom) h += `&from=${new Date(zoom.from).toISOString()}&to=${new Date(zoom.to).toISOString()}`;
  return h;
}

function selectedOf(params) {
  const raw = params?.get('tags') ?? '';
  return [...new Set(raw.split(',').map((t) => t.trim()).filter(Boolean))].slice(0, MAX_TAGS);
}

export function mountCompare(view, route, ctx) {
  const { key, zoom } = viewOf(location.hash);
  const win = WINDOWS[key];
  const controller = new AbortController();
  const { signal } = controller;
  let selected = selectedOf(route.params);
  let generation = 0;

  const windows = el('nav', { class: 'windows', 'aria-label': 'Time window' });
  const picker = el('fieldset', { class: 'tag-picker', id: 'compare-tags' },
    el('legend', {}, `Client tags (up to ${MAX_TAGS})`), el('p', { class: 'muted small' }, 'Loading…'));
  const note = el('p', { class: 'muted small', id: 'compare-note' });
  const rttBox = el('div', { class: 'plot', id: 'compare-rtt' });
  const lossBox = el('div', { class: 'plot', id: 'compare-loss' });
  const zoomBar = zoom
    ? el('p', { class: 'zoom-bar', id: 'zoom-bar' }, `Zoomed to ${dateTime(zoom.from)} – ${dateTime(zoom.to)} `,
      el('a', { href: hashOf(selected, key, null), class: 'button-link', id: 'reset-zoom' },
        `Reset zoom (back to ${win.label})`))
    : el('p', { class: 'muted small zoom-hint' }, 'Drag across a plot to zoom in.');
  view.replaceChildren(el('section', { id: 'compare', class: 'compare-page' },
    el('h1', {}, 'Compare'),
    windows,
    zoomBar,
    el('div', { class: 'compare-layout' },
      el('div', { class: 'card picker-card' }, picker),
      el('div', { class: 'plots' },
        note,
        el('figure', { class: 'card' }, el('figcaption', {}, 'Median round-trip time (ms, p50 per bucket)'), rttBox),
        el('figure', { class: 'card' }, el('figcaption', {}, 'Loss per bucket (%)'), lossBox)))));

  function showWindows() {
    windows.replaceChildren(...Object.entries(WINDOWS).map(([k, w]) => {
      const active = k === key && !zoom;
      return el('a', { href: hashOf(selected, k, null), class: active ? 'active' : null,
        'aria-current': active ? 'page' : null, 'data-window': k }, w.label);
    }));
  }
  showWindows();

  const syncKey = `larkspur-compare-${Math.random()}`;
  const onSelect = dragZoom((from, to) => {
    location.hash = hashOf(selected, key, { from, to });
  });
  let plots = [];

  // The two plots, made again for each selection (their series are the tags).
  function makePlots(tags) {
    for (const p of plots) p.destroy();
    const axis = cssVar('--axis');
    const grid = cssVar('--grid');
    const axisStyle = { stroke: axis, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 } };
    const one = (box, unit) => new uPlot({
      width: Math.max(200, box.clientWidth),
      height: PLOT_HEIGHT,
      cursor: { sync: { key: syncKey }, drag: { x: true, y: false, setScale: false } },
      scales: { x: { time: true }, y: { range: (u, min, max) => [0, max > 0 ? max * 1.08 : 1] } },
      series: [
        { value: (u, v) => (v == null ? '–' : dateTime(v * 1000)) },
        ...tags.map((tag, i) => ({
          label: tag,
          stroke: cssVar(`--cmp-${i + 1}`),
          width: 2,
          points: { show: false },
          value: (u, v) => (v == null ? '–' : unit(v)),
        })),
      ],
      axes: [timeAxis(axisStyle), { ...axisStyle, size: 52, values: (u, vals) => vals.map(axisNumber) }],
      hooks: { setSelect: [onSelect] },
      plugins: [exposeTimeLabels(box)],
    }, [[], ...tags.map(() => [])], box);
    plots = [one(rttBox, (v) => `${v.toFixed(2)} ms`), one(lossBox, (v) => `${v.toFixed(2)} %`)];
  }

  function failed(e) {
    if (signal.aborted) return;
    if (e instanceof AuthError) ctx.needAuth();
    else ctx.status(`cannot reach larkspur: ${e.message}`, true);
  }

  // The selected tags' buckets, all over the same bounds, drawn.
  let plotted = null;  // the tags the plots were made for
  async function load() {
    const gen = ++generation;
    const tags = [...selected];
    if (plotted !== tags.join('\n')) {
      makePlots(tags);
      plotted = tags.join('\n');
      note.textContent = 'Loading…';
    }
    if (!tags.length) {
      note.textContent = 'Pick client tags to compare.';
      return;
    }
    const base = zoom
      ? { from: new Date(zoom.from).toISOString(), to: new Date(zoom.to).toISOString() }
      : { from: win.from, anchor: win.from ? 'now' : undefined };
    // First each tag's own bounds and record count, in one bucket, for common bounds and a
    // bucket count suiting the slowest reporting tag.
    const probes = await Promise.all(tags.map((tag) =>
      getJson('/api/v1/series', { tag, type: 'client', ...base, points: 1 }, signal)));
    if (gen !== generation) return;
    const held = probes.filter((d) => d.buckets);
    if (!held.length) {
      note.textContent = 'No records of these tags in this window.';
      return;
    }
    const from = Math.min(...held.map((d) => parseTime(d.from)));
    const to = Math.max(...held.map((d) => parseTime(d.to))) + 1;
    const seconds = (to - from) / 1000;
    const rate = Math.min(...held.map((d) => {
      const s = (parseTime(d.to) - parseTime(d.from)) / 1000;
      const n = d.buckets[0]?.records ?? 0;
      return s > 0 && n > 1 ? (n - 1) / s : Infinity;
    }));
    const width = plots[0].bbox.width / devicePixelRatio || rttBox.clientWidth;
    let points = Math.max(30, Math.floor(width / PX_PER_BUCKET));
    if (Number.isFinite(rate)) points = Math.max(1, Math.min(points, Math.floor((seconds * rate) / RECORDS_PER_BUCKET)));
    const bounds = { from: new Date(from).toISOString(), to: new Date(to).toISOString(), points };
    const docs = await Promise.all(tags.map((tag) =>
      getJson('/api/v1/series', { tag, type: 'client', ...bounds }, signal)));
    if (gen !== generation) return;
    const cols = docs.map((d) => (d.buckets ? bucketColumns('client', d) : null));
    const grid = cols.find(Boolean);
    const x = grid.x;
    const column = (c, k) => (c && c.x.length === x.length ? c.cols[k] : x.map(() => null));
    plots[0].setData([x, ...cols.map((c) => column(c, 'p50'))]);
    plots[1].setData([x, ...cols.map((c) => column(c, 'loss'))]);
    const missing = tags.filter((t, i) => !cols[i]);
    note.textContent = `${dateTime(from)} – ${dateTime(to)} in ${x.length} buckets` +
      (missing.length ? ` · no records of ${missing.join(', ')}` : '');
  }

  // Checking or unchecking a tag changes the hash in place (no new history entry) and draws again.
  function onToggle() {
    selected = [...picker.querySelectorAll('input:checked')].map((i) => i.value);
    const full = selected.length >= MAX_TAGS;
    for (const i of picker.querySelectorAll('input')) i.disabled = full && !i.checked;
    for (const label of picker.querySelectorAll('label')) {
      const index = selected.indexOf(label.querySelector('input').value);
      label.querySelector('.swatch').className = index >= 0 ? `swatch line sw--cmp-${index + 1}` : 'swatch line';
    }
    history.replaceState(null, '', hashOf(selected, key, zoom));
    showWindows();
    const reset = document.getElementById('reset-zoom');
    if (reset) reset.href = hashOf(selected, key, null);
    load().catch(failed);
  }

  function showPicker(tags) {
    const all = [...new Set([...tags, ...selected])].sort();
    const full = selected.length >= MAX_TAGS;
    picker.replaceChildren(picker.querySelector('legend'),
      ...(all.length ? all.map((tag, i) => {
        const checked = selected.includes(tag);
        const index = selected.indexOf(tag);
        return el('label', { class: 'tag-choice' },
          el('input', { type: 'checkbox', value: tag, checked, disabled: full && !checked, onchange: onToggle,
            id: `compare-tag-${i}` }),
          el('span', { class: checked ? `swatch line sw--cmp-${index + 1}` : 'swatch line' }),
          tag);
      }) : [el('p', { class: 'muted small' }, 'No client tags held.')]));
  }

  const resize = () => {
    for (const p of plots) p.setSize({ width: Math.max(200, p.root.parentElement.clientWidth), height: PLOT_HEIGHT });
  };
  let resizeTimer = null;
  const onResize = () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(resize, 100);
  };
  window.addEventListener('resize', onResize);

  // A window counted back from now moves on: drawn again every REFRESH_MS (a zoom stays put).
  const refreshTimer = zoom ? null : setInterval(() => {
    if (plotted !== null) load().catch(failed);
  }, REFRESH_MS);

  (async () => {
    const doc = await getJson('/api/v1/tags', { type: 'client' }, signal);
    if (signal.aborted) return;
    showPicker(doc.tags ?? []);
    await load();
  })().catch(failed);

  ctx.status('compare');
  return () => {
    controller.abort();
    generation++;
    clearInterval(refreshTimer);
    clearTimeout(resizeTimer);
    window.removeEventListener('resize', onResize);
    for (const p of plots) p.destroy();
  };
}
