// Frame sequence numbers are unsigned 32-bit and wrap: compare them in serial-number arithmetic,
// where `a` is newer than `b` when it is less than half the number space ahead.

const HALF = 2 ** 31;
const SPACE = 2 ** 32;

export function sequenceDistance(from, to) {
  return (to - from + SPACE) % SPACE;
}

export function isNewerSequence(candidate, reference) {
  const distance = sequenceDistance(reference, candidate);
  return distance !== 0 && distance < HALF;
}
