// What the host's user decided about this viewer, from the host's "host_state" payloads: whether
// sharing is paused, whether this viewer's input was taken away, whether it waits to be let in.
// A host that never sends one leaves the defaults: sharing, input allowed, admitted.

export const DEFAULT_HOST_STATE = Object.freeze({ paused: false, viewOnly: false, waiting: false });

// The notice to show for the state, or null when there is nothing to say.
export function hostStateNotice(state) {
  if (state.waiting) return { text: 'Waiting for the host to let you in…', kind: 'warn' };
  const parts = [];
  if (state.paused) parts.push('Paused by the host: nothing is being shared right now.');
  if (state.viewOnly) parts.push('View only: the host has taken control away from you.');
  return parts.length ? { text: parts.join(' '), kind: 'warn' } : null;
}
