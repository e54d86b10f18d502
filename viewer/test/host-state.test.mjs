import test from 'node:test';
import assert from 'node:assert/strict';
import { parseHostPayload } from '../app/src/protocol.js';
import { DEFAULT_HOST_STATE, hostStateNotice } from '../app/src/host-state.js';

test('host_state payloads are read, and ill-typed ones ignored', () => {
  assert.deepEqual(parseHostPayload({ type: 'host_state', paused: true, view_only: false, waiting: false }),
    { kind: 'host_state', paused: true, viewOnly: false, waiting: false });
  for (const bad of [
    { type: 'host_state', paused: 'yes', view_only: false, waiting: false },
    { type: 'host_state', paused: true, waiting: false },
  ]) assert.equal(parseHostPayload(bad).kind, 'unknown');
});

test('the notice says what the host decided, and nothing by default', () => {
  assert.equal(hostStateNotice(DEFAULT_HOST_STATE), null);
  assert.match(hostStateNotice({ paused: true, viewOnly: false, waiting: false }).text, /^Paused by the host/);
  assert.match(hostStateNotice({ paused: false, viewOnly: true, waiting: false }).text, /^View only/);
  const both = hostStateNotice({ paused: true, viewOnly: true, waiting: false }).text;
  assert.match(both, /Paused by the host.*View only/);
  // Waiting says only that: nothing is shared with a client that is not in yet.
  assert.equal(hostStateNotice({ paused: true, viewOnly: false, waiting: true }).text, 'Waiting for the host to let you in…');
});
