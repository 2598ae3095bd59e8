// The dashboard's time axes: ticks picked by the plot's width in pixels and the width of their
// label texts, so that no two labels ever overlap, whatever the window and the screen. Labels
// read HH:MM:SS for ticks under a minute apart, HH:MM for ticks under a day apart (with the day,
// "Mon 12", at midnight), "Mon 12" for day ticks, and "12-07" (month-day) beyond two weeks.

export const AXIS_FONT = '12px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';
const GAP_PX = 14;  // the least blank between two labels

// Tick steps in seconds, smallest first.
const STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
  86400, 172800, 604800, 1209600, 2419200, 4838400, 9676800, 31449600];
const DAY = 86400;
const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const pad = (n) => String(n).padStart(2, '0');

let measureCtx = null;
// The width of `text` in CSS pixels in the axis font.
export function textWidth(text) {
  if (!measureCtx) {
    measureCtx = document.createElement('canvas').getContext('2d');
    measureCtx.font = AXIS_FONT;
  }
  return measureCtx.measureText(text).width;
}

// The label of tick `t` (seconds) when ticks are `step` apart over a window of `span` seconds.
export function tickLabel(t, step, span) {
  const d = new Date(t * 1000);
  const day = () => (span > 14 * DAY ? `${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
    : `${WEEKDAYS[d.getDay()]} ${d.getDate()}`);
  if (step >= DAY) return day();
  const midnight = d.getHours() === 0 && d.getMinutes() === 0 && d.getSeconds() === 0;
  if (step >= 3600 && midnight) return day();
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return step < 60 ? `${hm}:${pad(d.getSeconds())}` : hm;
}

// Ticks `step` seconds apart in min..max, on round values of the local clock (whole days from
// local midnight for steps of a day or more).
function ticksOf(min, max, step) {
  const out = [];
  if (step >= DAY) {
    const d = new Date(min * 1000);
    d.setHours(0, 0, 0, 0);
    const days = Math.round(step / DAY);
    if (days === 7) d.setDate(d.getDate() - ((d.getDay() + 6) % 7));  // weeks start on Monday
    while (d.getTime() / 1000 < min) d.setDate(d.getDate() + days);
    for (; d.getTime() / 1000 <= max && out.length < 1000; d.setDate(d.getDate() + days)) out.push(d.getTime() / 1000);
    return out;
  }
  const offset = -new Date(min * 1000).getTimezoneOffset() * 60;  // local time's offset, seconds
  let t = Math.ceil((min + offset) / step) * step - offset;
  for (; t <= max && out.length < 1000; t += step) out.push(t);
  return out;
}

// The ticks and labels for min..max (seconds) over a plot `width` CSS pixels wide, whose labels
// may reach `left` pixels before and `right` pixels after the plot area: the smallest step whose
// labels all keep GAP_PX apart. Labels that would stick out of the room are left out.
export function timeTicks(min, max, width, left = 0, right = 0, measure = textWidth) {
  const span = max - min;
  if (!(span > 0) || !(width > 0)) return { step: 0, ticks: [], labels: [] };
  const pos = (t) => ((t - min) / span) * width;
  for (const step of STEPS) {
    if ((step / span) * width < 20) continue;  // too dense to be worth measuring
    const all = ticksOf(min, max, step);
    const ticks = [];
    const labels = [];
    let prevRight = -Infinity;
    let fits = true;
    for (const t of all) {
      const text = tickLabel(t, step, span);
      const w = measure(text);
      const a = pos(t) - w / 2;
      const b = pos(t) + w / 2;
      if (a < -left || b > width + right) continue;  // would be cut off at an edge
      if (a < prevRight + GAP_PX) {
        fits = false;
        break;
      }
      prevRight = b;
      ticks.push(t);
      labels.push(text);
    }
    if (fits) return { step, ticks, labels };
  }
  return { step: 0, ticks: [], labels: [] };
}

// uPlot options for a bottom time axis using timeTicks; `style` is merged in.
export function timeAxis(style = {}) {
  let found = { ticks: [], labels: [], step: 0 };
  let dim = 0;
  return {
    ...style,
    font: AXIS_FONT,
    space: (u, axisIdx, min, max, plotDim) => {
      dim = plotDim;
      return 40;
    },
    splits: (u, axisIdx, min, max) => {
      const left = u.bbox.left / (u.pxRatio ?? uPlot.pxRatio ?? devicePixelRatio);
      const right = Math.max(0, u.width - left - dim);
      found = timeTicks(min, max, dim, left, right);
      return found.ticks;
    },
    values: (u, splits) => splits.map((t) => {
      const i = found.ticks.indexOf(t);
      return i >= 0 ? found.labels[i] : tickLabel(t, found.step, u.scales.x.max - u.scales.x.min);
    }),
  };
}

// The time labels uPlot drew on its x axis, as boxes in CSS pixels from the canvas's left edge:
// [{text, left, right}], measured on the plot's own canvas in the font it drew with.
export function drawnTimeLabels(u) {
  const axis = u.axes[0];
  const ratio = u.pxRatio ?? uPlot.pxRatio ?? devicePixelRatio;
  const splits = axis._splits ?? [];
  const values = axis._values ?? [];
  const { ctx } = u;
  ctx.save();
  ctx.font = Array.isArray(axis.font) ? axis.font[0] : axis.font;
  const out = [];
  splits.forEach((t, i) => {
    if (values[i] == null) return;
    const text = String(values[i]);
    const x = u.valToPos(t, 'x') + u.bbox.left / ratio;
    const w = ctx.measureText(text).width / ratio;
    out.push({ text, left: x - w / 2, right: x + w / 2 });
  });
  ctx.restore();
  return out;
}

// A uPlot plugin that keeps the drawn time labels in the container's data-time-labels (JSON), for
// whoever wants to check them.
export function exposeTimeLabels(container) {
  return {
    hooks: {
      draw: [(u) => { container.dataset.timeLabels = JSON.stringify(drawnTimeLabels(u)); }],
    },
  };
}
