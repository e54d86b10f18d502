// The viewer page: joins a session, answers the host's WebRTC offer, shows each captured window
// in its own view, plays the audio, and sends mouse and keyboard input from the view of the
// host's input window.
//
// The input window: the host injects every input event into one window fixed when its session
// started, the first window of its capture list. The viewer takes it to be the first window id
// of the first capture list the host reports after the data channel opens, and keeps it for as
// long as the page stays in the session. Only that view takes input; the others say they are
// view-only. (If a client deselected that window before this viewer joined, the host's list no
// longer starts with it and the viewer cannot tell which window input would reach.)
//
// Whether the host accepts the input is its own decision, made per event by its permission
// rules; what it refuses it drops without a reply. The permission in its window list does not
// tell: vantrel-host announces every window it lists as "observe", whatever its rules allow.
// So the input window's view takes input whatever the list says. In media mode the host names its
// input window in every media_mode, and that name wins.
//
// Media mode: the host streams each captured window as a video track and the audio as an Opus
// track (stream-mode.js). Every decoded picture of a window's video is drawn on the same canvas
// as its JPEG frames (video-feed.js); the Opus track plays through the same volume and mute.

import { AudioPlayer } from './audio-player.js';
import { decodeJpeg, releaseImage } from './decode.js';
import { DecodeScheduler } from './decode-scheduler.js';
import { FrameAssembler } from './frame-assembler.js';
import { DEFAULT_HOST_STATE, hostStateNotice } from './host-state.js';
import { IceServerSource } from './ice-config.js';
import { InputController } from './input-controller.js';
import { summariseMediaStats } from './media-stats.js';
import { PeerLink } from './peer.js';
import {
  binaryKind, deselectWindowPayload, getCaptureWindowsPayload, getStreamStatsPayload, inputPayload,
  parseAudioBlock, parseFrameChunk, parseHostPayload, selectWindowPayload, STREAM_MODES,
} from './protocol.js';
import { SignalingSession, webSocketUrlFor } from './signaling.js';
import { StreamStats } from './stats.js';
import { StreamMode } from './stream-mode.js';
import { DeliveryLog } from './delivery-log.js';
import { VideoFeed } from './video-feed.js';
import { WindowView } from './window-view.js';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const CAPTURE_LIST_REFRESH_MS = 10000;
// How often the host is asked how it serves this viewer, while the statistics are shown.
const STREAM_STATS_REFRESH_MS = 2000;
const IGNORE_FRAMES_AFTER_REMOVAL_MS = 2000;
// How often the browser's statistics of the media tracks are read, in media mode. Rates and
// shares taken over less than MEDIA_STATS_MIN_SPAN_MS (two reads close together: the browser
// hands out the same report for a while, and few packets arrive) say nothing; the figures
// before them are kept.
const MEDIA_STATS_REFRESH_MS = 1000;
const MEDIA_STATS_MIN_SPAN_MS = 500;
const MODE_STORAGE_KEY = 'vantrel.streamMode';
// `?feed=video` shows each window's video through a hidden video element instead of its decoded
// frames, as browsers without MediaStreamTrackProcessor do (for comparing the two).
const VIDEO_FEED = new URLSearchParams(location.search).get('feed') === 'video' ? 'video' : 'frames';

const $ = (id) => document.getElementById(id);

class ViewerApp {
  constructor() {
    this.session = null;
    this.peer = null;
    this.hostId = null;
    this.windows = new Map(); // window id -> info from the host's window list
    this.captured = null; // Set of window ids, once the host has told
    this.views = new Map();
    this.removedAt = new Map();
    this.inputWindowId = null;
    this.input = null;
    this.hostStats = null; // the host's last stream_stats for this viewer
    this.hostState = DEFAULT_HOST_STATE; // pause, view only, waiting: the host user's decisions
    this.statsRefresh = null;
    this.pendingSelections = new Set();
    this.assembler = new FrameAssembler();
    this.stats = new StreamStats();
    this.deliveries = new DeliveryLog();
    this.audio = new AudioPlayer();
    this.feeds = new Map(); // window id -> VideoFeed, in media mode
    this.mediaStats = null; // the last summary of the browser's statistics of the media tracks
    this.streamMode = new StreamMode({ send: (payload) => this.#sendToHost(payload), preference: this.#storedMode() });
    this.streamMode.on('change', (change) => this.#onStreamModeChange(change));
    this.scheduler = new DecodeScheduler({
      decode: (frame) => decodeJpeg(frame.data),
      onDecoded: (frame, image) => this.#showFrame(frame, image),
      onDropped: () => {},
      release: releaseImage,
    });
    this.lastStatus = { text: '', kind: 'info' };
    this.statusCount = 0; // banners shown so far; the last few are kept for tests
    this.recentStatuses = [];
    this.signalingState = 'idle';
    this.joinCount = 0;
    // The signaling server hands out its TURN relay with short-lived credentials.
    this.iceServers = new IceServerSource({ search: location.search, config: globalThis.VANTREL_CONFIG });
    this.#bindUi();
    setInterval(() => this.#renderStats(), 500);
    setInterval(() => this.#sampleMediaStats(), MEDIA_STATS_REFRESH_MS);
  }

  // The stream mode to ask for: `?mode=` of the page's address for this page only, else what the
  // user last chose here, else media.
  #storedMode() {
    const fromUrl = new URLSearchParams(location.search).get('mode');
    if (STREAM_MODES.includes(fromUrl)) return fromUrl;
    try {
      const stored = localStorage.getItem(MODE_STORAGE_KEY);
      if (STREAM_MODES.includes(stored)) return stored;
    } catch {
      // Storage may be off; the default then holds.
    }
    return 'media';
  }

  // --- joining and leaving ---

  #bindUi() {
    const params = new URLSearchParams(location.search);
    const fromUrl = params.get('session');
    if (fromUrl) $('session-id').value = fromUrl;
    $('join-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.join($('session-id').value, $('password').value);
    });
    $('leave').addEventListener('click', () => this.leave());
    $('audio-start').addEventListener('click', () => this.#startAudio());
    $('audio-mute').addEventListener('change', (e) => this.audio.setMuted(e.target.checked));
    $('audio-volume').addEventListener('input', (e) => this.audio.setVolume(Number(e.target.value)));
    for (const radio of document.querySelectorAll('input[name="stream-mode"]')) {
      radio.addEventListener('change', (e) => this.#chooseMode(e.target.value));
    }
    this.#renderMode();
    if (fromUrl && params.get('autojoin') !== '0') this.join(fromUrl, '');
  }

  join(rawSessionId, password) {
    const sessionId = rawSessionId.trim().toLowerCase();
    if (!UUID.test(sessionId)) {
      this.#status('That is not a session ID. It looks like 3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63.', 'error');
      $('session-id').focus();
      return;
    }
    this.session?.leave();
    this.#teardown();
    this.joinCount += 1;
    const session = new SignalingSession({ url: webSocketUrlFor(location), sessionId, password: password || null });
    this.session = session;
    // Events of a session that has since been replaced are ignored.
    const current = (handler) => (detail) => {
      if (this.session === session) handler(detail);
    };
    session.on('state', current((s) => this.#onSignalingState(s)));
    session.on('joined', current((j) => this.#onJoined(j)));
    session.on('dropped', current((d) => this.#onDropped(d)));
    session.on('message', current(({ message }) => this.#onServerMessage(message)));
    session.on('notice', current(({ text }) => this.#status(text, 'warn')));
    session.on('stopped', current((s) => this.#onStopped(s)));
    $('join').disabled = true;
    session.start();
  }

  leave() {
    this.session?.leave();
  }

  #onSignalingState({ state, attempt, delayMs, text }) {
    this.signalingState = state;
    if (state === 'connecting' && attempt === 0) this.#status('Connecting to the server…', 'info');
    if (state === 'joining') this.#status('Joining the session…', 'info');
    if (state === 'waiting') {
      const seconds = Math.max(1, Math.round(delayMs / 1000));
      this.#status(`${text} Trying again in ${seconds} s (attempt ${attempt}).`, 'warn');
    }
  }

  #onJoined({ clientId, sessionId, rejoin }) {
    // The server hands its TURN relay only to members: asked now, so that the host's offer does
    // not wait for it.
    this.iceServers.setMember({ sessionId, clientId });
    this.iceServers.get();
    this.#setHostState(DEFAULT_HOST_STATE);
    $('join-form').hidden = true;
    $('session').hidden = false;
    $('leave').hidden = false;
    $('stats').hidden = false;
    const url = new URL(location.href);
    url.searchParams.set('session', sessionId);
    history.replaceState(null, '', url);
    this.#status(rejoin ? 'Rejoined the session. Waiting for the host to reconnect…' : 'Joined. Waiting for the host…', 'info');
  }

  #onDropped() {
    this.#closePeer();
  }

  #onStopped({ code, text }) {
    this.#teardown();
    this.session = null;
    this.hostState = DEFAULT_HOST_STATE;
    $('host-state').hidden = true;
    $('join-form').hidden = false;
    $('session').hidden = true;
    $('leave').hidden = true;
    $('stats').hidden = true;
    $('join').disabled = false;
    if (text) this.#status(text, 'error');
    else this.#status('You left the session.', 'info');
    if (code === 'password_required' || code === 'invalid_password') $('password').focus();
  }

  #teardown() {
    this.#closePeer();
    this.hostId = null;
    this.windows.clear();
    this.captured = null;
    this.inputWindowId = null;
    this.pendingSelections.clear();
    for (const view of this.views.values()) view.destroy();
    this.views.clear();
    this.#detachInput();
    this.#renderWindows();
    this.#renderViewsPlaceholder();
  }

  // --- WebRTC ---

  #ensurePeer() {
    if (this.peer) return this.peer;
    const peer = new PeerLink({
      iceServers: this.iceServers,
      sendToHost: (payload) => this.#sendToHost(payload),
    });
    peer.on('message', (data) => this.#onChannelMessage(data));
    peer.on('channel', (state) => this.#onChannel(state));
    peer.on('reset', () => this.#resetStream());
    peer.on('negotiated', (negotiation) => {
      if (negotiation.first) this.streamMode.reset();
      this.streamMode.negotiated(negotiation);
      if (negotiation.first) this.streamMode.connectionReady();
    });
    peer.on('error', (text) => this.#status(text, 'error'));
    peer.on('state', (snapshot) => {
      if (snapshot.ice === 'failed') this.#status('The connection to the host failed. Waiting for the host to restart it…', 'warn');
    });
    this.peer = peer;
    this.#resetStream();
    return peer;
  }

  #peerWorking() {
    const snapshot = this.peer?.snapshot();
    return Boolean(snapshot) && (snapshot.channel === 'open' || snapshot.ice === 'connected' || snapshot.ice === 'completed');
  }

  #closePeer() {
    clearInterval(this.captureRefresh);
    this.captureRefresh = null;
    clearInterval(this.statsRefresh);
    this.statsRefresh = null;
    this.hostStats = null;
    if (this.peer) {
      this.peer.close();
      this.peer = null;
    }
    this.#resetStream();
  }

  #resetStream() {
    this.assembler.reset();
    this.scheduler.reset();
    this.audio.reset();
    this.streamMode.reset();
    this.mediaStats = null;
  }

  #onChannel(state) {
    if (state === 'open') {
      this.#status('Connected to the host.', 'ok');
      this.#sendToHost(getCaptureWindowsPayload());
      clearInterval(this.captureRefresh);
      this.captureRefresh = setInterval(() => this.#sendToHost(getCaptureWindowsPayload()), CAPTURE_LIST_REFRESH_MS);
      clearInterval(this.statsRefresh);
      this.statsRefresh = setInterval(() => {
        if (!$('stats').hidden) this.#sendToHost(getStreamStatsPayload());
      }, STREAM_STATS_REFRESH_MS);
    } else {
      clearInterval(this.captureRefresh);
      this.captureRefresh = null;
      clearInterval(this.statsRefresh);
      this.statsRefresh = null;
      if (this.session?.joined) this.#status('The stream from the host stopped. Waiting for it to come back…', 'warn');
    }
  }

  #sendToHost(payload) {
    if (!this.session || !this.hostId) return false;
    return this.session.relay(this.hostId, payload);
  }

  // --- signaling messages ---

  #onServerMessage(message) {
    switch (message.type) {
      case 'relay':
        this.#onRelay(message.from, message.payload);
        break;
      case 'window_list': {
        const previous = this.windows;
        this.windows = new Map(message.windows.map((w) => [w.windowId, w]));
        // A window the host no longer lists has closed (or is hidden): it sends no more frames,
        // and a view would keep showing its last image.
        const gone = [...this.views.keys()].filter((id) => !this.windows.has(id));
        for (const id of gone) this.#removeView(id);
        if (gone.length > 0) {
          const names = gone.map((id) => {
            const info = previous.get(id);
            return info ? `“${info.title || info.appName}”` : `window ${id}`;
          });
          this.#status(`The host no longer shares ${names.join(', ')}.`, 'warn');
        }
        this.#renderWindows();
        this.#refreshViews();
        break;
      }
      case 'peer_joined':
        // Right after joining, the server names the session's host: requests can go to it at
        // once, before its offer arrives.
        this.hostId ??= message.peer_id;
        break;
      case 'peer_left':
        if (message.peer_id === this.hostId) {
          this.#closePeer();
          this.#status('The host left the session. Waiting for it to come back…', 'warn');
        }
        break;
      default:
        break;
    }
  }

  #onRelay(from, payload) {
    const parsed = parseHostPayload(payload);
    // The host is the peer the server named on joining, or else whoever sent the offer. While
    // its connection works, offers from anyone else are ignored: another participant must not
    // take over the stream or receive this viewer's input.
    if (parsed.kind === 'offer') {
      if (this.hostId !== null && this.hostId !== from) {
        if (this.#peerWorking()) {
          console.warn(`Ignoring an offer from ${from}: connected to the host ${this.hostId}`);
          return;
        }
        this.#closePeer();
      }
      this.hostId = from;
      this.#ensurePeer().handleOffer(parsed.sdp);
      return;
    }
    if (parsed.kind === 'ice' && (this.hostId === null || from === this.hostId)) {
      // Candidates may come before the offer; the connection keeps them until it has one.
      this.#ensurePeer().handleRemoteCandidate(parsed.candidate);
      return;
    }
    if (from !== this.hostId) return;
    switch (parsed.kind) {
      case 'window_selected':
        this.pendingSelections.delete(parsed.windowId);
        if (parsed.success) {
          this.captured ??= new Set();
          this.captured.add(parsed.windowId);
          this.removedAt.delete(parsed.windowId);
          this.#status(`Now showing ${this.#windowName(parsed.windowId)}.`, 'ok');
        } else {
          this.#status(`The host did not share ${this.#windowName(parsed.windowId)}.`, 'warn');
        }
        this.#renderWindows();
        break;
      case 'window_deselected':
        this.pendingSelections.delete(parsed.windowId);
        if (parsed.success) {
          this.captured?.delete(parsed.windowId);
          this.#removeView(parsed.windowId);
          this.#status(`Stopped showing ${this.#windowName(parsed.windowId)}.`, 'ok');
        } else {
          this.#status(`The host could not stop showing ${this.#windowName(parsed.windowId)}.`, 'warn');
        }
        this.#renderWindows();
        break;
      case 'stream_stats':
        this.hostStats = parsed;
        break;
      case 'media_mode':
        this.streamMode.reply(parsed, this.peer?.offersReceived ?? 0);
        break;
      case 'host_state':
        this.#setHostState({ paused: parsed.paused, viewOnly: parsed.viewOnly, waiting: parsed.waiting });
        break;
      case 'capture_windows':
        this.captured = new Set(parsed.windowIds);
        if (this.inputWindowId === null && parsed.windowIds.length > 0) this.inputWindowId = parsed.windowIds[0];
        for (const id of [...this.views.keys()]) if (!this.captured.has(id)) this.#removeView(id);
        this.#renderWindows();
        this.#refreshViews();
        break;
      default:
        break;
    }
  }

  // --- frames and audio ---

  #onChannelMessage(data) {
    this.stats.recordBytes(data.byteLength, performance.now());
    const kind = binaryKind(data);
    if (kind === 'chunk') {
      const chunk = parseFrameChunk(data);
      if (!chunk) return;
      const removed = this.removedAt.get(chunk.windowId);
      if (removed !== undefined && performance.now() - removed < IGNORE_FRAMES_AFTER_REMOVAL_MS) return;
      const frame = this.assembler.push(chunk);
      if (frame) {
        this.deliveries.frameCompleted(frame, Date.now());
        this.scheduler.submit(frame);
      }
    } else if (kind === 'audio') {
      const block = parseAudioBlock(data);
      if (block) {
        this.deliveries.audioBlock(block, Date.now());
        this.audio.push(block);
      }
    }
  }

  #showFrame(frame, image) {
    if (!this.session) {
      releaseImage(image);
      return;
    }
    // A frame still on its way when the window's video took over.
    if (this.feeds.has(frame.windowId) && this.views.get(frame.windowId)?.source === 'video') {
      releaseImage(image);
      return;
    }
    this.#viewFor(frame.windowId).show(image, frame);
    this.stats.recordFrameShown(frame.timestampMs, performance.now(), Date.now());
    this.deliveries.frameShown(frame, Date.now());
  }

  #viewFor(windowId) {
    let view = this.views.get(windowId);
    if (!view) {
      view = new WindowView(windowId, $('views'));
      this.views.set(windowId, view);
      this.removedAt.delete(windowId);
      this.#refreshViews();
    }
    return view;
  }

  // --- media mode ---

  #chooseMode(mode) {
    try {
      localStorage.setItem(MODE_STORAGE_KEY, mode);
    } catch {
      // Not kept across visits then.
    }
    this.streamMode.choose(mode);
    this.#renderMode();
  }

  #onStreamModeChange({ reason, reply }) {
    if (reason === 'reply') this.#onMediaModeReply(reply);
    this.#applyMediaTracks();
    this.#renderMode();
  }

  #onMediaModeReply(reply) {
    if (!reply.success) {
      this.#status(`The host did not switch to ${reply.mode === 'jpeg' ? 'media' : 'JPEG'} mode: ${reply.error}`, 'warn');
      return;
    }
    if (reply.inputWindowId !== null && reply.inputWindowId !== this.inputWindowId) {
      this.inputWindowId = reply.inputWindowId;
      this.#refreshViews();
    }
    if (reply.mode === 'media') {
      // The track list is the capture list: a window another viewer deselected goes now.
      const shown = new Set(reply.tracks.filter((t) => t.kind === 'video').map((t) => t.windowId));
      this.captured = shown;
      for (const [id, view] of [...this.views]) if (view.source === 'video' && !shown.has(id)) this.#removeView(id);
    }
    this.#renderWindows();
  }

  // Starts and stops the windows' video feeds and the audio track as the track map says.
  #applyMediaTracks() {
    const wanted = this.session ? this.streamMode.tracks.videoTracks() : new Map();
    for (const [id, feed] of [...this.feeds]) {
      if (wanted.get(id) === feed.track) continue;
      feed.stop();
      this.views.get(id)?.videoEnded(feed.video);
      this.feeds.delete(id);
    }
    for (const [id, track] of wanted) {
      if (this.feeds.has(id)) continue;
      this.feeds.set(id, new VideoFeed(track, id, $('feeds'), (picture, frame) => this.#showVideoFrame(id, picture, frame), VIDEO_FEED));
    }
    this.audio.setTrack(this.session ? this.streamMode.tracks.audioTrack() : null);
  }

  #showVideoFrame(windowId, picture, frame) {
    const removed = this.removedAt.get(windowId);
    if (!this.session || (removed !== undefined && performance.now() - removed < IGNORE_FRAMES_AFTER_REMOVAL_MS)) {
      releaseImage(picture);
      return;
    }
    this.#viewFor(windowId).showVideo(picture, frame);
    this.stats.recordFrameShown(0, performance.now(), Date.now());
    this.deliveries.frameShown({ windowId, sequence: frame.presentedFrames, timestampMs: 0, source: 'video' }, frame.presentedAtMs);
  }

  sampleMediaStatsNow() {
    return this.#sampleMediaStats();
  }

  async #sampleMediaStats() {
    if (!this.peer || this.streamMode.mode !== 'media') return;
    const peer = this.peer;
    try {
      const report = await peer.getStats();
      if (!report || peer !== this.peer) return;
      const summary = summariseMediaStats(report.values(), this.mediaStats);
      if (this.mediaStats && summary.timestamp - this.mediaStats.timestamp < MEDIA_STATS_MIN_SPAN_MS) return;
      const windows = this.streamMode.tracks.windowsByMid();
      for (const entry of summary.video) entry.windowId = windows.get(entry.mid) ?? null;
      this.mediaStats = summary;
    } catch (error) {
      console.warn(`Could not read the connection's statistics: ${error.message}`);
    }
  }

  #removeView(windowId) {
    const view = this.views.get(windowId);
    this.scheduler.forgetWindow(windowId);
    const feed = this.feeds.get(windowId);
    if (feed) {
      feed.stop();
      this.feeds.delete(windowId);
    }
    if (!view) return;
    if (this.input && this.input.element === view.canvas) this.#detachInput();
    view.destroy();
    this.views.delete(windowId);
    this.removedAt.set(windowId, performance.now());
    this.#renderViewsPlaceholder();
  }

  #refreshViews() {
    for (const [id, view] of this.views) {
      const info = this.windows.get(id) ?? null;
      view.setInfo(info);
      if (id === this.inputWindowId && this.hostState.viewOnly) view.setInteractive(false, 'View only (the host took control away)');
      else if (id === this.inputWindowId) view.setInteractive(true, 'Interactive');
      else view.setInteractive(false, 'View only');
    }
    const inputView = this.views.get(this.inputWindowId);
    if (inputView?.interactive) {
      if (!this.input || this.input.element !== inputView.canvas) {
        this.#detachInput();
        this.input = new InputController({
          element: inputView.canvas,
          windowSize: () => inputView.windowSize(),
          send: (event) => this.#sendToHost(inputPayload(event)),
        });
      }
    } else {
      this.#detachInput();
    }
    this.#renderViewsPlaceholder();
  }

  #detachInput() {
    this.input?.destroy();
    this.input = null;
  }

  async #startAudio() {
    try {
      await this.audio.start();
      $('audio-start').textContent = 'Audio on';
      $('audio-start').disabled = true;
    } catch (error) {
      this.#status(`Audio could not start: ${error.message}`, 'error');
    }
  }

  // --- rendering ---

  #windowName(windowId) {
    const info = this.windows.get(windowId);
    return info ? `“${info.title || info.appName}”` : `window ${windowId}`;
  }

  #renderWindows() {
    const list = $('windows');
    list.replaceChildren();
    for (const info of this.windows.values()) {
      const item = document.createElement('li');
      item.dataset.windowId = info.windowId;
      const captured = this.captured?.has(info.windowId) ?? false;
      item.classList.toggle('captured', captured);
      const text = document.createElement('span');
      text.className = 'window-text';
      const title = document.createElement('span');
      title.className = 'window-title';
      title.textContent = info.title || '(untitled)';
      title.title = info.title;
      const meta = document.createElement('span');
      meta.className = 'window-meta';
      const role = info.windowId === this.inputWindowId ? ' · takes your input' : '';
      meta.textContent = `${info.appName} · ${info.width}×${info.height}${role}`;
      text.append(title, meta);
      const button = document.createElement('button');
      button.type = 'button';
      button.className = captured ? 'secondary' : '';
      button.textContent = captured ? 'Deselect' : 'Select';
      button.disabled = this.pendingSelections.has(info.windowId);
      button.setAttribute('aria-label', `${captured ? 'Deselect' : 'Select'} ${info.title || info.appName}`);
      button.addEventListener('click', () => this.#toggleWindow(info.windowId, captured));
      item.append(text, button);
      list.append(item);
    }
    $('windows-empty').hidden = this.windows.size > 0;
  }

  #toggleWindow(windowId, captured) {
    const payload = captured ? deselectWindowPayload(windowId) : selectWindowPayload(windowId);
    if (!this.#sendToHost(payload)) {
      this.#status('Not connected to the host yet.', 'warn');
      return;
    }
    this.pendingSelections.add(windowId);
    this.#renderWindows();
  }

  #setHostState(state) {
    this.hostState = Object.freeze(state);
    const notice = hostStateNotice(state);
    const banner = $('host-state');
    banner.hidden = notice === null;
    banner.textContent = notice?.text ?? '';
    if (notice) this.#status(notice.text, notice.kind);
    this.#refreshViews();
  }

  #renderViewsPlaceholder() {
    $('views-empty').hidden = this.views.size > 0;
  }

  #status(text, kind) {
    this.lastStatus = { text, kind };
    this.recentStatuses.push({ seq: this.statusCount++, text, kind });
    if (this.recentStatuses.length > 20) this.recentStatuses.shift();
    const banner = $('status');
    banner.textContent = text;
    banner.dataset.kind = kind;
  }

  #renderMode() {
    const mode = this.streamMode;
    for (const radio of document.querySelectorAll('input[name="stream-mode"]')) radio.checked = radio.value === mode.preference;
    let text;
    if (mode.asked) text = mode.asked === 'media' ? 'Asking the host for video and Opus audio…' : 'Asking the host for JPEG frames…';
    else if (mode.mode === 'media') text = 'Video and Opus audio tracks.';
    else if (mode.hostSupportsMedia === false) text = 'JPEG frames: this host does not offer media mode.';
    else if (mode.connected) text = 'JPEG frames and audio over the data channel.';
    else text = 'Media mode is used when the host offers it.';
    if (mode.lastError) text += ` The host refused: ${mode.lastError}`;
    $('mode-state').textContent = text;
    $('stats').dataset.mode = mode.mode;
  }

  #renderMediaStats() {
    const stats = this.mediaStats;
    const dash = (value, unit) => (value === null || value === undefined ? '–' : `${value}${unit}`);
    const both = (field, unit) => {
      const video = stats?.video.map((v) => v[field]).filter((v) => v !== null) ?? [];
      const videoText = video.length ? `video ${Math.max(...video)}${unit}` : 'video –';
      return `${videoText}, audio ${dash(stats?.audio?.[field] ?? null, unit)}`;
    };
    $('stat-video').textContent = stats?.video.length
      ? stats.video.map((v) => `${v.codec ?? '?'} ${v.width ?? '?'}×${v.height ?? '?'}, ${dash(v.fps, ' fps')}, ${dash(v.kbps, ' kbit/s')}`).join('\n')
      : '–';
    $('stat-rtt').textContent = dash(stats?.rttMs ?? null, ' ms');
    $('stat-jitter-buffer').textContent = both('jitterBufferMs', ' ms');
    $('stat-loss').textContent = both('lossPercent', ' %');
    const audio = stats?.audio;
    $('stat-opus').textContent = audio
      ? `${audio.codec ?? '?'} ${audio.channels ?? '?'} ch, ${dash(audio.kbps, ' kbit/s')}, ${dash(audio.concealedPercent, ' %')} concealed`
      : '–';
    // What this side adds to the link's delay: the jitter buffer, then the output to the speakers.
    $('stat-audio-delay').textContent = audio?.delayMs != null
      ? `${Math.round(audio.delayMs)} ms (jitter buffer ${Math.round(audio.jitterBufferMs)}, output ${Math.round(audio.outputMs)})`
      : '–';
  }

  #renderStats() {
    if ($('stats').hidden) return;
    $('stat-mode').textContent = this.streamMode.mode === 'media' ? 'media' : 'JPEG';
    if (this.streamMode.mode === 'media') this.#renderMediaStats();
    const s = this.stats.snapshot(performance.now());
    const peer = this.peer?.snapshot() ?? { ice: '–', peer: '–', channel: '–' };
    $('stat-fps').textContent = `${s.fps.toFixed(1)} fps`;
    $('stat-kbps').textContent = `${Math.round(s.kbps)} kbit/s`;
    $('stat-delay').textContent = s.delayMs === null ? '–' : `${Math.round(s.delayMs)} ms`;
    const host = this.hostStats;
    $('stat-link').textContent = host?.estimatedKbps == null ? '–' : `${Math.round(host.estimatedKbps)} kbit/s`;
    $('stat-quality').textContent = host
      ? `${host.quality}, ${host.fps.toFixed(1)} fps sent, ${host.framesSkipped} skipped`
        + (host.audioBlocksDropped > 0 ? `, ${host.audioBlocksDropped} audio blocks dropped` : '')
      : '–';
    $('stat-audio').textContent = this.audio.statusText();
    $('stat-signaling').textContent = this.session?.state ?? 'not joined';
    $('stat-peer').textContent = `${peer.ice} / ${peer.peer}`;
  }

  // A read-only look inside for automated browser tests.
  debugHandle() {
    const app = this;
    return {
      get status() { return { ...app.lastStatus }; },
      get statusCount() { return app.statusCount; },
      // The banners shown since the count was `seq` (the last 20 at most), oldest first.
      statusesSince(seq) { return app.recentStatuses.filter((s) => s.seq >= seq).map(({ text, kind }) => ({ text, kind })); },
      get signalingState() { return app.signalingState; },
      get joinCount() { return app.joinCount; },
      get peerState() { return app.peer?.snapshot() ?? null; },
      selectedCandidatePair() { return app.peer?.selectedCandidatePair() ?? Promise.resolve(null); },
      get inputWindowId() { return app.inputWindowId; },
      get hostState() { return { ...app.hostState }; },
      get capturedWindowIds() { return app.captured ? [...app.captured] : null; },
      get windows() { return [...app.windows.values()]; },
      get audio() { return app.audio; },
      stats() {
        return {
          ...app.stats.snapshot(performance.now()), audio: app.audio.snapshot(), host: app.hostStats, mode: app.streamMode.mode, media: app.mediaStats,
        };
      },
      // The stream mode: the user's preference, the host's mode, whether the host offers media
      // mode (null until known), a request waiting for its reply, whether the connection's first
      // offer has been answered, and the mid of each window.
      get streamMode() { return app.streamMode.snapshot(); },
      // The last summary of the browser's statistics of the media tracks (media-stats.js; each
      // video entry with its windowId), read every second in media mode; null before.
      get mediaStats() { return app.mediaStats; },
      // A fresh summary, read now.
      async sampleMediaStats() { await app.sampleMediaStatsNow(); return app.mediaStats; },
      // The windows' video feeds: how each gets its pictures ('frames': every decoded frame;
      // 'video': a hidden video element) and how many it has handed to its view.
      get feeds() { return [...app.feeds.values()].map((f) => ({ windowId: f.windowId, kind: f.kind, presented: f.presented, replaced: f.replaced ?? 0 })); },
      // Frames completed and shown and audio blocks received since `cursor` (see DeliveryLog).
      deliveries(cursor) { return app.deliveries.since(cursor); },
      view(windowId) {
        const view = app.views.get(String(windowId));
        if (!view) return null;
        const size = view.windowSize();
        return {
          windowId: view.windowId,
          interactive: view.interactive,
          badge: view.badge.textContent,
          framesShown: view.framesShown,
          source: view.source,
          lastPresentedAtMs: view.lastPresentedAtMs,
          frameWidth: view.frameWidth,
          frameHeight: view.frameHeight,
          windowWidth: size.width,
          windowHeight: size.height,
          canvasWidth: view.canvas.width,
          canvasHeight: view.canvas.height,
          cssWidth: view.canvas.getBoundingClientRect().width,
          cssHeight: view.canvas.getBoundingClientRect().height,
        };
      },
    };
  }
}

const app = new ViewerApp();
Object.defineProperty(globalThis, '__vantrel', { value: app.debugHandle(), configurable: false });
