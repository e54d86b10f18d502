// The ICE servers the browser uses for its side of the connection. None by default: on a LAN
// the host candidates of both ends suffice. Overrides, strongest first:
// - the page URL's `ice` parameter: a JSON array of RTCIceServer objects, e.g.
//   ?ice=[{"urls":"stun:stun.example.net:3478"}] (URL-encoded);
// - a configuration object with an `iceServers` array, such as one the page loads from its
//   server (`window.VANTREL_CONFIG`).
// Entries whose URLs are not stun:, stuns:, turn: or turns: URLs are left out.

const ICE_SCHEMES = /^(stun|stuns|turn|turns):/i;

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
  return [];
}
