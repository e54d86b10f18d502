// The ICE servers the browser uses for its side of the connection. Sources, strongest first:
// - the page URL's `ice` parameter: a JSON array of RTCIceServer objects, e.g.
//   ?ice=[{"urls":"stun:stun.example.net:3478"}] (URL-encoded);
// - a configuration object with an `iceServers` array, such as one the page loads from its
//   server (`window.VANTREL_CONFIG`);
// - the signaling server's `GET /ice-servers?session=<id>&client=<id>`, which answers
//   {"iceServers":[...],"ttl":SECONDS} to a member of the session: its TURN relay with
//   credentials that expire after `ttl` seconds (an empty list when it has none). Fetched once
//   the viewer has joined (it needs the client id the server gave it), again for each new
//   membership and once half the lifetime has passed.
// Without any of them the list is empty: on a LAN the host candidates of both ends suffice.
// Entries whose URLs are not stun:, stuns:, turn: or turns: URLs are left out.

const ICE_SCHEMES = /^(stun|stuns|turn|turns):/i;
const FETCH_TIMEOUT_MS = 5000;

function validServer(server) {
  if (server === null || typeof server !== 'object') return null;
  const urls = Array.isArray(server.urls) ? server.urls : [server.urls];
  if (urls.length === 0 || !urls.every((u) => typeof u === 'string' && ICE_SCHEMES.test(u))) return null;
  const result = { urls: Array.isArray(server.urls) ? [...urls] : urls[0] };
  if (typeof server.username === 'string') result.username = server.username;
  if (typeof server.credential === 'string') result.credential = server.credential;
  return result;
}

function validList(value) {
  if (!Array.isArray(value)) return null;
  return value.map(validServer).filter((s) => s !== null);
}

// The list the page itself names (URL parameter or configuration object), or null when it
// names none.
export function resolveIceServers({ search = '', config = null } = {}) {
  const param = new URLSearchParams(search).get('ice');
  if (param !== null) {
    try {
      const list = validList(JSON.parse(param));
      if (list !== null) return list;
    } catch {
      // An unreadable parameter falls through to the other sources.
    }
  }
  if (config && typeof config === 'object') {
    const list = validList(config.iceServers);
    if (list !== null) return list;
  }
  return null;
}

// Hands out the ICE server list before each answer: the page's own list when it names one,
// otherwise the server's for the current membership (none before joining), fetched again when
// its credentials are half way to expiry. A server that cannot be asked gives an empty list
// (asked again next time); an answer is never held up for longer than the fetch timeout.
export class IceServerSource {
  constructor({
    search = '', config = null, url = '/ice-servers', fetchImpl = globalThis.fetch?.bind(globalThis),
    now = () => Date.now(), timeoutMs = FETCH_TIMEOUT_MS,
  } = {}) {
    this.fixed = resolveIceServers({ search, config });
    this.url = url;
    this.fetchImpl = fetchImpl;
    this.now = now;
    this.timeoutMs = timeoutMs;
    this.cached = null; // {list, refreshAt}
    this.inFlight = null;
    this.member = null; // {sessionId, clientId}
  }

  // The session and client id the server gave this viewer when it joined (null after leaving).
  // A new membership needs credentials of its own.
  setMember(member) {
    const next = member ? { sessionId: member.sessionId, clientId: member.clientId } : null;
    if (JSON.stringify(next) === JSON.stringify(this.member)) return;
    this.member = next;
    this.cached = null;
    this.inFlight = null;
  }

  // Callers at the same time share one request.
  get() {
    if (this.fixed !== null) return Promise.resolve(this.fixed);
    if (this.member === null) return Promise.resolve([]);
    if (this.cached && this.now() < this.cached.refreshAt) return Promise.resolve(this.cached.list);
    if (this.inFlight === null) {
      const request = this.#refresh(this.member).finally(() => {
        if (this.inFlight === request) this.inFlight = null;
      });
      this.inFlight = request;
    }
    return this.inFlight;
  }

  async #refresh(member) {
    const fetched = await this.#fetch(member);
    if (member !== this.member) return fetched?.list ?? []; // a membership that has since ended
    if (fetched === null) return this.cached?.list ?? [];
    const ttlMs = fetched.ttl > 0 ? fetched.ttl * 1000 : Infinity;
    this.cached = { list: fetched.list, refreshAt: this.now() + ttlMs / 2 };
    return fetched.list;
  }

  async #fetch(member) {
    if (typeof this.fetchImpl !== 'function') return null;
    const query = new URLSearchParams({ session: member.sessionId, client: member.clientId });
    const url = `${this.url}?${query}`;
    const abort = typeof AbortController === 'function' ? new AbortController() : null;
    const timer = setTimeout(() => abort?.abort(), this.timeoutMs);
    try {
      const response = await this.fetchImpl(url, { cache: 'no-store', signal: abort?.signal });
      if (!response.ok) return null;
      const body = await response.json();
      const list = validList(body?.iceServers);
      if (list === null) return null;
      const ttl = Number.isFinite(body.ttl) ? body.ttl : 0;
      return { list, ttl };
    } catch (error) {
      console.warn(`Could not get ICE servers from ${this.url}: ${error.message}`);
      return null;
    } finally {
      clearTimeout(timer);
    }
  }
}
