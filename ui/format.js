// Text for figures: ages, percentages, durations and counts, as the dashboard shows them.

// Milliseconds since the epoch of an RFC 3339 timestamp (nine fractional digits are cut to
// three, which every browser parses).
export function parseTime(text) {
  return Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
}

// "3 s ago", "5 min ago", "2 h ago", "4 d ago"; a time ahead of this clock counts as now.
export function ago(ms, now = Date.now()) {
  return secondsAgo((now - ms) / 1000);
}

// The same text for an age in seconds (the server's silent_seconds, say).
export function secondsAgo(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 120) return `${s} s ago`;
  if (s < 7200) return `${Math.round(s / 60)} min ago`;
  if (s < 172800) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86400)} d ago`;
}

// How long a tag has been silent, in whole units of the largest that fits: "silent for 45 s",
// "silent for 12 min", "silent for 3 h", "silent for 2 d".
export function silentFor(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `silent for ${s} s`;
  if (s < 3600) return `silent for ${Math.floor(s / 60)} min`;
  if (s < 86400) return `silent for ${Math.floor(s / 3600)} h`;
  return `silent for ${Math.floor(s / 86400)} d`;
}

export function count(n) {
  return n == null ? '–' : Number(n).toLocaleString('en-US');
}

// A ratio (0..1) as a percentage; "–" when there is none.
export function percent(ratio, digits = 2) {
  return ratio == null ? '–' : `${(ratio * 100).toFixed(digits)} %`;
}

// Nanoseconds as milliseconds.
export function millis(ns) {
  if (ns == null) return '–';
  const ms = ns / 1e6;
  return `${ms < 10 ? ms.toFixed(3) : ms.toFixed(1)} ms`;
}

export function clock(ms) {
  return new Date(ms).toLocaleTimeString('en-GB', { hour12: false });
}

export function dateTime(ms) {
  const d = new Date(ms);
  return `${d.toLocaleDateString('en-CA')} ${clock(ms)}`;
}

// A plot axis value: compact, without a long tail of digits.
export function axisNumber(v) {
  if (v == null) return '';
  const a = Math.abs(v);
  if (a >= 1e6) return `${+(v / 1e6).toFixed(1)}M`;
  if (a >= 1e4) return `${+(v / 1e3).toFixed(1)}k`;
  return `${+v.toFixed(a < 10 ? 2 : 0)}`;
}

// Makes an element: el('td', {class: 'num'}, 'text', child, ...). Texts are set as text, never as
// markup, so tags (any Unicode) show as written.
export function el(name, attrs = {}, ...children) {
  const e = document.createElement(name);
  for (const [k, v] of Object.entries(attrs)) {
    if (v == null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) {
    if (c == null || c === false) continue;
    e.append(c instanceof Node ? c : String(c));
  }
  return e;
}
