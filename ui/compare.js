// The compare page: up to 8 tags' median RTT and loss on one time axis.
import { el } from './format.js';

export function mountCompare(view, route, ctx) {
  view.replaceChildren(el('section', { class: 'card', id: 'compare' }, el('h1', {}, 'Compare')));
  ctx.status('compare');
  return () => {};
}
