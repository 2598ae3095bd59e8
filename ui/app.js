// The dashboard's entry point: picks the page from the location's hash (#/ the overview,
// #/<type>/<tag>?window=5m|1h|24h|7d|all[&from=&to=] a tag, #/fleet the fleet matrix,
// #/compare probes side by side), mounts it, and stands in the sign-in notice for any
// page whose API calls are answered 401.
//
// One option in the page's own query: /ui/?silent_after=<seconds> marks a tag silent once it has
// stored nothing for more than that many seconds (by the server's clock), on both pages, instead
// of after a minute.
import { mountCompare } from './compare.js';
import { mountFleet } from './fleet.js';
import { mountOverview } from './overview.js';
import { mountTag } from './tag.js';

const view = document.getElementById('view');
const statusLine = document.getElementById('status');
let unmount = null;

function route() {
  const [path, query = ''] = location.hash.replace(/^#/, '').split('?');
  const parts = path.split('/').filter(Boolean);
  const params = new URLSearchParams(query);
  if (parts.length === 1 && parts[0] === 'fleet') return { page: 'fleet', params };
  if (parts.length === 1 && parts[0] === 'compare') return { page: 'compare', params };
  if (parts.length === 2 && (parts[0] === 'client' || parts[0] === 'server')) {
    try {
      const tag = decodeURIComponent(parts[1]);
      return { page: 'tag', type: parts[0], tag, window: new URLSearchParams(query).get('window') };
    } catch {
      // a malformed escape: show the overview
    }
  }
  return { page: 'overview' };
}

// The silent_after option in whole seconds; null when it is absent or not a number of seconds
// (the pages then keep the service's default).
function silentAfter() {
  const v = new URLSearchParams(location.search).get('silent_after');
  return v !== null && /^\d{1,9}$/.test(v) ? Number(v) : null;
}

function status(text, problem = false) {
  statusLine.textContent = text;
  statusLine.classList.toggle('problem', problem);
}

function stop() {
  if (unmount) unmount();
  unmount = null;
}

// The notice shown while the API asks for credentials: the browser asks for them (HTTP Basic,
// realm "larkspur") when the page calls the API again.
function needAuth() {
  stop();
  status('authentication needed', true);
  document.title = 'larkspur: authentication needed';
  view.replaceChildren(authNotice());
}

function authNotice() {
  const section = document.createElement('section');
  section.className = 'card auth-needed';
  section.id = 'auth-needed';
  section.setAttribute('role', 'alert');
  const h = document.createElement('h1');
  h.textContent = 'Authentication needed';
  const p = document.createElement('p');
  p.textContent = 'This larkspur only shows its data to the reader user, mossgate. ' +
    'Sign in with the user name mossgate and its secret (auth.mossgate_secret) when your ' +
    'browser asks for them.';
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'sign-in';
  button.textContent = 'Sign in';
  button.addEventListener('click', show);
  section.append(h, p, button);
  return section;
}

function show() {
  stop();
  document.title = 'larkspur';
  const r = route();
  const ctx = { status, needAuth, reload: show, silentAfter: silentAfter() };
  if (r.page === 'tag') {
    document.title = `larkspur: ${r.tag}`;
    unmount = mountTag(view, r, ctx);
  } else if (r.page === 'fleet') {
    document.title = 'larkspur: fleet';
    unmount = mountFleet(view, r, ctx);
  } else if (r.page === 'compare') {
    document.title = 'larkspur: compare';
    unmount = mountCompare(view, r, ctx);
  } else {
    unmount = mountOverview(view, ctx);
  }
}

window.addEventListener('hashchange', show);
// Plot colours follow the colour scheme: draw again when it changes.
matchMedia('(prefers-color-scheme: dark)').addEventListener('change', show);
show();
