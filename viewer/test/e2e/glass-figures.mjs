// Glass-to-glass figures of one window over a measured stretch, for drive.mjs `measure` with
// "glass": the test window (vantrel-test-window --animate --clock) paints the wall clock into a
// strip at its top-left corner when it draws a frame; the probe below reads that strip back from
// the view's canvas right after the viewer drew a new picture on it (a JPEG frame, or a video
// picture) and subtracts it from the time the viewer gives for that picture
// (`lastPresentedAtMs`: Date.now() when a JPEG frame or a decoded video frame is drawn, or
// timeOrigin + expectedDisplayTime for a picture of a hidden video element). Capture side and
// viewer share the machine's clock.
//
// Also: freezes (gaps between presented pictures longer than FREEZE_MS, the stretch's edges
// included) and, in media mode, the received bit rate and the audio's concealed share from the
// browser's getStats counters, diffed over the stretch.

import { percentile } from './delivery-figures.mjs';

export const FREEZE_MS = 200;

// Runs in the page (its source text is evaluated there with the strip reader's): wraps the
// drawImage of the view's canvas so that every new picture drawn is read back. Collects into
// window.__vantrelGlassProbe.
export function installGlassProbe(windowId, readClockStrip) {
  const canvas = document.querySelector(`.view[data-window-id="${windowId}"] canvas`);
  if (!canvas) throw new Error(`window ${windowId} has no view`);
  const context = canvas.getContext('2d');
  const probe = { samples: [], unreadable: 0, lastPresentedAtMs: null, active: true };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  context.drawImage = function drawAndRead(...args) {
    draw.apply(this, args);
    if (!probe.active) return;
    const view = window.__vantrel.view(windowId);
    // A new layout draws the same picture again: read each picture once.
    if (!view || view.lastPresentedAtMs === probe.lastPresentedAtMs) return;
    probe.lastPresentedAtMs = view.lastPresentedAtMs;
    const scaleX = canvas.width / view.windowWidth;
    const scaleY = canvas.height / view.windowHeight;
    const width = Math.min(canvas.width, Math.ceil(48 * 16 * scaleX) + 1);
    const height = Math.min(canvas.height, Math.ceil(16 * scaleY) + 1);
    const pixels = this.getImageData(0, 0, width, height);
    const luma = (x, y) => {
      const i = (Math.min(y, height - 1) * width + Math.min(x, width - 1)) * 4;
      return 0.299 * pixels.data[i] + 0.587 * pixels.data[i + 1] + 0.114 * pixels.data[i + 2];
    };
    const clockMs = readClockStrip(luma, scaleX, scaleY);
    if (clockMs === null) probe.unreadable += 1;
    else probe.samples.push({ atMs: view.lastPresentedAtMs, clockMs, source: view.source });
  };
  window.__vantrelGlassProbe = probe;
}

// Runs in the page: stops the probe and hands its samples out.
export function takeGlassProbe() {
  const probe = window.__vantrelGlassProbe;
  if (!probe) return null;
  probe.active = false;
  return { samples: probe.samples, unreadable: probe.unreadable };
}

function spread(values) {
  return {
    p50: percentile(values, 0.5),
    p95: percentile(values, 0.95),
    max: values.length ? Math.max(...values) : null,
  };
}

// `probe`: what takeGlassProbe returned; `shownAt`: wall-clock times the window's pictures were
// presented in the stretch [startMs, endMs].
export function glassFigures(probe, shownAt, startMs, endMs) {
  const samples = (probe?.samples ?? []).filter((s) => s.atMs >= startMs && s.atMs <= endMs);
  const delays = samples.map((s) => s.atMs - s.clockMs);
  const times = [startMs, ...shownAt.filter((t) => t >= startMs && t <= endMs).sort((a, b) => a - b), endMs];
  const gaps = times.slice(1).map((t, i) => t - times[i]);
  const freezes = gaps.filter((g) => g > FREEZE_MS);
  return {
    glass_ms: spread(delays),
    clock_reads: samples.length,
    clock_unreadable: probe?.unreadable ?? 0,
    freezes: freezes.length,
    freeze_ms_total: freezes.reduce((a, b) => a + b, 0),
    longest_gap_ms: gaps.length ? Math.max(...gaps) : null,
  };
}

function bytesOf(summary) {
  if (!summary) return 0;
  return [...summary.video, ...(summary.audio ? [summary.audio] : [])]
    .reduce((sum, entry) => sum + (entry.counters.bytesReceived ?? 0), 0);
}

// The bit rate of the media tracks and the audio's concealed share between two summaries of
// window.__vantrel.sampleMediaStats() taken `seconds` apart; null without media statistics.
export function mediaFigures(before, after, seconds) {
  if (!after) return null;
  const audio = (s, name) => s?.audio?.counters?.[name] ?? 0;
  const received = audio(after, 'totalSamplesReceived') - audio(before, 'totalSamplesReceived');
  const concealed = audio(after, 'concealedSamples') - audio(before, 'concealedSamples');
  const video = after.video[0] ?? null;
  return {
    kbps: seconds > 0 ? ((bytesOf(after) - bytesOf(before)) * 8) / 1000 / seconds : null,
    audio_concealed_percent: received > 0 ? (concealed * 100) / received : null,
    audio_samples_received: received,
    video: video && { codec: video.codec, width: video.width, height: video.height, fps: video.fps,
      jitterBufferMs: video.jitterBufferMs, lossPercent: video.lossPercent },
    audio_codec: after.audio?.codec ?? null,
    rttMs: after.rttMs,
  };
}
