// Figures of a measurement interval from the viewer's delivery log (window.__vantrel.deliveries):
// frames shown per second and their delay (the browser's wall clock when shown minus the host's
// timestamp), frames completed and their delay, and the audio blocks' rate, position gaps (a
// block whose position is not the previous one's plus its frame count, within one capture run),
// arrival gaps and how far the audio's delay moved (the largest change, within one capture run,
// of a block's arrival time minus the time of its position). The same figures as
// tests/peers/stream_metrics.py computes for the aiortc client.

const SAMPLE_RATE = 48000;

export function percentile(values, fraction) {
  if (values.length === 0) return null;
  const ordered = [...values].sort((a, b) => a - b);
  return ordered[Math.max(0, Math.min(ordered.length - 1, Math.ceil(fraction * ordered.length) - 1))];
}

function spread(values) {
  return {
    p50: percentile(values, 0.5),
    p95: percentile(values, 0.95),
    p99: percentile(values, 0.99),
    max: values.length ? Math.max(...values) : null,
  };
}

// `log`: {completed, shown, audio} entries of the interval; `previousAudio`: the last audio entry
// before it (or null), so that the first block of the interval is checked too.
export function deliveryFigures(log, seconds, previousAudio = null) {
  const delays = (entries) => entries.filter((e) => e.timestampMs > 0).map((e) => e.atMs - e.timestampMs);
  const audio = { blocks: log.audio.length, position_gaps: 0, missing_frames: 0, restarts: 0, delay_moved_ms: 0 };
  const arrivalGaps = [];
  let previous = previousAudio;
  let lag = null; // lowest and highest arrival minus position time in this capture run
  for (const block of log.audio) {
    if (previous) {
      arrivalGaps.push(block.atMs - previous.atMs);
      const expected = previous.position + previous.frameCount;
      if (block.position < previous.position) {
        audio.restarts += 1;
        lag = null;
      } else if (block.position !== expected) {
        audio.position_gaps += 1;
        audio.missing_frames += Math.max(0, block.position - expected);
      }
    }
    const now = block.atMs - (block.position * 1000) / SAMPLE_RATE;
    lag = lag ? { low: Math.min(lag.low, now), high: Math.max(lag.high, now) } : { low: now, high: now };
    audio.delay_moved_ms = Math.max(audio.delay_moved_ms, lag.high - lag.low);
    previous = block;
  }
  audio.blocks_per_second = audio.blocks / seconds;
  audio.arrival_gap_ms = spread(arrivalGaps);
  const bytes = log.completed.reduce((sum, e) => sum + e.bytes, 0);
  return {
    seconds,
    frames_shown: log.shown.length,
    fps_shown: log.shown.length / seconds,
    delay_ms: spread(delays(log.shown)),
    frames_completed: log.completed.length,
    fps_completed: log.completed.length / seconds,
    complete_delay_ms: spread(delays(log.completed)),
    kbytes_per_frame: log.completed.length ? bytes / 1024 / log.completed.length : null,
    audio,
  };
}
