// What the viewer speaks: the binary messages of the "frames" data channel, the JSON messages of
// the signaling WebSocket, and the relay payloads exchanged with the host through the server.

export const FRAME_CHUNK_TYPE = 1;
export const AUDIO_BLOCK_TYPE = 2;
export const FRAME_HEADER_SIZE = 37;
export const AUDIO_HEADER_SIZE = 17;
export const CHUNK_PAYLOAD_SIZE = 8192;
export const AUDIO_SAMPLE_RATE = 48000;
export const PROTOCOL_VERSION = 1;
// The version of media mode (media_request / media_mode) this viewer speaks.
export const MEDIA_VERSION = 1;
export const STREAM_MODES = ['media', 'jpeg'];

const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

function bytesOf(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError('binary message must be an ArrayBuffer or a typed array');
}

// Window ids are unsigned 64-bit. They are kept as decimal strings so that ids above 2^53 stay
// exact; `windowKey` turns a JSON number into the same form.
export function windowKey(id) {
  return typeof id === 'bigint' ? id.toString() : String(id);
}

// One frame chunk, or null when the message is not a well-formed chunk: wrong type, short
// header, a chunk count that does not match the total length, an index out of range, or a
// payload whose length is not the one its index implies.
export function parseFrameChunk(data) {
  const bytes = bytesOf(data);
  if (bytes.byteLength < FRAME_HEADER_SIZE || bytes[0] !== FRAME_CHUNK_TYPE) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const chunk = {
    sequence: view.getUint32(1),
    chunkCount: view.getUint16(5),
    chunkIndex: view.getUint16(7),
    width: view.getUint32(9),
    height: view.getUint32(13),
    totalLength: view.getUint32(17),
    windowId: view.getBigUint64(21).toString(),
    timestampMs: Number(view.getBigUint64(29)),
    payload: bytes.subarray(FRAME_HEADER_SIZE),
  };
  const expectedCount = Math.ceil(chunk.totalLength / CHUNK_PAYLOAD_SIZE);
  if (chunk.chunkCount === 0 || chunk.chunkCount !== expectedCount) return null;
  if (chunk.chunkIndex >= chunk.chunkCount) return null;
  const begin = chunk.chunkIndex * CHUNK_PAYLOAD_SIZE;
  const end = Math.min(chunk.totalLength, begin + CHUNK_PAYLOAD_SIZE);
  if (chunk.payload.byteLength !== end - begin) return null;
  return chunk;
}

// One audio block with its samples split per channel, or null when the message is malformed.
// The samples start at byte 17, which is not 4-byte aligned, so they are read through a DataView.
export function parseAudioBlock(data) {
  const bytes = bytesOf(data);
  if (bytes.byteLength < AUDIO_HEADER_SIZE || bytes[0] !== AUDIO_BLOCK_TYPE) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const position = view.getBigUint64(1);
  const frameCount = view.getUint32(9);
  const byteLength = view.getUint32(13);
  if (byteLength !== bytes.byteLength - AUDIO_HEADER_SIZE || frameCount === 0) return null;
  const channelCount = byteLength / (frameCount * 4);
  if (channelCount !== 1 && channelCount !== 2) return null;
  const channels = [];
  for (let c = 0; c < channelCount; c += 1) channels.push(new Float32Array(frameCount));
  let offset = AUDIO_HEADER_SIZE;
  for (let i = 0; i < frameCount; i += 1) {
    for (let c = 0; c < channelCount; c += 1) {
      channels[c][i] = view.getFloat32(offset, true);
      offset += 4;
    }
  }
  return {
    position: position > MAX_SAFE ? Number.MAX_SAFE_INTEGER : Number(position),
    frameCount,
    byteLength,
    channels,
  };
}

// Which kind a data-channel message is: 'chunk', 'audio' or null.
export function binaryKind(data) {
  const bytes = bytesOf(data);
  if (bytes.byteLength === 0) return null;
  if (bytes[0] === FRAME_CHUNK_TYPE) return 'chunk';
  if (bytes[0] === AUDIO_BLOCK_TYPE) return 'audio';
  return null;
}

// --- signaling messages the viewer sends (keys in the order the server's decoder documents) ---

export function encodeJoinSession(sessionId, password) {
  const text = password === undefined || password === null || password === '' ? null : password;
  return JSON.stringify({ type: 'join_session', session_id: sessionId, password: text });
}

export function encodeLeaveSession() {
  return JSON.stringify({ type: 'leave_session' });
}

export function encodePing() {
  return JSON.stringify({ type: 'ping' });
}

export function encodeRelay(to, payload) {
  return JSON.stringify({ type: 'relay', to, payload });
}

// --- signaling messages the viewer receives ---

const SERVER_FIELDS = {
  registered: { client_id: 'string', session_id: 'string' },
  peer_joined: { peer_id: 'string' },
  peer_left: { peer_id: 'string' },
  window_list: { windows: 'array' },
  relay: { from: 'string', payload: 'any' },
  error: { code: 'string', message: 'string' },
  pong: {},
  kicked: {},
  session_status: {
    session_id: 'string',
    client_count: 'number',
    max_clients: 'number',
    expires_in_secs: 'number',
    password_protected: 'boolean',
  },
};

export const ERROR_CODES = [
  'session_not_found', 'session_full', 'session_expired', 'unauthorized', 'invalid_message',
  'invalid_input', 'internal_error', 'password_required', 'invalid_password', 'rate_limited',
  'server_shutdown', 'version_mismatch',
];

function typeOf(value) {
  if (Array.isArray(value)) return 'array';
  if (value === null) return 'null';
  return typeof value;
}

// Decodes one text frame from the server. Returns {ok: true, message} or {ok: false, error}.
export function parseServerMessage(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    return { ok: false, error: `not JSON: ${error.message}` };
  }
  if (typeOf(value) !== 'object') return { ok: false, error: 'not a JSON object' };
  if (typeof value.type !== 'string') return { ok: false, error: 'missing "type"' };
  const fields = SERVER_FIELDS[value.type];
  if (!fields) return { ok: false, error: `unknown message type "${value.type}"` };
  for (const [key, kind] of Object.entries(fields)) {
    if (!(key in value)) return { ok: false, error: `${value.type}: missing "${key}"` };
    if (kind !== 'any' && typeOf(value[key]) !== kind) {
      return { ok: false, error: `${value.type}: "${key}" must be a ${kind}` };
    }
  }
  if (value.type === 'error' && !ERROR_CODES.includes(value.code)) {
    return { ok: false, error: `error: unknown code "${value.code}"` };
  }
  if (value.type === 'kicked' && value.reason !== undefined && value.reason !== null
      && typeof value.reason !== 'string') {
    return { ok: false, error: 'kicked: "reason" must be a string' };
  }
  if (value.type === 'window_list') {
    const windows = [];
    for (const window of value.windows) {
      const parsed = parseWindowInfo(window);
      if (!parsed) return { ok: false, error: 'window_list: malformed window' };
      windows.push(parsed);
    }
    return { ok: true, message: { ...value, windows } };
  }
  return { ok: true, message: value };
}

const PERMISSIONS = ['hidden', 'observe', 'mix_control', 'interact'];

function parseWindowInfo(value) {
  if (typeOf(value) !== 'object') return null;
  const { window_id: id, title, app_name: appName, permission, width, height, pid } = value;
  if (!Number.isInteger(id) || id < 0) return null;
  if (typeof title !== 'string' || typeof appName !== 'string') return null;
  if (!PERMISSIONS.includes(permission)) return null;
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 0 || height < 0) return null;
  return { windowId: windowKey(id), pid, title, appName, permission, width, height };
}

// --- relay payloads ---

export function answerPayload(sdp) {
  return { type: 'answer', sdp };
}

// The browser's candidate in RTCIceCandidateInit form with every member present.
export function icePayload(candidate) {
  const init = typeof candidate.toJSON === 'function' ? candidate.toJSON() : candidate;
  return {
    type: 'ice',
    candidate: {
      candidate: init.candidate,
      sdpMid: init.sdpMid ?? null,
      sdpMLineIndex: init.sdpMLineIndex ?? null,
      usernameFragment: init.usernameFragment ?? null,
    },
  };
}

export function inputPayload(event) {
  return { type: 'input', event };
}

function windowIdNumber(windowId) {
  const id = Number(windowId);
  if (!Number.isSafeInteger(id) || id < 0) throw new RangeError(`window id ${windowId} cannot be sent`);
  return id;
}

export function selectWindowPayload(windowId) {
  return { type: 'select_window', window_id: windowIdNumber(windowId) };
}

export function deselectWindowPayload(windowId) {
  return { type: 'deselect_window', window_id: windowIdNumber(windowId) };
}

export function getCaptureWindowsPayload() {
  return { type: 'get_capture_windows' };
}

export function getStreamStatsPayload() {
  return { type: 'get_stream_stats' };
}

// Asks the host to stream as video and Opus tracks ('media') or as JPEG frames and raw audio on
// the data channel ('jpeg').
export function mediaRequestPayload(mode, version = MEDIA_VERSION) {
  if (!STREAM_MODES.includes(mode)) throw new RangeError(`unknown stream mode ${mode}`);
  return { type: 'media_request', version, mode };
}

const isCount = (v) => Number.isInteger(v) && v >= 0;

// The track list of a media_mode reply, or null when an entry is malformed.
function parseMediaTracks(tracks) {
  if (tracks === undefined) return [];
  if (!Array.isArray(tracks)) return null;
  const parsed = [];
  for (const track of tracks) {
    if (typeOf(track) !== 'object' || typeof track.mid !== 'string' || track.mid === '') return null;
    if (track.kind === 'video') {
      if (!isCount(track.window_id)) return null;
      parsed.push({ kind: 'video', mid: track.mid, windowId: windowKey(track.window_id) });
    } else if (track.kind === 'audio') {
      parsed.push({ kind: 'audio', mid: track.mid });
    } else {
      return null;
    }
  }
  return parsed;
}

// The host's media_mode: which mode it streams in now and, in media mode, which media section
// (mid) carries which window. A refusal carries the host's error text and the mode it stays in.
function parseMediaMode(payload) {
  const { success, version, mode } = payload;
  if (typeof success !== 'boolean' || !Number.isInteger(version) || version < 1 || !STREAM_MODES.includes(mode)) return null;
  const tracks = parseMediaTracks(payload.tracks);
  if (!tracks) return null;
  const inputWindowId = payload.input_window_id;
  if (inputWindowId !== undefined && inputWindowId !== null && !isCount(inputWindowId)) return null;
  const codecs = Array.isArray(payload.video_codecs) ? payload.video_codecs.filter((c) => typeof c === 'string') : [];
  return {
    kind: 'media_mode',
    success,
    version,
    mode,
    tracks,
    inputWindowId: isCount(inputWindowId) ? windowKey(inputWindowId) : null,
    videoCodecs: codecs,
    audioCodec: typeof payload.audio_codec === 'string' ? payload.audio_codec : null,
    error: success ? null : (typeof payload.error === 'string' ? payload.error : 'no reason given'),
  };
}

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

// Classifies a payload relayed from the host: {kind, ...} or {kind: 'unknown'}.
export function parseHostPayload(payload) {
  if (typeOf(payload) !== 'object' || typeof payload.type !== 'string') return { kind: 'unknown' };
  switch (payload.type) {
    case 'offer':
      return typeof payload.sdp === 'string' ? { kind: 'offer', sdp: payload.sdp } : { kind: 'unknown' };
    case 'ice': {
      const c = payload.candidate;
      if (typeOf(c) !== 'object' || typeof c.candidate !== 'string') return { kind: 'unknown' };
      return {
        kind: 'ice',
        candidate: {
          candidate: c.candidate,
          sdpMid: c.sdpMid ?? null,
          sdpMLineIndex: c.sdpMLineIndex ?? null,
          usernameFragment: c.usernameFragment ?? null,
        },
      };
    }
    case 'window_selected':
    case 'window_deselected':
      if (typeof payload.success !== 'boolean' || !Number.isInteger(payload.window_id)) return { kind: 'unknown' };
      return { kind: payload.type, success: payload.success, windowId: windowKey(payload.window_id) };
    case 'capture_windows':
      if (!Array.isArray(payload.window_ids) || !payload.window_ids.every(Number.isInteger)) return { kind: 'unknown' };
      return { kind: 'capture_windows', windowIds: payload.window_ids.map(windowKey) };
    case 'stream_stats':
      // How the host serves this viewer; estimated_kbps is null until the host has measured the link.
      if (!isCount(payload.quality) || !isNumber(payload.fps) || !isCount(payload.frames_skipped)
          || !isCount(payload.audio_blocks_dropped) || !(payload.estimated_kbps === null || isNumber(payload.estimated_kbps))) {
        return { kind: 'unknown' };
      }
      return {
        kind: 'stream_stats',
        estimatedKbps: payload.estimated_kbps,
        quality: payload.quality,
        fps: payload.fps,
        framesSkipped: payload.frames_skipped,
        audioBlocksDropped: payload.audio_blocks_dropped,
      };
    case 'media_mode':
      return parseMediaMode(payload) ?? { kind: 'unknown' };
    case 'host_state':
      // The host's user paused sharing, took this viewer's input away or has not let it in yet.
      if (![payload.paused, payload.view_only, payload.waiting].every((v) => typeof v === 'boolean')) return { kind: 'unknown' };
      return { kind: 'host_state', paused: payload.paused, viewOnly: payload.view_only, waiting: payload.waiting };
    default:
      return { kind: 'unknown' };
  }
}

// --- user-facing texts for the server's error codes ---

const ERROR_TEXTS = {
  session_not_found: 'No session with this ID exists. Check the session ID the host gave you.',
  session_full: 'This session is full. Try again when someone has left.',
  session_expired: 'This session has expired. Ask the host for a new session ID.',
  unauthorized: 'You are not allowed to join this session.',
  invalid_message: 'The server did not understand a message from this viewer.',
  invalid_input: 'The server rejected a request from this viewer.',
  internal_error: 'The server had an internal error.',
  password_required: 'This session needs a password.',
  invalid_password: 'Wrong password for this session.',
  rate_limited: 'Too many attempts. Waiting before trying again.',
  server_shutdown: 'The server is shutting down.',
  version_mismatch: 'This viewer and the server speak different protocol versions. Reload the page; if that does not help, the server needs updating.',
};

// Said instead of the session_not_found text when a session this viewer was in is gone.
export const SESSION_ENDED_TEXT = 'This session has ended. When the host reconnects it starts a new session with a new ID: ask the host for it.';

// Errors after which joining again cannot succeed without the user changing something.
const FATAL_JOIN_ERRORS = new Set([
  'session_not_found', 'session_full', 'session_expired', 'unauthorized', 'password_required',
  'invalid_password', 'version_mismatch',
]);

export function describeServerError(code, message) {
  const text = ERROR_TEXTS[code] ?? 'The server reported an error.';
  return message ? `${text} (${message})` : text;
}

export function isFatalJoinError(code) {
  return FATAL_JOIN_ERRORS.has(code);
}
