// The viewer's connection to the signaling server: joins the session, keeps the connection
// alive, turns server messages into events and joins again with back-off after the connection
// drops, until the session is left, the viewer is kicked or an error shows that joining again
// cannot succeed.
//
// Events:
//   'state'   {state, attempt, delayMs, text}  state: connecting | joining | joined | waiting | stopped
//   'joined'  {clientId, sessionId, rejoin}
//   'dropped' {text}                the joined connection is gone (WebRTC state is stale now)
//   'message' {message}             every other server message (relay, window_list, ...)
//   'notice'  {code, text}          a server error that does not end the session
//   'stopped' {code, text}          gave up for good, or left; text is null for a plain leave

import { Emitter } from './emitter.js';
import { rejoinDelayMs } from './backoff.js';
import {
  SESSION_ENDED_TEXT, describeServerError, encodeJoinSession, encodeLeaveSession, encodePing, encodeRelay,
  isFatalJoinError, parseServerMessage,
} from './protocol.js';

// An error that a rejoin can meet while the server still counts the old connection: retried a
// few times before giving up. A session that is not found on a rejoin has ended for good: the
// server keeps a session only while its host stays connected, and a host that reconnects
// registers a new session with a new id.
const TRANSIENT_ON_REJOIN = new Set(['session_full']);
const MAX_JOIN_FAILURES = 6;

export function webSocketUrlFor(location) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws`;
}

export class SignalingSession extends Emitter {
  constructor({
    url, sessionId, password = null, WebSocketImpl = globalThis.WebSocket, random = Math.random,
    pingIntervalMs = 25000, idleTimeoutMs = 70000, delayFor = rejoinDelayMs, rateLimitDelayMs = 5000,
  }) {
    super();
    Object.assign(this, {
      url, sessionId, password, WebSocketImpl, random, pingIntervalMs, idleTimeoutMs, delayFor, rateLimitDelayMs,
    });
    this.state = 'idle';
    this.socket = null;
    this.attempt = 0;
    this.joinFailures = 0;
    this.everJoined = false;
    this.clientId = null;
    this.retryTimer = null;
    this.pingTimer = null;
  }

  start() {
    if (this.state !== 'idle') return;
    this.#connect();
  }

  // Leaves the session on purpose: no rejoin follows.
  leave() {
    if (this.state === 'stopped') return;
    if (this.socket && this.socket.readyState === 1) {
      try {
        this.socket.send(encodeLeaveSession());
      } catch {
        // The socket is going away anyway.
      }
    }
    this.#stop(null, null);
  }

  relay(to, payload) {
    return this.#send(encodeRelay(to, payload));
  }

  get joined() {
    return this.state === 'joined';
  }

  #setState(state, extra = {}) {
    this.state = state;
    this.emit('state', { state, ...extra });
  }

  #send(text) {
    if (!this.socket || this.socket.readyState !== 1 || this.state !== 'joined') return false;
    try {
      this.socket.send(text);
      return true;
    } catch {
      return false;
    }
  }

  #connect() {
    this.retryTimer = null;
    this.#setState('connecting', { attempt: this.attempt });
    let socket;
    try {
      socket = new this.WebSocketImpl(this.url);
    } catch (error) {
      this.#lost(null, `Cannot open a connection to ${this.url}: ${error.message}`);
      return;
    }
    this.socket = socket;
    const ctx = { opened: false, joined: false, errorCode: null, errorText: null, finished: false };
    this.current = ctx;
    socket.onopen = () => {
      if (ctx.finished) return;
      ctx.opened = true;
      this.lastReceived = Date.now();
      this.#setState('joining', { attempt: this.attempt });
      socket.send(encodeJoinSession(this.sessionId, this.password));
    };
    socket.onmessage = (event) => {
      if (ctx.finished) return;
      this.lastReceived = Date.now();
      if (typeof event.data !== 'string') return;
      this.#handleMessage(ctx, event.data);
    };
    socket.onclose = (event) => {
      if (ctx.finished) return;
      this.#lost(ctx, this.#closeText(ctx, event));
    };
    socket.onerror = () => {
      // A close event follows with the details.
    };
  }

  #closeText(ctx, event) {
    if (ctx.errorText) return ctx.errorText;
    if (!ctx.opened) return `Cannot reach the signaling server at ${this.url}.`;
    if (event && event.code === 1001) return 'The signaling server went away.';
    return 'Lost the connection to the signaling server.';
  }

  #handleMessage(ctx, text) {
    const parsed = parseServerMessage(text);
    if (!parsed.ok) {
      console.warn(`Ignoring a server message: ${parsed.error}`);
      return;
    }
    const message = parsed.message;
    switch (message.type) {
      case 'registered': {
        const rejoin = this.everJoined;
        ctx.joined = true;
        this.everJoined = true;
        this.attempt = 0;
        this.joinFailures = 0;
        this.clientId = message.client_id;
        this.#startPings(ctx);
        this.#setState('joined');
        this.emit('joined', { clientId: message.client_id, sessionId: message.session_id, rejoin });
        return;
      }
      case 'error':
        this.#handleError(ctx, message.code, message.message);
        return;
      case 'kicked': {
        const reason = typeof message.reason === 'string' && message.reason ? ` Reason: ${message.reason}` : '';
        this.#stop('kicked', `The host removed you from the session.${reason}`);
        return;
      }
      case 'pong':
        return;
      default:
        this.emit('message', { message });
    }
  }

  #handleError(ctx, code, serverText) {
    const ended = code === 'session_not_found' && this.everJoined && !ctx.joined;
    const text = ended ? SESSION_ENDED_TEXT : describeServerError(code, serverText);
    if (code === 'server_shutdown') {
      ctx.errorCode = code;
      ctx.errorText = text;
      this.#abandon(ctx, text);
      return;
    }
    if (ctx.joined) {
      this.emit('notice', { code, text });
      return;
    }
    // Joining failed.
    this.joinFailures += 1;
    const transient = this.everJoined && TRANSIENT_ON_REJOIN.has(code);
    if ((isFatalJoinError(code) && !transient) || this.joinFailures >= MAX_JOIN_FAILURES) {
      this.#stop(code, text);
      return;
    }
    ctx.errorCode = code;
    ctx.errorText = text;
    this.#abandon(ctx, text);
  }

  // Ends the current connection now and schedules the next attempt.
  #abandon(ctx, text) {
    try {
      this.socket?.close();
    } catch {
      // Already closing.
    }
    this.#lost(ctx, text);
  }

  #startPings(ctx) {
    clearInterval(this.pingTimer);
    this.pingTimer = setInterval(() => {
      if (ctx.finished) return;
      if (Date.now() - this.lastReceived > this.idleTimeoutMs) {
        this.#abandon(ctx, 'The signaling server stopped answering.');
        return;
      }
      this.#send(encodePing());
    }, this.pingIntervalMs);
  }

  #detach(ctx) {
    if (ctx) ctx.finished = true;
    clearInterval(this.pingTimer);
    this.pingTimer = null;
    if (this.socket) {
      this.socket.onopen = this.socket.onmessage = this.socket.onclose = this.socket.onerror = null;
    }
  }

  #lost(ctx, text) {
    if (this.state === 'stopped') return;
    this.#detach(ctx);
    this.socket = null;
    if (ctx?.joined) this.emit('dropped', { text });
    this.attempt += 1;
    let delayMs = this.delayFor(this.attempt, this.random);
    if (ctx?.errorCode === 'rate_limited') delayMs = Math.max(delayMs, this.rateLimitDelayMs);
    this.#setState('waiting', { attempt: this.attempt, delayMs, text });
    this.retryTimer = setTimeout(() => this.#connect(), delayMs);
  }

  #stop(code, text) {
    this.#detach(this.current);
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    if (this.socket) {
      try {
        this.socket.close();
      } catch {
        // Already closing.
      }
    }
    this.socket = null;
    this.#setState('stopped', { text });
    this.emit('stopped', { code, text });
  }
}
