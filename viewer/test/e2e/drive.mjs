#!/usr/bin/env node
// Drives the browser viewer in headless Chromium for end-to-end tests and prints one JSON
// result on standard output.
//
//   node drive.mjs --url URL --session ID [--password PW] (--actions JSON | --actions-file PATH)
//                  [--timeout-ms MS] [--chromium PATH] [--screenshot-dir DIR]
//                  [--device-scale-factor N]   (screen pixels per CSS pixel, 1 by default)
//                  [--answer-delay-ms N]   (each SDP answer goes to the host N ms late, answers in
//                                           order, everything else at once)
//
// Actions (a JSON array, run in order; each gives one entry of "results"). "window" is a window
// id or "input" (the view the viewer treats as the host's input window); x and y are window
// coordinates (relative to the window's top-left corner, in the window's own units).
//   {"action":"join", "wait":"joined"|"stopped"|"none", "session":.., "session_file":.., "password":..}
//       fill the form (session and password default to the command line's; "session_file" reads
//       the session id from a file, waiting until the file exists) and press Join
//   {"action":"leave"}                     press Leave and wait until the viewer has left
//   {"action":"wait_view", "window":W, "min_frames":1, "new_frames":0, "frame_width":.., "source":..}
//       wait until the view has shown that many frames (of that width; from that source: "jpeg"
//       frames or a "video" track) -> "view"
//   {"action":"wait_view", "window":W, "gone":true}   wait until the view is gone
//   {"action":"pixels", "window":W, "points":[[x,y],...]}  -> "pixels":[[r,g,b,a],...]
//   {"action":"decoded_pixels", "window":W, "points":[[x,y],...]}  media mode: the same from the
//       newest picture the browser decoded for the window at its own size, as the host sent it:
//       its hidden video, or the view's canvas where decoded frames are drawn into it unscaled
//       (an error when the view scales them) -> "pixels", "size":[w,h]
//   {"action":"click", "window":W, "x":..,"y":.., "button":"left"|"right"|"middle",
//    "modifiers":["Shift","Control","Alt","Meta"], "count":1}
//   {"action":"move", "window":W, "x":..,"y":..}
//   {"action":"scroll", "window":W, "x":..,"y":.., "dx":0, "dy":100}   (wheel pixels)
//   {"action":"key", "window":W, "key":"KeyA"|"Enter"|..., "modifiers":[...]}
//   {"action":"select_window", "window":N} / {"action":"deselect_window", "window":N}
//       -> "success", "captured" (the capture list the viewer knows afterwards)
//   {"action":"start_audio", "frequency":1000, "duration_ms":1500}
//       -> "clock_advanced", "start_time", "end_time", "level_db", "peak_hz", "energy"
//   {"action":"error", "timeout_ms":..}   wait for an error banner -> "text", "kind"
//   {"action":"status"}                    the banner as it is -> "text", "kind"
//   {"action":"measure", "ms":10000}       what the viewer received and showed over that time, from
//       its delivery log (delivery-figures.mjs): "fps_shown", "delay_ms", "fps_completed",
//       "complete_delay_ms", "kbytes_per_frame", "audio" (blocks_per_second, position_gaps,
//       arrival_gap_ms, and the player's "player" snapshot), "kbps" (the overlay's figure,
//       averaged over the time). With "window":W, also "glass" for that window
//       (glass-figures.mjs): "freezes" (gaps > 200 ms between presented pictures),
//       "longest_gap_ms", and with "glass":true the glass-to-glass delay read from the clock strip
//       the animated test window paints ("glass_ms" p50/p95/max, "clock_reads",
//       "clock_unreadable"; the window defaults to "input" then). With "media":true,
//       also "media": kbit/s of the media tracks and the audio's concealed share from getStats,
//       diffed over the time, and the video's codec, size, fps, jitter buffer and loss at the end
//   {"action":"stats"}                     the overlay's numbers and connection states, and
//       "overlay": what the overlay shows (label -> text; null while it is hidden)
//   {"action":"windows"}                   the host's window list as the viewer has it
//   {"action":"video_frames", "window":W, "ms":5000}   pictures of the window's video the view
//       showed and the browser decoded (getStats framesDecoded of its track) over that time ->
//       "shown", "decoded", "replaced" (decoded pictures a newer one replaced before the page
//       painted), "seconds", "feed" (how the view gets its pictures)
//   {"action":"screen_pixels", "window":W}   the view's canvas against what the page shows on the
//       screen (a screenshot at device pixels) -> "view" (sizes), "ratio" (devicePixelRatio),
//       "compared", "identical" (pixels equal in all channels), "max_difference", "offset" (the
//       screenshot's shift, in device pixels, that matched best)
//   {"action":"stream_mode", "mode":"media"|"jpeg"}  choose the mode with the switch (without
//       "mode": leave it) and wait until the host's reply, or its silence, has settled it ->
//       "stream_mode" (preference, mode, hostSupportsMedia, asked, connected, videoCodecs, error,
//       windowsByMid), "status"
//   {"action":"media_stats"}               the browser's statistics of the media tracks, read now
//       -> "media" (codec, size, fps, kbit/s, jitter buffer, loss, audio concealment; null in
//       JPEG mode)
//   {"action":"wait_ice", "states":["disconnected","failed"], "restarted":false}  until the ICE
//       state is one of these (with "restarted", also in an ICE session the host restarted
//       since the wait began) -> "ice", "seen" (every ICE state observed while waiting)
//   {"action":"ice_pair"}                  the candidate pair in use -> "pair":{"local":{"type",
//       "protocol","address","port"},"remote":{...},"state"} (waits until there is one)
//   {"action":"mark", "name":..}           writes "MARK name" to standard error at once, so that
//       a test can act at this point of the run
//   {"action":"wait", "ms":N}
//   {"action":"wait_for_file", "path":..}  announce "drive.mjs: waiting for PATH" on standard
//       error and wait until the file exists (lets a test act on the system mid-run) -> "text"
//   {"action":"screenshot", "name":"file.png"}  (needs --screenshot-dir)
// Result: {"ok":bool, "results":[{"action":..,"ok":bool, ...,"error"?:..}], "page_errors":[...]}.
// Exit status 0 when every action succeeded, 1 otherwise, 2 for a usage error. A failed action
// stops the run.
import { access, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

import { readClockStrip } from '../support/clock-strip.mjs';
import { deliveryFigures } from './delivery-figures.mjs';
import { glassFigures, installGlassProbe, mediaFigures, takeGlassProbe } from './glass-figures.mjs';

export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
];

function parseArgs(argv) {
  const options = { timeoutMs: 20000 };
  for (let i = 0; i < argv.length; i += 1) {
    const name = argv[i];
    const value = argv[i + 1];
    const take = () => {
      if (value === undefined) throw new Error(`${name} needs a value`);
      i += 1;
      return value;
    };
    switch (name) {
      case '--url': options.url = take(); break;
      case '--session': options.session = take(); break;
      case '--password': options.password = take(); break;
      case '--actions': options.actionsJson = take(); break;
      case '--actions-file': options.actionsFile = take(); break;
      case '--timeout-ms': options.timeoutMs = Number(take()); break;
      case '--chromium': options.chromium = take(); break;
      case '--screenshot-dir': options.screenshotDir = take(); break;
      case '--device-scale-factor': options.deviceScaleFactor = Number(take()); break;
      case '--answer-delay-ms': options.answerDelayMs = Number(take()); break;
      default: throw new Error(`unknown argument ${name}`);
    }
  }
  if (!options.url) throw new Error('--url is required');
  if (options.actionsJson === undefined && options.actionsFile === undefined) throw new Error('--actions or --actions-file is required');
  return options;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs in the page before its scripts: holds each relayed SDP answer back for `delayMs`, keeping
// the answers in their order and letting every other message through at once.
function delayAnswers(delayMs) {
  const send = WebSocket.prototype.send;
  let last = Promise.resolve();
  WebSocket.prototype.send = function sendLater(data) {
    let answer = false;
    try {
      const message = JSON.parse(data);
      answer = message.type === 'relay' && message.payload?.type === 'answer';
    } catch {
      // Not JSON: not an answer.
    }
    if (!answer) return send.call(this, data);
    const due = performance.now() + delayMs;
    last = last.then(() => new Promise((resolve) => setTimeout(resolve, Math.max(0, due - performance.now()))))
      .then(() => send.call(this, data));
    return undefined;
  };
}

// The contents of a file once it exists.
async function fileText(path, timeoutMs) {
  await until(() => access(path).then(() => true, () => false), timeoutMs, `the file ${path}`);
  return readFile(path, 'utf8');
}

async function until(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(50);
  }
}

const MODIFIER_KEYS = { Shift: 'Shift', Control: 'Control', Alt: 'Alt', Meta: 'Meta', Command: 'Meta' };

class Driver {
  constructor(page, options) {
    this.page = page;
    this.options = options;
  }

  async windowId(ref) {
    if (ref === 'input' || ref === undefined) {
      return until(() => this.page.evaluate(() => window.__vantrel.inputWindowId), this.options.timeoutMs, 'the input window');
    }
    return String(ref);
  }

  view(id) {
    return this.page.evaluate((windowId) => window.__vantrel.view(windowId), id);
  }

  // Page coordinates of a point given in window coordinates. Right after a frame of a new size
  // the canvas may still have the old layout: the box is taken once it has the window's aspect.
  async pagePoint(id, x, y) {
    const canvas = this.page.locator(`.view[data-window-id="${id}"] canvas`);
    const settled = async () => {
      const box = await canvas.boundingBox();
      const info = await this.view(id);
      if (!box || !info) throw new Error(`window ${id} has no view`);
      const aspect = (box.width / box.height) / (info.windowWidth / info.windowHeight);
      return Math.abs(aspect - 1) < 0.02 ? { box, info } : null;
    };
    const { box, info } = await until(settled, 5000, `the view of window ${id} to take the window's shape`);
    return {
      x: box.x + ((x + 0.5) / info.windowWidth) * box.width,
      y: box.y + ((y + 0.5) / info.windowHeight) * box.height,
    };
  }

  async withModifiers(modifiers = [], body) {
    const keys = modifiers.map((m) => {
      if (!MODIFIER_KEYS[m]) throw new Error(`unknown modifier ${m}`);
      return MODIFIER_KEYS[m];
    });
    for (const key of keys) await this.page.keyboard.down(key);
    try {
      await body();
    } finally {
      for (const key of [...keys].reverse()) await this.page.keyboard.up(key);
    }
  }

  async focusView(id) {
    await this.page.locator(`.view[data-window-id="${id}"] canvas`).focus();
  }

  async run(step) {
    const page = this.page;
    const timeout = step.timeout_ms ?? this.options.timeoutMs;
    switch (step.action) {
      case 'join': {
        const session = step.session_file !== undefined ? (await fileText(step.session_file, timeout)).trim() : step.session;
        await page.fill('#session-id', session ?? this.options.session ?? '');
        await page.fill('#password', step.password ?? this.options.password ?? '');
        const joins = await page.evaluate(() => window.__vantrel.joinCount);
        await page.click('#join');
        const wanted = step.wait ?? 'joined';
        if (wanted !== 'none') {
          await until(() => page.evaluate(({ w, joins }) => window.__vantrel.joinCount > joins
            && window.__vantrel.signalingState === w, { w: wanted, joins }), timeout, `signaling state ${wanted}`);
        }
        return { state: await page.evaluate(() => window.__vantrel.signalingState), status: await page.evaluate(() => window.__vantrel.status) };
      }
      case 'leave': {
        const joins = await page.evaluate(() => window.__vantrel.joinCount);
        await page.click('#leave');
        await until(() => page.evaluate((joins) => window.__vantrel.joinCount === joins
          && window.__vantrel.signalingState === 'stopped', joins), timeout, 'the viewer to leave');
        return { status: await page.evaluate(() => window.__vantrel.status) };
      }
      case 'wait_view': {
        const id = await this.windowId(step.window);
        if (step.gone) {
          await until(async () => (await this.view(id)) === null, timeout, `the view of window ${id} to go`);
          return { view: null, status: await page.evaluate(() => window.__vantrel.status) };
        }
        const before = (await this.view(id))?.framesShown ?? 0;
        const needed = Math.max(step.min_frames ?? 1, before + (step.new_frames ?? 0));
        const sized = (v) => (step.frame_width === undefined || v.frameWidth === step.frame_width)
          && (step.source === undefined || v.source === step.source);
        const info = await until(async () => {
          const v = await this.view(id);
          return v && v.framesShown >= needed && sized(v) ? v : null;
        }, timeout, `${needed} frames of window ${id}${step.frame_width === undefined ? '' : ` ${step.frame_width} pixels wide`}${step.source ? ` from ${step.source}` : ''}`);
        return { view: info };
      }
      case 'pixels': {
        const id = await this.windowId(step.window);
        const pixels = await page.evaluate(({ windowId, points }) => {
          const info = window.__vantrel.view(windowId);
          const canvas = document.querySelector(`.view[data-window-id="${windowId}"] canvas`);
          const g = canvas.getContext('2d');
          return points.map(([x, y]) => {
            const px = Math.min(canvas.width - 1, Math.floor(((x + 0.5) / info.windowWidth) * canvas.width));
            const py = Math.min(canvas.height - 1, Math.floor(((y + 0.5) / info.windowHeight) * canvas.height));
            return [...g.getImageData(px, py, 1, 1).data];
          });
        }, { windowId: id, points: step.points });
        return { window: id, pixels };
      }
      case 'decoded_pixels': {
        const id = await this.windowId(step.window);
        const result = await page.evaluate(({ windowId, points }) => {
          // A hidden <video> holds the newest picture where the view is fed from one; decoded
          // VideoFrames are drawn into the view's canvas, which holds them unscaled when the
          // window fits its view.
          const video = document.querySelector(`video[data-window-id="${windowId}"]`);
          let canvas;
          if (video && video.videoWidth) {
            canvas = document.createElement('canvas');
            canvas.width = video.videoWidth;
            canvas.height = video.videoHeight;
            canvas.getContext('2d', { willReadFrequently: true }).drawImage(video, 0, 0);
          } else {
            const info = window.__vantrel.view(windowId);
            canvas = document.querySelector(`.view[data-window-id="${windowId}"] canvas`);
            if (!info || !canvas || !info.framesShown) return { error: 'no decoded picture' };
            if (canvas.width !== info.frameWidth || canvas.height !== info.frameHeight) {
              return { error: `the view scales the picture (${info.frameWidth}x${info.frameHeight} in ${canvas.width}x${canvas.height})` };
            }
          }
          const g = canvas.getContext('2d', { willReadFrequently: true });
          const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
          const pixels = points.map(([x, y]) => {
            const i = (Math.min(y, canvas.height - 1) * canvas.width + Math.min(x, canvas.width - 1)) * 4;
            return [data[i], data[i + 1], data[i + 2], data[i + 3]];
          });
          return { pixels, size: [canvas.width, canvas.height] };
        }, { windowId: id, points: step.points });
        if (result.error) throw new Error(result.error);
        return { window: id, ...result };
      }
      case 'click': {
        const id = await this.windowId(step.window);
        const at = await this.pagePoint(id, step.x, step.y);
        await page.mouse.move(at.x, at.y);
        await this.focusView(id);
        await this.withModifiers(step.modifiers, () => page.mouse.click(at.x, at.y, { button: step.button ?? 'left', clickCount: step.count ?? 1 }));
        return { window: id };
      }
      case 'move': {
        const id = await this.windowId(step.window);
        const at = await this.pagePoint(id, step.x, step.y);
        await page.mouse.move(at.x, at.y, { steps: step.steps ?? 1 });
        return { window: id };
      }
      case 'scroll': {
        const id = await this.windowId(step.window);
        const at = await this.pagePoint(id, step.x, step.y);
        await page.mouse.move(at.x, at.y);
        await page.mouse.wheel(step.dx ?? 0, step.dy ?? 0);
        return { window: id };
      }
      case 'key': {
        const id = await this.windowId(step.window);
        await this.focusView(id);
        await this.withModifiers(step.modifiers, () => page.keyboard.press(step.key));
        return { window: id };
      }
      case 'select_window':
      case 'deselect_window': {
        const id = String(step.window);
        const select = step.action === 'select_window';
        const item = page.locator(`#windows li[data-window-id="${id}"]`);
        await item.waitFor({ timeout });
        await until(() => item.locator('button').isEnabled(), timeout, `the button of window ${id}`);
        const label = await item.locator('button').textContent();
        if ((label === 'Select') !== select) throw new Error(`window ${id} is ${select ? 'already' : 'not'} selected`);
        const before = await page.evaluate(() => window.__vantrel.statusCount);
        await item.locator('button').click();
        // The reply's banner may be replaced at once (by "Connected to the host.", say): look
        // at every banner shown since the click.
        const status = await until(async () => {
          const shown = await page.evaluate((seq) => window.__vantrel.statusesSince(seq), before);
          return shown.find((s) => /showing|did not share|could not stop|Not connected/.test(s.text)) ?? null;
        }, timeout, `the host's reply about window ${id}`);
        return {
          window: id,
          success: status.kind === 'ok',
          status,
          captured: await page.evaluate(() => window.__vantrel.capturedWindowIds),
        };
      }
      case 'start_audio': {
        const frequency = step.frequency ?? 1000;
        const durationMs = step.duration_ms ?? 1500;
        await page.click('#audio-start');
        await until(() => page.evaluate(() => window.__vantrel.audio.started), timeout, 'the audio to start');
        return page.evaluate(async ({ frequency, durationMs }) => {
          const audio = window.__vantrel.audio;
          const context = audio.context;
          const analyser = context.createAnalyser();
          analyser.fftSize = 8192;
          analyser.smoothingTimeConstant = 0;
          audio.meter.connect(analyser);
          const startTime = context.currentTime;
          const bins = new Float32Array(analyser.frequencyBinCount);
          const binHz = context.sampleRate / analyser.fftSize;
          let best = { level: -Infinity, peakHz: 0, peakLevel: -Infinity };
          const deadline = performance.now() + durationMs;
          while (performance.now() < deadline) {
            await new Promise((r) => setTimeout(r, 100));
            analyser.getFloatFrequencyData(bins);
            const target = Math.round(frequency / binHz);
            let level = -Infinity;
            for (let b = Math.max(0, target - 2); b <= Math.min(bins.length - 1, target + 2); b += 1) level = Math.max(level, bins[b]);
            let peak = 0;
            for (let b = 1; b < bins.length; b += 1) if (bins[b] > bins[peak]) peak = b;
            if (level > best.level) best = { level, peakHz: peak * binHz, peakLevel: bins[peak] };
          }
          audio.meter.disconnect(analyser);
          const endTime = context.currentTime;
          return {
            clock_advanced: endTime > startTime,
            start_time: startTime,
            end_time: endTime,
            level_db: Number.isFinite(best.level) ? best.level : null,
            peak_hz: best.peakHz,
            energy: Number.isFinite(best.level) && best.level > -60 && Math.abs(best.peakHz - frequency) <= 3 * binHz,
            buffer: audio.snapshot(),
          };
        }, { frequency, durationMs });
      }
      case 'error': {
        const status = await until(async () => {
          const s = await page.evaluate(() => window.__vantrel.status);
          return s.kind === 'error' ? s : null;
        }, timeout, 'an error message');
        return status;
      }
      case 'status':
        return page.evaluate(() => window.__vantrel.status);
      case 'measure': {
        const ms = step.ms ?? 10000;
        const glassWindow = step.glass || step.window !== undefined ? await this.windowId(step.window) : null;
        if (step.glass) await page.evaluate(`(${installGlassProbe})(${JSON.stringify(glassWindow)}, ${readClockStrip})`);
        const mediaBefore = step.media ? await page.evaluate(() => window.__vantrel.sampleMediaStats()) : null;
        const start = await page.evaluate(() => {
          const all = window.__vantrel.deliveries();
          return { cursor: all.cursor, lastAudio: all.audio[all.audio.length - 1] ?? null };
        });
        const startedAt = Date.now();
        const rates = [];
        while (Date.now() - startedAt < ms) {
          await sleep(Math.min(1000, ms - (Date.now() - startedAt)));
          rates.push(await page.evaluate(() => window.__vantrel.stats().kbps));
        }
        const seconds = (Date.now() - startedAt) / 1000;
        const log = await page.evaluate((cursor) => window.__vantrel.deliveries(cursor), start.cursor);
        const figures = deliveryFigures(log, seconds, start.lastAudio);
        figures.kbps = rates.length ? rates.reduce((a, b) => a + b, 0) / rates.length : null;
        figures.audio.player = await page.evaluate(() => window.__vantrel.audio.snapshot());
        if (glassWindow !== null) {
          const probe = step.glass ? await page.evaluate(`(${takeGlassProbe})()`) : null;
          const shownAt = log.shown.filter((e) => String(e.windowId) === glassWindow).map((e) => e.atMs);
          figures.glass = glassFigures(probe, shownAt, startedAt, startedAt + seconds * 1000);
        }
        if (step.media) {
          const mediaAfter = await page.evaluate(() => window.__vantrel.sampleMediaStats());
          figures.media = mediaFigures(mediaBefore, mediaAfter, seconds);
        }
        return figures;
      }
      case 'stats':
        return page.evaluate(() => ({
          ...window.__vantrel.stats(),
          signaling: window.__vantrel.signalingState,
          peer: window.__vantrel.peerState,
          // What the overlay shows: its label -> its text.
          overlay: document.getElementById('stats').hidden ? null : Object.fromEntries(
            [...document.querySelectorAll('#stats dt')].filter((dt) => dt.getClientRects().length > 0)
              .map((dt) => [dt.textContent, dt.nextElementSibling.textContent]),
          ),
        }));
      case 'stream_mode': {
        if (step.mode !== undefined) {
          if (!['media', 'jpeg'].includes(step.mode)) throw new Error(`unknown stream mode ${step.mode}`);
          await page.check(`input[name="stream-mode"][value="${step.mode}"]`);
        }
        // Settled: the connection is up and no request waits for its reply (the host's silence
        // counts after a few seconds).
        const streamMode = await until(() => page.evaluate(() => {
          const s = window.__vantrel.streamMode;
          return s.connected && s.asked === null ? s : null;
        }), timeout, 'the host to settle the stream mode');
        return { stream_mode: streamMode, status: await page.evaluate(() => window.__vantrel.status) };
      }
      case 'media_stats':
        return { media: await page.evaluate(() => window.__vantrel.sampleMediaStats()) };
      case 'video_frames': {
        const id = await this.windowId(step.window);
        const sample = () => page.evaluate(async (windowId) => {
          // The counters as of now: the viewer keeps its last summary when asked again within
          // half a second of it, and a stale count of decoded pictures against a current count
          // of shown ones would make pictures look lost.
          let media = null;
          for (let attempt = 0; attempt < 20; attempt += 1) {
            media = await window.__vantrel.sampleMediaStats();
            if (media && Date.now() - media.timestamp < 100) break;
            await new Promise((resolve) => setTimeout(resolve, 50));
          }
          const video = media?.video.find((v) => v.windowId === windowId);
          return {
            shown: window.__vantrel.view(windowId)?.framesShown ?? 0,
            decoded: video?.counters.framesDecoded ?? null,
            feed: window.__vantrel.feeds.find((f) => f.windowId === windowId)?.kind ?? null,
            replaced: window.__vantrel.feeds.find((f) => f.windowId === windowId)?.replaced ?? 0,
            at: performance.now(),
          };
        }, id);
        const before = await sample();
        await sleep(step.ms ?? 5000);
        const after = await sample();
        if (before.decoded === null || after.decoded === null) throw new Error(`window ${id} has no video statistics`);
        return {
          window: id, feed: after.feed, shown: after.shown - before.shown, decoded: after.decoded - before.decoded,
          replaced: after.replaced - before.replaced,
          seconds: (after.at - before.at) / 1000,
        };
      }
      case 'screen_pixels': {
        const id = await this.windowId(step.window);
        const canvas = page.locator(`.view[data-window-id="${id}"] canvas`);
        // The canvas is read, the screen taken, and the two compared if no new picture came in
        // between.
        for (let attempt = 0; ; attempt += 1) {
          const shownBefore = await page.evaluate((windowId) => {
            const c = document.querySelector(`.view[data-window-id="${windowId}"] canvas`);
            window.__vantrelDrawn = c.getContext('2d').getImageData(0, 0, c.width, c.height);
            return window.__vantrel.view(windowId).framesShown;
          }, id);
          const box = await canvas.boundingBox();
          const ratio = await page.evaluate(() => devicePixelRatio);
          // A margin of a pixel all round, for a canvas the page placed between device pixels.
          const margin = 1 / ratio;
          const clip = { x: box.x - margin, y: box.y - margin, width: box.width + 2 * margin, height: box.height + 2 * margin };
          const png = await page.screenshot({ clip, scale: 'device', animations: 'disabled' });
          const result = await page.evaluate(async ({ windowId, data, shownBefore }) => {
            const view = window.__vantrel.view(windowId);
            if (view.framesShown !== shownBefore) return null;
            const drawn = window.__vantrelDrawn;
            const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
            const shot = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
            const copy = new OffscreenCanvas(shot.width, shot.height).getContext('2d');
            copy.drawImage(shot, 0, 0);
            const screen = copy.getImageData(0, 0, shot.width, shot.height).data;
            const compare = (dx, dy) => {
              let identical = 0;
              let compared = 0;
              let worst = 0;
              for (let y = 0; y < drawn.height; y += 1) {
                const sy = y + dy;
                if (sy < 0 || sy >= shot.height) continue;
                for (let x = 0; x < drawn.width; x += 1) {
                  const sx = x + dx;
                  if (sx < 0 || sx >= shot.width) continue;
                  const a = (y * drawn.width + x) * 4;
                  const b = (sy * shot.width + sx) * 4;
                  const d = drawn.data;
                  const difference = Math.max(Math.abs(d[a] - screen[b]), Math.abs(d[a + 1] - screen[b + 1]), Math.abs(d[a + 2] - screen[b + 2]));
                  compared += 1;
                  if (difference === 0) identical += 1;
                  worst = Math.max(worst, difference);
                }
              }
              return { compared, identical, max_difference: worst, offset: [dx, dy] };
            };
            let best = null;
            for (const dy of [0, 1, 2]) {
              for (const dx of [0, 1, 2]) {
                const r = compare(dx, dy);
                if (!best || r.identical > best.identical) best = r;
              }
            }
            return { window: windowId, view, ratio: devicePixelRatio, ...best };
          }, { windowId: id, data: png.toString('base64'), shownBefore });
          if (result) return result;
          if (attempt >= 20) throw new Error(`window ${id} kept changing while the screen was taken`);
        }
      }
      case 'windows':
        return { windows: await page.evaluate(() => window.__vantrel.windows), captured: await page.evaluate(() => window.__vantrel.capturedWindowIds) };
      case 'wait_ice': {
        const wanted = step.states ?? ['connected', 'completed'];
        const seen = [];
        const startUfrag = (await page.evaluate(() => window.__vantrel.peerState))?.remoteUfrag ?? null;
        const ice = await until(async () => {
          const peer = await page.evaluate(() => window.__vantrel.peerState);
          const state = peer?.ice ?? 'none';
          if (seen[seen.length - 1] !== state) seen.push(state);
          if (step.restarted && (peer?.remoteUfrag ?? null) === startUfrag) return null;
          return wanted.includes(state) ? state : null;
        }, timeout, `ICE state ${wanted.join(' or ')}${step.restarted ? ' after an ICE restart' : ''}`);
        return { ice, seen };
      }
      case 'ice_pair': {
        const pair = await until(() => page.evaluate(() => window.__vantrel.selectedCandidatePair()), timeout, 'a selected candidate pair');
        return { pair };
      }
      case 'mark':
        process.stderr.write(`MARK ${step.name ?? ''}\n`);
        return {};
      case 'wait':
        await sleep(step.ms ?? 1000);
        return {};
      case 'wait_for_file':
        process.stderr.write(`drive.mjs: waiting for ${step.path}\n`);
        return { text: await fileText(step.path, timeout) };
      case 'screenshot': {
        if (!this.options.screenshotDir) throw new Error('screenshot needs --screenshot-dir');
        const path = join(this.options.screenshotDir, step.name ?? 'viewer.png');
        await page.screenshot({ path });
        return { path };
      }
      default:
        throw new Error(`unknown action ${JSON.stringify(step.action)}`);
    }
  }
}

export async function drive(options) {
  const actions = options.actions ?? JSON.parse(options.actionsJson ?? await readFile(options.actionsFile, 'utf8'));
  if (!Array.isArray(actions)) throw new Error('actions must be a JSON array');
  const { chromium } = await import('playwright-core');
  const profile = await mkdtemp(join(tmpdir(), 'vantrel-drive-'));
  const pageErrors = [];
  const results = [];
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: options.chromium ?? '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 1280, height: 800 },
      deviceScaleFactor: options.deviceScaleFactor ?? 1,
    });
    await context.grantPermissions(['microphone']);
    const page = context.pages()[0] ?? await context.newPage();
    if (options.answerDelayMs > 0) await page.addInitScript(delayAnswers, options.answerDelayMs);
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    page.on('console', (message) => { if (message.type() === 'error') pageErrors.push(message.text()); });
    await page.goto(options.url);
    await page.waitForFunction(() => window.__vantrel !== undefined, null, { timeout: options.timeoutMs });
    const driver = new Driver(page, options);
    for (const step of actions) {
      try {
        results.push({ action: step.action, ok: true, ...(await driver.run(step)) });
      } catch (error) {
        results.push({ action: step.action, ok: false, error: error.message });
        break;
      }
    }
  } catch (error) {
    return { ok: false, error: error.message, results, page_errors: pageErrors };
  } finally {
    await context?.close().catch(() => {});
    await rm(profile, { recursive: true, force: true });
  }
  const ok = results.length === actions.length && results.every((r) => r.ok);
  return { ok, results, page_errors: pageErrors };
}

const isMain = process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href;
if (isMain) {
  if (process.env.NODE_TEST_CONTEXT && process.argv.length <= 2) {
    // Picked up by `node --test` on the whole folder: this is a tool, not a test.
    process.exit(0);
  }
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`drive.mjs: ${error.message}\nusage: node drive.mjs --url URL --session ID [--password PW] (--actions JSON | --actions-file PATH) [--timeout-ms MS]\n`);
    process.exit(2);
  }
  const result = await drive(options);
  process.stdout.write(`${JSON.stringify(result)}\n`);
  process.exit(result.ok ? 0 : 1);
}
