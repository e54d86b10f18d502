// Delay before the n-th attempt to join again (n from 1): 1, 2, 4, 8, 16 then 30 seconds,
// each spread by a random factor in [0.8, 1.2) so that many viewers dropped at once do not all
// come back in the same instant.
export function rejoinDelayMs(attempt, random = Math.random, { baseMs = 1000, maxMs = 30000 } = {}) {
  const exponent = Math.max(0, Math.min(attempt - 1, 30));
  const delay = Math.min(maxMs, baseMs * 2 ** exponent);
  return Math.round(delay * (0.8 + 0.4 * random()));
}
