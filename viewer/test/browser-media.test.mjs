// Media mode in a real Chromium: the test host page (test/support/host-page.mjs) streams each
// captured window as a canvas video track and a 1 kHz oscillator as an audio track over real
// WebRTC on loopback; the viewer plays them in its views, through drive.mjs and directly.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeSignalingServer } from './support/fake-signaling-server.mjs';
import { browserSkip, drive, eventually, launchBrowser, openHost } from './support/browser.mjs';

const skip = await browserSkip();

const one = (result, name) => result.results.find((r) => r.action === name);
const near = (pixel, rgb) => rgb.every((c, i) => Math.abs(pixel[i] - c) <= 32);

describe('media mode in Chromium', { skip }, () => {
  let server;
  let browser;
  let host;

  before(async () => {
    server = await startFakeSignalingServer();
    browser = await launchBrowser();
    host = await openHost(browser.context, server.url, '?media=1');
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  const hostState = (page = host.page) => page.evaluate(() => {
    const s = window.hostState;
    return { inputs: s.inputs, errors: s.errors, mediaRequests: s.mediaRequests, lastAnswerSdp: s.lastAnswerSdp };
  });

  test('drive.mjs: windows arrive as video tracks, input maps to window units, tracks follow the selection, the tone plays', async () => {
    // The mode is read once video arrives: a reply that comes after the viewer's wait for it (a
    // loaded machine) still switches the viewer, but the mode would read 'jpeg' until then.
    const actions = [
      { action: 'join' },
      { action: 'wait_view', window: 'input', min_frames: 3, source: 'video' },
      { action: 'stream_mode' },
      { action: 'pixels', window: 'input', points: [[160, 100], [480, 100], [160, 300], [480, 300]] },
      { action: 'click', window: 'input', x: 100, y: 50, button: 'right' },
      { action: 'select_window', window: 202 },
      { action: 'wait_view', window: 202, min_frames: 3, source: 'video' },
      { action: 'pixels', window: 202, points: [[60, 160], [180, 160]] },
      { action: 'deselect_window', window: 202 },
      { action: 'wait_view', window: 202, gone: true },
      { action: 'start_audio', frequency: 1000, duration_ms: 2000 },
      { action: 'media_stats' },
      { action: 'stats' },
    ];
    const { code, result, stdout, stderr } = await drive(['--url', server.url, '--session', host.sessionId, '--actions', JSON.stringify(actions)]);
    assert.ok(result, `no JSON from drive.mjs: ${stdout} ${stderr}`);
    assert.equal(code, 0, JSON.stringify(result));
    assert.deepEqual(result.page_errors, []);

    const mode = one(result, 'stream_mode').stream_mode;
    assert.equal(mode.mode, 'media');
    assert.equal(mode.hostSupportsMedia, true);
    assert.ok(Object.values(mode.windowsByMid).includes('101'), JSON.stringify(mode));

    const [quadrants, plugin] = result.results.filter((r) => r.action === 'pixels');
    [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]].forEach((rgb, i) => assert.ok(near(quadrants.pixels[i], rgb), `quadrant ${i}: ${quadrants.pixels[i]}`));
    assert.ok(near(plugin.pixels[0], [255, 255, 0]) && near(plugin.pixels[1], [255, 0, 255]), JSON.stringify(plugin.pixels));
    const inputView = one(result, 'wait_view').view;
    // The encoder may send the video smaller than the window; input still counts window units.
    assert.deepEqual([inputView.windowWidth, inputView.windowHeight], [640, 400], JSON.stringify(inputView));

    const deselected = one(result, 'deselect_window');
    assert.equal(deselected.success, true);
    assert.deepEqual(deselected.captured, ['101']);

    const audio = one(result, 'start_audio');
    assert.equal(audio.energy, true, JSON.stringify(audio));
    assert.equal(audio.buffer.track, true, 'the tone came through the Opus track');

    const { media } = one(result, 'media_stats');
    const [video] = media.video;
    assert.equal(video.codec, 'VP8');
    assert.equal(video.windowId, '101');
    assert.ok(video.width > 0 && video.height > 0 && video.fps > 0, JSON.stringify(video));
    assert.equal(media.audio.codec, 'opus');
    assert.equal(media.audio.channels, 2);
    assert.ok(media.audio.counters.totalSamplesReceived > 0 && media.audio.concealedPercent !== null, JSON.stringify(media.audio));
    assert.ok(media.rttMs !== null && video.jitterBufferMs !== null && video.lossPercent !== null, JSON.stringify(media));
    const { overlay } = one(result, 'stats');
    assert.equal(overlay.Mode, 'media');
    assert.match(overlay.Video, /^VP8 \d+×\d+, [\d.]+ fps, \d+ kbit\/s$/);
    assert.match(overlay['Round trip'], /ms$/);
    assert.match(overlay['Audio delay'], /^\d+ ms \(jitter buffer \d+, output \d+\)$/);
    assert.equal(overlay.Quality, undefined, 'the JPEG figures are not shown');

    const state = await hostState();
    assert.deepEqual(state.errors, []);
    assert.match(state.lastAnswerSdp, /a=fmtp:111 .*stereo=1/);
    const buttons = state.inputs.filter((e) => e.type === 'mouse_down' || e.type === 'mouse_up');
    assert.deepEqual(buttons, [
      { type: 'mouse_down', button: 'right', x: 100, y: 50 },
      { type: 'mouse_up', button: 'right', x: 100, y: 50 },
    ]);
  });

  test('the switch goes to JPEG frames and back, and the choice is kept', async () => {
    const page = await browser.context.newPage();
    const view = () => page.evaluate(() => window.__vantrel.view('101'));
    const shows = async (source) => {
      const start = (await view())?.framesShown ?? 0;
      await eventually(async () => {
        const v = await view();
        return v?.source === source && v.framesShown >= start + 3;
      }, { what: `frames from ${source}` });
    };
    try {
      await page.goto(`${server.url}?session=${host.sessionId}`);
      await shows('video');
      // Every decoded frame is handed to the view: no hidden video in between.
      assert.deepEqual((await page.evaluate(() => window.__vantrel.feeds)).map((f) => [f.windowId, f.kind]), [['101', 'frames']]);
      assert.equal(await page.locator('#feeds video').count(), 0);
      await page.check('input[name="stream-mode"][value="jpeg"]');
      await shows('jpeg');
      assert.equal(await page.evaluate(() => window.__vantrel.streamMode.mode), 'jpeg');
      assert.deepEqual(await page.evaluate(() => window.__vantrel.feeds), [], 'the stopped track left no feed behind');
      // The data channel's audio blocks come back too.
      const blocks = await page.evaluate(() => window.__vantrel.audio.snapshot().blocks);
      await eventually(async () => (await page.evaluate(() => window.__vantrel.audio.snapshot().blocks)) > blocks + 5, { what: 'audio blocks' });

      // A new visit asks for JPEG, that is: does not ask.
      await page.reload();
      await shows('jpeg');
      assert.equal(await page.isChecked('input[name="stream-mode"][value="jpeg"]'), true);
      assert.equal(await page.evaluate(() => window.__vantrel.streamMode.mode), 'jpeg');

      await page.check('input[name="stream-mode"][value="media"]');
      await shows('video');
      assert.deepEqual((await hostState()).errors, []);
    } finally {
      await page.close();
    }
  });

  test('a refusal is shown and a host that does not answer keeps the data channel', async () => {
    const page = await browser.context.newPage();
    const refusing = await openHost(browser.context, server.url, '?media=refuse&audio=0');
    const silent = await openHost(browser.context, server.url, '?audio=0');
    try {
      await page.goto(`${server.url}?session=${refusing.sessionId}`);
      await eventually(() => page.evaluate(() => window.__vantrel.streamMode.error !== null), { what: 'the refusal' });
      const banners = await page.evaluate(() => window.__vantrel.statusesSince(0).map((b) => b.text));
      assert.ok(banners.some((text) => /did not switch to media mode: media mode is off on this host/.test(text)), JSON.stringify(banners));
      assert.equal(await page.evaluate(() => window.__vantrel.streamMode.mode), 'jpeg');

      await page.goto(`${server.url}?session=${silent.sessionId}`);
      await eventually(() => page.evaluate(() => window.__vantrel.streamMode.hostSupportsMedia === false), { what: 'the fallback' });
      const frames = await page.evaluate(() => window.__vantrel.view('101').framesShown);
      await eventually(async () => (await page.evaluate(() => window.__vantrel.view('101').framesShown)) > frames + 2, { what: 'JPEG frames' });
      assert.match(await page.textContent('#mode-state'), /does not offer media mode/);
      assert.equal((await hostState(silent.page)).mediaRequests.length, 1);
    } finally {
      await page.close();
      await refusing.page.close();
      await silent.page.close();
    }
  });
});
