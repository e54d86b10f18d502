import test from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { SignalingSession, webSocketUrlFor } from '../app/src/signaling.js';
import { rejoinDelayMs } from '../app/src/backoff.js';
import { startFakeSignalingServer } from './support/fake-signaling-server.mjs';

// Waits for an event of the session that satisfies `match`.
function next(session, name, match = () => true, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { off(); reject(new Error(`no "${name}" event within ${timeoutMs} ms`)); }, timeoutMs);
    const off = session.on(name, (detail) => {
      if (!match(detail)) return;
      clearTimeout(timer);
      off();
      resolve(detail);
    });
  });
}

function sessionFor(server, sessionId, options = {}) {
  return new SignalingSession({
    url: server.wsUrl, sessionId, WebSocketImpl: WebSocket, delayFor: () => 50, ...options,
  });
}

test('the WebSocket URL follows the page: same host, /ws, wss on https pages', () => {
  assert.equal(webSocketUrlFor({ protocol: 'http:', host: '127.0.0.1:8080' }), 'ws://127.0.0.1:8080/ws');
  assert.equal(webSocketUrlFor({ protocol: 'https:', host: 'example.net' }), 'wss://example.net/ws');
});

test('rejoin delays double up to 30 s, spread by +-20 %', () => {
  const low = [1, 2, 3, 4, 5, 6, 12].map((n) => rejoinDelayMs(n, () => 0));
  const high = [1, 2, 3, 4, 5, 6, 12].map((n) => rejoinDelayMs(n, () => 0.999999));
  assert.deepEqual(low, [800, 1600, 3200, 6400, 12800, 24000, 24000]);
  assert.deepEqual(high, [1200, 2400, 4800, 9600, 19200, 36000, 36000]);
});

test('joins, relays to the host, and joins again after the connection drops', async (t) => {
  const server = await startFakeSignalingServer();
  t.after(() => server.close());
  const host = new WebSocket(server.wsUrl);
  const hostMessages = [];
  host.on('message', (data) => hostMessages.push(JSON.parse(data.toString())));
  await new Promise((r) => host.on('open', r));
  host.send(JSON.stringify({ type: 'register', client_type: 'host', session_id: null, config: null, protocol_version: 1 }));
  await new Promise((r) => { const check = () => (hostMessages.length ? r() : setTimeout(check, 10)); check(); });
  const { session_id: sessionId, client_id: hostId } = hostMessages[0];

  const session = sessionFor(server, sessionId);
  t.after(() => session.leave());
  const joined = next(session, 'joined');
  session.start();
  const first = await joined;
  assert.equal(first.rejoin, false);
  assert.equal(session.state, 'joined');
  assert.ok(session.relay(hostId, { type: 'get_capture_windows' }));
  const relayed = await new Promise((r) => { const check = () => { const m = hostMessages.find((x) => x.type === 'relay'); return m ? r(m) : setTimeout(check, 10); }; check(); });
  assert.deepEqual(relayed, { type: 'relay', from: first.clientId, payload: { type: 'get_capture_windows' } });

  const dropped = next(session, 'dropped');
  const waiting = next(session, 'state', (s) => s.state === 'waiting');
  const rejoined = next(session, 'joined');
  server.dropRemotes(sessionId);
  await dropped;
  assert.equal((await waiting).attempt, 1);
  const second = await rejoined;
  assert.equal(second.rejoin, true);
  assert.notEqual(second.clientId, first.clientId);
  host.close();
});

test('a session gone while the connection was down ends the rejoin at once: its id will not come back', async (t) => {
  const server = await startFakeSignalingServer();
  t.after(() => server.close());
  const sessionId = server.createSession();
  const session = sessionFor(server, sessionId);
  t.after(() => session.leave());
  await (() => { const j = next(session, 'joined'); session.start(); return j; })();
  const attempts = [];
  session.on('state', (s) => { if (s.state === 'connecting') attempts.push(s.attempt); });
  const stopped = next(session, 'stopped');
  server.dropRemotes(sessionId);
  server.sessions.delete(sessionId);
  const result = await stopped;
  assert.equal(result.code, 'session_not_found');
  assert.match(result.text, /session has ended.*new ID/);
  assert.deepEqual(attempts, [1]);
});

test('join errors: the hopeless ones stop with a clear text, the others are retried', async (t) => {
  const server = await startFakeSignalingServer();
  t.after(() => server.close());
  const protectedId = server.createSession({ password: 'open sesame' });
  const cases = [
    { sessionId: '00000000-0000-4000-8000-000000000000', password: null, code: 'session_not_found', text: /No session with this ID/ },
    { sessionId: protectedId, password: null, code: 'password_required', text: /needs a password/ },
    { sessionId: protectedId, password: 'wrong', code: 'invalid_password', text: /Wrong password/ },
  ];
  for (const c of cases) {
    const session = sessionFor(server, c.sessionId, { password: c.password });
    const stopped = next(session, 'stopped');
    session.start();
    const result = await stopped;
    assert.equal(result.code, c.code);
    assert.match(result.text, c.text);
  }
  // Rate limiting and a server that is shutting down are retried until the join goes through.
  server.refuseNextJoins('rate_limited', 'server_shutdown');
  const session = sessionFor(server, protectedId, { password: 'open sesame', delayFor: () => 20, rateLimitDelayMs: 30 });
  t.after(() => session.leave());
  const texts = [];
  session.on('state', (s) => { if (s.state === 'waiting') texts.push(s.text); });
  const joined = next(session, 'joined', () => true, 20000);
  session.start();
  await joined;
  assert.match(texts[0], /Too many attempts/);
  assert.match(texts[1], /shutting down/);
});

test('kicked, an error while joined, and leaving', async (t) => {
  const server = await startFakeSignalingServer();
  t.after(() => server.close());
  const sessionId = server.createSession();
  const session = sessionFor(server, sessionId);
  await (() => { const j = next(session, 'joined'); session.start(); return j; })();
  const [clientId] = server.remotes(sessionId);

  const notice = next(session, 'notice');
  server.sendError(clientId, 'invalid_input', 'bad relay');
  assert.match((await notice).text, /rejected a request.*bad relay/);
  assert.equal(session.state, 'joined');

  const stopped = next(session, 'stopped');
  server.kick(clientId, 'bye');
  const result = await stopped;
  assert.equal(result.code, 'kicked');
  assert.match(result.text, /removed you.*bye/);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(session.state, 'stopped', 'no rejoin after a kick');

  const other = sessionFor(server, sessionId);
  await (() => { const j = next(other, 'joined'); other.start(); return j; })();
  const left = next(other, 'stopped');
  other.leave();
  assert.deepEqual(await left, { code: null, text: null });
  await new Promise((r) => setTimeout(r, 100));
  assert.ok(server.log.some((e) => e.message.type === 'leave_session'));
  assert.deepEqual(server.remotes(sessionId), []);
});

test('an unreachable server is retried with a clear text', async () => {
  const server = await startFakeSignalingServer();
  const url = server.wsUrl;
  await server.close();
  const session = new SignalingSession({ url, sessionId: 'x', WebSocketImpl: WebSocket, delayFor: () => 60000 });
  const waiting = next(session, 'state', (s) => s.state === 'waiting');
  session.start();
  assert.match((await waiting).text, /Cannot reach the signaling server/);
  session.leave();
});
