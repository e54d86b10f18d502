import { test } from 'node:test';
import assert from 'node:assert/strict';

import { IceServerSource } from '../app/src/ice-config.js';

const TURN = { urls: ['turn:198.18.0.1:3478'], username: '1700003600:ab12', credential: 'c2VjcmV0' };
const MEMBER = { sessionId: '3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63', clientId: '0b8e6f3a-2c4d-4b1e-9f7a-6d5c4b3a2e1f' };
const MEMBER_URL = `/ice-servers?session=${MEMBER.sessionId}&client=${MEMBER.clientId}`;

// A source that has joined as MEMBER.
function memberSource(options) {
  const source = new IceServerSource(options);
  source.setMember(MEMBER);
  return source;
}

// A fetch that answers from a list of replies (a value, a status number, an Error, or 'hang')
// and counts its calls.
function scriptedFetch(replies) {
  const calls = [];
  const fetchImpl = (url, init) => {
    calls.push(url);
    const reply = replies.length > 1 ? replies.shift() : replies[0];
    if (reply instanceof Error) return Promise.reject(reply);
    if (reply === 'hang') {
      return new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new Error('aborted'))));
    }
    if (typeof reply === 'number') return Promise.resolve({ ok: false, status: reply, json: async () => ({}) });
    return Promise.resolve({ ok: true, status: 200, json: async () => reply });
  };
  return { fetchImpl, calls };
}

test('the page\'s own list wins over the server and is never fetched', async () => {
  const { fetchImpl, calls } = scriptedFetch([{ iceServers: [TURN], ttl: 3600 }]);
  const fromParam = new IceServerSource({ search: `?ice=${encodeURIComponent('[{"urls":"stun:192.0.2.1:3478"}]')}`, fetchImpl });
  assert.deepEqual(await fromParam.get(), [{ urls: 'stun:192.0.2.1:3478' }]);
  const fromConfig = new IceServerSource({ config: { iceServers: [] }, fetchImpl });
  assert.deepEqual(await fromConfig.get(), []);
  assert.equal(calls.length, 0);
});

test('server credentials are kept for half their lifetime, then fetched anew', async () => {
  let now = 1_000_000;
  const second = { ...TURN, username: '1700007200:cd34' };
  const { fetchImpl, calls } = scriptedFetch([
    { iceServers: [TURN, { urls: 'http://not-ice' }], ttl: 3600 },
    { iceServers: [second], ttl: 3600 },
  ]);
  const source = memberSource({ fetchImpl, now: () => now });
  const [a, b] = await Promise.all([source.get(), source.get()]);
  assert.deepEqual(a, [TURN], 'entries that are not ICE URLs are left out');
  assert.equal(b, a);
  assert.deepEqual(calls, [MEMBER_URL], 'callers at the same time share one request');
  now += 1799 * 1000;
  assert.deepEqual(await source.get(), [TURN]);
  now += 2 * 1000;
  assert.deepEqual(await source.get(), [second]);
  assert.equal(calls.length, 2);
});

test('a server without a relay gives an empty list that is not asked for again', async () => {
  const { fetchImpl, calls } = scriptedFetch([{ iceServers: [], ttl: 0 }]);
  const source = memberSource({ fetchImpl });
  assert.deepEqual(await source.get(), []);
  assert.deepEqual(await source.get(), []);
  assert.equal(calls.length, 1);
});

test('a server that cannot be asked gives an empty list and is asked again next time', async () => {
  const warn = console.warn;
  console.warn = () => {};
  try {
    for (const failure of [404, new Error('network down'), { nothing: true }, 'hang']) {
      const { fetchImpl, calls } = scriptedFetch([failure, { iceServers: [TURN], ttl: 60 }]);
      const source = memberSource({ fetchImpl, timeoutMs: 50 });
      assert.deepEqual(await source.get(), [], String(failure));
      assert.deepEqual(await source.get(), [TURN], String(failure));
      assert.equal(calls.length, 2);
    }
  } finally {
    console.warn = warn;
  }
});

// The server hands its relay only to members of the session the request names.
test('nothing is asked before joining; each membership asks with its own ids', async () => {
  const second = { ...TURN, username: '1700007200:cd34' };
  const { fetchImpl, calls } = scriptedFetch([{ iceServers: [TURN], ttl: 3600 }, { iceServers: [second], ttl: 3600 }]);
  const source = new IceServerSource({ fetchImpl });
  assert.deepEqual(await source.get(), []);
  assert.equal(calls.length, 0);
  source.setMember(MEMBER);
  assert.deepEqual(await source.get(), [TURN]);
  source.setMember({ ...MEMBER });
  assert.deepEqual(await source.get(), [TURN], 'the same membership keeps its credentials');
  const rejoined = { sessionId: MEMBER.sessionId, clientId: '11111111-2222-4333-8444-555555555555' };
  source.setMember(rejoined);
  assert.deepEqual(await source.get(), [second]);
  assert.deepEqual(calls, [MEMBER_URL, `/ice-servers?session=${MEMBER.sessionId}&client=${rejoined.clientId}`]);
});
