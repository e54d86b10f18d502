// The viewer in a real Chromium against a test signaling server and a test host page that
// streams over real WebRTC: through drive.mjs as the end-to-end tests use it, and directly for
// reconnection, ICE restarts and input release.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeSignalingServer } from './support/fake-signaling-server.mjs';
import { browserSkip, drive, eventually, launchBrowser, openHost } from './support/browser.mjs';

const skip = await browserSkip();

const byAction = (result, name) => result.results.filter((r) => r.action === name);

describe('viewer in Chromium', { skip }, () => {
  let server;
  let browser;
  let host;

  before(async () => {
    server = await startFakeSignalingServer();
    browser = await launchBrowser();
    host = await openHost(browser.context, server.url);
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  const hostState = () => host.page.evaluate(() => {
    const s = window.hostState;
    return { inputs: s.inputs, answers: s.answers, offers: s.offers, errors: s.errors, clientCandidates: s.clientCandidates };
  });

  test('drive.mjs: join, see the windows, click and type into the input window, select windows, hear the tone', async () => {
    const inputsBefore = (await hostState()).inputs.length;
    const actions = [
      { action: 'join' },
      { action: 'wait_view', window: 'input', min_frames: 3 },
      { action: 'pixels', window: 'input', points: [[160, 100], [480, 100], [160, 300], [480, 300]] },
      { action: 'click', window: 'input', x: 100, y: 50, button: 'right', modifiers: ['Shift'] },
      { action: 'key', window: 'input', key: 'a', modifiers: ['Meta'] },
      { action: 'key', window: 'input', key: 'Enter' },
      { action: 'scroll', window: 'input', x: 320, y: 200, dy: 120 },
      { action: 'wait', ms: 300 },
      { action: 'select_window', window: 202 },
      { action: 'wait_view', window: 202 },
      { action: 'pixels', window: 202, points: [[60, 160], [180, 160]] },
      { action: 'select_window', window: 303 },
      { action: 'deselect_window', window: 202 },
      { action: 'start_audio', frequency: 1000, duration_ms: 2000 },
      { action: 'stats' },
    ];
    const { code, result, stdout, stderr } = await drive(['--url', server.url, '--session', host.sessionId, '--actions', JSON.stringify(actions)]);
    assert.ok(result, `no JSON from drive.mjs: ${stdout} ${stderr}`);
    assert.equal(code, 0, JSON.stringify(result));
    assert.ok(result.ok);
    assert.deepEqual(result.page_errors, []);

    const near = (pixel, rgb) => rgb.every((c, i) => Math.abs(pixel[i] - c) <= 24);
    const [quadrants, plugin] = byAction(result, 'pixels');
    [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]].forEach((rgb, i) => assert.ok(near(quadrants.pixels[i], rgb), `quadrant ${i}: ${quadrants.pixels[i]}`));
    assert.ok(near(plugin.pixels[0], [255, 255, 0]) && near(plugin.pixels[1], [255, 0, 255]), JSON.stringify(plugin.pixels));

    const [inputView, pluginView] = byAction(result, 'wait_view').map((r) => r.view);
    assert.equal(inputView.windowId, '101', 'the input window is the first of the capture list');
    assert.equal(inputView.interactive, true);
    assert.equal(pluginView.interactive, false, 'other windows are view-only');

    const [selected, refused, deselected] = [...byAction(result, 'select_window'), ...byAction(result, 'deselect_window')];
    assert.equal(selected.success, true);
    assert.deepEqual(selected.captured, ['101', '202']);
    assert.equal(refused.success, false);
    assert.match(refused.status.text, /did not share/);
    assert.equal(deselected.success, true);
    assert.deepEqual(deselected.captured, ['101']);

    const [audio] = byAction(result, 'start_audio');
    assert.equal(audio.clock_advanced, true);
    assert.equal(audio.energy, true, JSON.stringify(audio));
    const [stats] = byAction(result, 'stats');
    assert.equal(stats.peer.ice, 'connected');
    assert.ok(stats.fps > 0 && stats.kbps > 0 && stats.delayMs !== null);

    const inputs = (await hostState()).inputs.slice(inputsBefore);
    const keys = inputs.filter((e) => e.type.startsWith('key')).map((e) => `${e.type}:${e.key_code}:${['shift', 'control', 'alt', 'command'].filter((m) => e.modifiers[m]).join('+')}`);
    assert.deepEqual(keys, [
      'key_down:56:shift', 'key_up:56:',
      'key_down:55:command', 'key_down:0:command', 'key_up:0:command', 'key_up:55:',
      'key_down:36:', 'key_up:36:',
    ]);
    const buttons = inputs.filter((e) => e.type === 'mouse_down' || e.type === 'mouse_up');
    assert.deepEqual(buttons, [
      { type: 'mouse_down', button: 'right', x: 100, y: 50 },
      { type: 'mouse_up', button: 'right', x: 100, y: 50 },
    ]);
    assert.ok(inputs.some((e) => e.type === 'mouse_move'), 'moves reach the host');
    const scrolls = inputs.filter((e) => e.type === 'scroll');
    assert.deepEqual(scrolls, [{ type: 'scroll', dx: 0, dy: 3, x: 320, y: 200 }]);
  });

  test('drive.mjs reports the error messages of refused joins', async () => {
    const locked = server.createSession({ password: 'open sesame' });
    const actions = [
      { action: 'join', wait: 'stopped', session: locked, password: '' },
      { action: 'error' },
      { action: 'join', wait: 'stopped', session: locked, password: 'guess' },
      { action: 'error' },
      { action: 'join', wait: 'stopped', session: '00000000-0000-4000-8000-000000000000' },
      { action: 'error' },
      { action: 'join', wait: 'none', session: 'not-a-session' },
      { action: 'error' },
      { action: 'join', session: locked, password: 'open sesame' },
    ];
    const { result, stdout, stderr } = await drive(['--url', server.url, '--actions', JSON.stringify(actions)]);
    assert.ok(result?.ok, `${stdout} ${stderr}`);
    const errors = byAction(result, 'error').map((r) => r.text);
    assert.match(errors[0], /needs a password/);
    assert.match(errors[1], /Wrong password/);
    assert.match(errors[2], /No session with this ID/);
    assert.match(errors[3], /not a session ID/);
  });

  test('drive.mjs fails cleanly on a bad action', async () => {
    const { code, result } = await drive(['--url', server.url, '--actions', '[{"action":"fly"}]']);
    assert.equal(code, 1);
    assert.equal(result.ok, false);
    assert.match(result.results[0].error, /unknown action/);
    const usage = await drive(['--session', 'x']);
    assert.equal(usage.code, 2);
  });

  describe('a viewer page in the test browser', () => {
    let page;
    let viewerId;
    const frames = () => page.evaluate(() => window.__vantrel.view('101')?.framesShown ?? 0);
    const waitForNewFrames = async (count) => {
      const start = await frames();
      await eventually(async () => (await frames()) >= start + count, { what: `${count} more frames` });
    };

    before(async () => {
      page = await browser.context.newPage();
      await page.goto(`${server.url}?session=${host.sessionId}`);
      await eventually(() => page.evaluate(() => window.__vantrel.peerState?.channel === 'open'), { what: 'the data channel' });
      await waitForNewFrames(2);
      viewerId = server.remotes(host.sessionId).at(-1);
    });

    after(() => page?.close());

    test('an ICE restart offer is answered on the same connection and the stream goes on', async () => {
      const { answers } = await hostState();
      await host.page.evaluate(() => window.hostControl.restartIce());
      await eventually(async () => (await hostState()).answers > answers, { what: 'the answer to the restart offer' });
      await waitForNewFrames(3);
      assert.equal(await page.evaluate(() => window.__vantrel.peerState.ice), 'connected');
      assert.deepEqual((await hostState()).errors, []);
    });

    test('after the server connection drops the viewer joins again and a new WebRTC connection streams', async () => {
      const { answers } = await hostState();
      server.dropRemotes(host.sessionId);
      await eventually(() => page.evaluate(() => /Trying again/.test(window.__vantrel.status.text)), { what: 'the reconnect message' });
      await eventually(() => server.remotes(host.sessionId).some((id) => id !== viewerId), { what: 'the rejoin' });
      await eventually(async () => (await hostState()).answers > answers, { what: 'the answer to the new offer' });
      await waitForNewFrames(3);
      assert.equal(await page.evaluate(() => window.__vantrel.peerState.channel), 'open');
      viewerId = server.remotes(host.sessionId).at(-1);
    });

    test('keys and buttons held when the view loses focus are released', async () => {
      const box = await page.locator('.view[data-window-id="101"] canvas').boundingBox();
      const inputsBefore = (await hostState()).inputs.length;
      await page.mouse.move(box.x + 10, box.y + 10);
      await page.mouse.down();
      await page.keyboard.down('Shift');
      await page.keyboard.down('KeyX');
      await eventually(async () => (await hostState()).inputs.length >= inputsBefore + 3, { what: 'the presses' });
      await page.evaluate(() => document.activeElement.blur());
      await eventually(async () => (await hostState()).inputs.length >= inputsBefore + 6, { what: 'the releases' });
      const inputs = (await hostState()).inputs.slice(inputsBefore).filter((e) => e.type !== 'mouse_move');
      assert.deepEqual(inputs.map((e) => `${e.type}:${e.button ?? e.key_code}`), [
        'mouse_down:left', 'key_down:56', 'key_down:7', 'mouse_up:left', 'key_up:7', 'key_up:56',
      ]);
      assert.equal(inputs[4].modifiers.shift, true, 'X is released while Shift is still down');
      assert.equal(inputs[5].modifiers.shift, false);
      // The browser's own key-ups after the blur go nowhere.
      await page.keyboard.up('KeyX');
      await page.keyboard.up('Shift');
      await page.mouse.up();
    });

    test('an offer from another participant does not replace the working connection', async () => {
      const { offers } = await hostState();
      server.sendTo(viewerId, {
        type: 'relay', from: '11111111-2222-4333-8444-555555555555', payload: { sdp: 'v=0\r\n', type: 'offer' },
      });
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await page.evaluate(() => window.__vantrel.peerState.channel), 'open');
      await waitForNewFrames(2);
      assert.equal((await hostState()).offers, offers);
    });

    test('a kicked viewer says so and does not come back', async () => {
      server.kick(viewerId, 'too loud');
      await eventually(() => page.evaluate(() => window.__vantrel.status.kind === 'error'), { what: 'the error banner' });
      assert.match(await page.evaluate(() => window.__vantrel.status.text), /removed you.*too loud/);
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(await page.evaluate(() => window.__vantrel.signalingState), 'stopped');
      assert.ok(await page.locator('#join-form').isVisible());
    });
  });

  test('candidates the host relays before its offer are kept until the offer arrives', async () => {
    const early = await openHost(browser.context, server.url, '?early_ice=1&audio=0');
    const page = await browser.context.newPage();
    try {
      await page.goto(`${server.url}?session=${early.sessionId}`);
      await eventually(() => page.evaluate(() => (window.__vantrel.view('101')?.framesShown ?? 0) > 0), { what: 'a frame' });
      // The host's candidates all came before its offer; the viewer used them.
      assert.ok(await page.evaluate(() => window.__vantrel.peerState.candidatesApplied) > 0);
    } finally {
      await page.close();
      await early.page.close();
    }
  });
});
