// The dashboard's calls to the HTTP API (same origin): JSON documents, and the watch event stream
// read with fetch so that its status (401) is seen and Last-Event-ID is sent on reconnecting.
// The browser supplies cached Basic credentials for the origin to both (also when the page was
// opened with them in its URL: see apiUrl).

// Thrown (or reported) when the API answers 401: the user has to sign in as mossgate.
export class AuthError extends Error {
  constructor() {
    super('authentication needed');
    this.name = 'AuthError';
  }
}

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

// The absolute URL of an API path with its query parameters (those undefined or null left out).
// It is built on location.origin, never resolved against the page's own URL: a page opened as
// http://user:secret@host/ui/ keeps that userinfo in its base URL, and fetch refuses a URL that
// carries credentials. The origin has none; the browser still sends the Basic credentials it
// cached for it.
export function apiUrl(path, params = {}) {
  const url = new URL(path, location.origin);
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null) url.searchParams.set(k, String(v));
  }
  return url.href;
}

// The JSON document of GET `path`; throws AuthError on 401, ApiError on another failure.
export async function getJson(path, params, signal) {
  const res = await fetch(apiUrl(path, params), {
    headers: { Accept: 'application/json' },
    cache: 'no-store',
    signal,
  });
  if (res.status === 401) throw new AuthError();
  if (!res.ok) {
    let message = `${path}: HTTP ${res.status}`;
    try {
      message += `: ${(await res.json()).error}`;
    } catch {
      // no JSON error document
    }
    throw new ApiError(res.status, message);
  }
  return res.json();
}

function pause(ms, signal) {
  return new Promise((resolve) => {
    const t = setTimeout(resolve, ms);
    signal.addEventListener('abort', () => { clearTimeout(t); resolve(); }, { once: true });
  });
}

// Reads one event stream to its end, calling onEvent({event, id, data}) for each event.
async function readEvents(body, onEvent) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = '';
  let event = { event: 'message', id: null, data: [] };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += value;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl).replace(/\r$/, '');
      buffer = buffer.slice(nl + 1);
      if (line === '') {
        if (event.data.length) {
          const stop = onEvent({ event: event.event, id: event.id, data: event.data.join('\n') });
          if (stop) {
            await reader.cancel();
            return;
          }
        }
        event = { event: 'message', id: null, data: [] };
        continue;
      }
      if (line.startsWith(':')) continue;  // keep-alive comment
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'data') event.data.push(value);
      else if (field === 'event') event.event = value;
      else if (field === 'id') event.id = value;
    }
  }
}

// Follows a tag's records: onRecord(record) for each, in sequence order, from `fromSeq` (or from
// now, without it). After a dropped or ended stream it reconnects with Last-Event-ID set to the
// last sequence delivered, so no record is missed or repeated. onState(state) reports 'live',
// 'reconnecting', 'auth' (401: stopped) and 'retired' (the tag was retired: stopped; a new life
// starts its sequences again at 0). Returns a function that stops watching.
export function watch({ type, tag, fromSeq, onRecord, onState }) {
  const controller = new AbortController();
  const { signal } = controller;
  let lastId = null;
  (async () => {
    let delay = 500;
    while (!signal.aborted) {
      let ended = 'dropped';
      try {
        const headers = { Accept: 'text/event-stream' };
        const params = { tag, type };
        if (lastId !== null) headers['Last-Event-ID'] = String(lastId);
        else if (fromSeq !== undefined) params.from_seq = fromSeq;
        const res = await fetch(apiUrl('/api/v1/watch', params), { headers, cache: 'no-store', signal });
        if (res.status === 401) {
          onState('auth');
          return;
        }
        if (res.ok) {
          onState('live');
          delay = 500;
          await readEvents(res.body, (e) => {
            if (e.event === 'record') {
              const record = JSON.parse(e.data);
              lastId = record.sequence;
              onRecord(record);
            } else if (e.event === 'retired') {
              ended = 'retired';
              return true;
            }
            return false;  // 'lagged' ends the stream; the reconnect resumes after lastId
          });
        } else {
          await res.body?.cancel();
        }
      } catch {
        // a dropped connection or a stop; the loop decides
      }
      if (signal.aborted) return;
      if (ended === 'retired') {
        onState('retired');
        return;
      }
      onState('reconnecting');
      await pause(delay, signal);
      delay = Math.min(delay * 2, 8000);
    }
  })();
  return () => controller.abort();
}
