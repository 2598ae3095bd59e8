// The fleet page: one row per tag and one column per time bucket over a window, each cell
// coloured by the bucket's loss, from one /api/v1/fleet request per refresh.
import { el } from './format.js';

export function mountFleet(view, route, ctx) {
  view.replaceChildren(el('section', { class: 'card', id: 'fleet' }, el('h1', {}, 'Fleet')));
  ctx.status('fleet');
  return () => {};
}
