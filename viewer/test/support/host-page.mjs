// A stand-in host for the viewer's browser tests, running in its own page: it registers a
// session on the signaling server, offers each joining viewer a WebRTC connection with a
// "frames" data channel, streams JPEG frames of test windows with known colours and a 1 kHz
// tone, answers window requests like the host does and records the input it receives.
//
// Media mode (media=1): a viewer that asks for it gets each captured window as a video track of
// a canvas painted like its JPEG frames and the tone as an audio track of an oscillator, each
// change announced by a media_mode before the offer that makes it. Without media=1 the page
// drops media requests like a host that does not know them; media=refuse refuses them.
//
// URL parameters: password (protect the session), early_ice=1 (relay the first candidate before
// the offer), audio=0 (no audio), media=1|refuse.
import { buildAudioMessage, buildFrameChunks } from './wire.mjs';

const params = new URLSearchParams(location.search);
const WINDOWS = [
  // Like vantrel-host, every window is announced as "observe", the input window too.
  { window_id: 101, pid: 10, title: 'Mixer', app_name: 'TestDAW', permission: 'observe', width: 640, height: 400 },
  { window_id: 202, pid: 10, title: 'EQ Plug-in', app_name: 'TestDAW', permission: 'observe', width: 240, height: 320 },
  { window_id: 303, pid: 11, title: 'Blocked', app_name: 'Other', permission: 'observe', width: 200, height: 200 },
];
const REFUSED = new Set([303]);
const MEDIA = params.get('media');
const AUDIO = params.get('audio') !== '0';

const state = {
  sessionId: null, inputs: [], answers: 0, offers: 0, clientCandidates: 0, channelsOpen: 0,
  framesSent: 0, audioBlocksSent: 0, capture: [101], peers: new Map(), errors: [],
  mediaRequests: [], mediaReplies: [], lastAnswerSdp: null,
};
window.hostState = state;

const socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`);
const send = (message) => socket.send(JSON.stringify(message));
const relay = (to, payload) => send({ type: 'relay', to, payload });

async function sha256Hex(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

socket.onopen = async () => {
  const password = params.get('password');
  const config = password
    ? { name: null, password_hash: await sha256Hex(password), max_clients: 10, timeout_secs: 0 }
    : null;
  send({ type: 'register', client_type: 'host', session_id: null, config, protocol_version: 1 });
};

socket.onmessage = async (event) => {
  const message = JSON.parse(event.data);
  try {
    if (message.type === 'registered') {
      state.sessionId = message.session_id;
      send({ type: 'window_list', windows: WINDOWS });
    } else if (message.type === 'peer_joined') {
      await addPeer(message.peer_id);
    } else if (message.type === 'peer_left') {
      removePeer(message.peer_id);
    } else if (message.type === 'relay') {
      await handleRelay(message.from, message.payload);
    }
  } catch (error) {
    state.errors.push(String(error));
  }
};

async function addPeer(id) {
  const pc = new RTCPeerConnection({ iceServers: [] });
  const channel = pc.createDataChannel('frames', { ordered: true });
  channel.binaryType = 'arraybuffer';
  const peer = {
    pc, channel, earlyCandidateSent: null, mode: 'jpeg', video: new Map(), audio: null, negotiation: Promise.resolve(), answered: null,
  };
  state.peers.set(id, peer);
  let releaseOffer;
  const offerGate = params.get('early_ice') === '1' ? new Promise((r) => { releaseOffer = r; }) : Promise.resolve();
  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    relay(id, { type: 'ice', candidate: { candidate: e.candidate.candidate, sdpMLineIndex: e.candidate.sdpMLineIndex, sdpMid: e.candidate.sdpMid, usernameFragment: e.candidate.usernameFragment } });
    releaseOffer?.();
  };
  channel.onopen = () => { state.channelsOpen += 1; };
  await pc.setLocalDescription(await pc.createOffer());
  await offerGate;
  relay(id, { sdp: pc.localDescription.sdp, type: 'offer' });
  state.offers += 1;
}

function removePeer(id) {
  const peer = state.peers.get(id);
  if (!peer) return;
  peer.pc.close();
  state.peers.delete(id);
}

async function handleRelay(from, payload) {
  const peer = state.peers.get(from);
  switch (payload?.type) {
    case 'answer':
      await peer.pc.setRemoteDescription({ type: 'answer', sdp: payload.sdp });
      state.answers += 1;
      state.lastAnswerSdp = payload.sdp;
      peer.answered?.();
      break;
    case 'ice':
      state.clientCandidates += 1;
      await peer.pc.addIceCandidate(payload.candidate);
      break;
    case 'input':
      state.inputs.push(payload.event);
      break;
    case 'select_window': {
      const id = payload.window_id;
      const known = WINDOWS.some((w) => w.window_id === id) && !REFUSED.has(id);
      if (known && !state.capture.includes(id)) state.capture.push(id);
      relay(from, { success: known, type: 'window_selected', window_id: id });
      if (known) syncAllMediaPeers();
      break;
    }
    case 'deselect_window': {
      const id = payload.window_id;
      state.capture = state.capture.filter((w) => w !== id);
      relay(from, { success: true, type: 'window_deselected', window_id: id });
      syncAllMediaPeers();
      break;
    }
    case 'get_capture_windows':
      relay(from, { type: 'capture_windows', window_ids: state.capture });
      break;
    case 'media_request':
      handleMediaRequest(from, peer, payload);
      break;
    default:
      break;
  }
}

// --- media mode ---

function handleMediaRequest(id, peer, payload) {
  state.mediaRequests.push(payload);
  if (MEDIA !== '1' && MEDIA !== 'refuse') return;
  const valid = Number.isInteger(payload.version) && payload.version >= 1 && ['media', 'jpeg'].includes(payload.mode);
  if (!valid || MEDIA === 'refuse') {
    const error = valid ? 'media mode is off on this host' : 'media_request needs a version of at least 1 and the mode "media" or "jpeg"';
    relayMediaMode(id, { error, mode: peer.mode, success: false, type: 'media_mode', version: 1 });
    return;
  }
  if (payload.mode === peer.mode) {
    relayMediaMode(id, mediaModeReply(peer));
    return;
  }
  peer.mode = payload.mode;
  syncMediaTracks(id, peer);
}

function relayMediaMode(id, reply) {
  state.mediaReplies.push(reply);
  relay(id, reply);
}

function mediaModeReply(peer) {
  const tracks = [];
  if (peer.mode === 'media') {
    for (const windowId of state.capture) tracks.push({ kind: 'video', mid: peer.video.get(windowId).mid, window_id: windowId });
    if (peer.audio) tracks.push({ kind: 'audio', mid: peer.audio.mid });
  }
  return {
    audio_codec: 'opus', input_window_id: 101, mode: peer.mode, success: true, tracks, type: 'media_mode', version: 1, video_codecs: ['VP8'],
  };
}

function syncAllMediaPeers() {
  for (const [id, peer] of state.peers) if (peer.mode === 'media') syncMediaTracks(id, peer);
}

// Adds and stops tracks to match the mode and the capture list, then announces the tracks and
// offers them; one renegotiation at a time per viewer.
function syncMediaTracks(id, peer) {
  peer.negotiation = peer.negotiation.then(async () => {
    const wanted = peer.mode === 'media' ? state.capture : [];
    for (const [windowId, transceiver] of peer.video) {
      if (wanted.includes(windowId)) continue;
      transceiver.stop();
      peer.video.delete(windowId);
    }
    for (const windowId of wanted) {
      if (peer.video.has(windowId)) continue;
      peer.video.set(windowId, peer.pc.addTransceiver(windowTrack(windowId), { direction: 'sendonly' }));
    }
    if (peer.mode === 'media' && AUDIO && !peer.audio) {
      peer.audio = peer.pc.addTransceiver(toneTrack(), { direction: 'sendonly' });
    } else if (peer.mode !== 'media' && peer.audio) {
      peer.audio.stop();
      peer.audio = null;
    }
    await peer.pc.setLocalDescription(await peer.pc.createOffer());
    const answered = new Promise((resolve) => { peer.answered = resolve; });
    relayMediaMode(id, mediaModeReply(peer));
    relay(id, { sdp: peer.pc.localDescription.sdp, type: 'offer' });
    state.offers += 1;
    await Promise.race([answered, new Promise((r) => setTimeout(r, 5000))]);
  }).catch((error) => state.errors.push(String(error)));
}

// One canvas per window, painted like its JPEG frames 20 times a second; each viewer gets a
// clone of its track.
const windowCanvases = new Map();
function windowTrack(windowId) {
  let canvas = windowCanvases.get(windowId);
  if (!canvas) {
    const window = WINDOWS.find((w) => w.window_id === windowId);
    canvas = document.createElement('canvas');
    canvas.width = window.width;
    canvas.height = window.height;
    document.body.append(canvas);
    const paintNow = () => canvas.getContext('2d').drawImage(paint(window), 0, 0);
    paintNow();
    setInterval(paintNow, 50);
    canvas.stream = canvas.captureStream(30);
    windowCanvases.set(windowId, canvas);
  }
  return canvas.stream.getVideoTracks()[0].clone();
}

// The 1 kHz tone as a track. The page's AudioContext runs once the page has been clicked.
let toneContext = null;
function toneTrack() {
  if (!toneContext) {
    toneContext = new AudioContext({ sampleRate: 48000 });
    const oscillator = toneContext.createOscillator();
    oscillator.frequency.value = 1000;
    const gain = toneContext.createGain();
    gain.gain.value = 0.5;
    toneContext.toneOutput = toneContext.createMediaStreamDestination();
    oscillator.connect(gain).connect(toneContext.toneOutput);
    oscillator.start();
  }
  toneContext.resume();
  return toneContext.toneOutput.stream.getAudioTracks()[0].clone();
}
document.addEventListener('click', () => toneContext?.resume());

// Test controls for the tests' page.evaluate calls.
window.hostControl = {
  async restartIce() {
    for (const [id, peer] of state.peers) {
      await peer.pc.setLocalDescription(await peer.pc.createOffer({ iceRestart: true }));
      relay(id, { sdp: peer.pc.localDescription.sdp, type: 'offer' });
      state.offers += 1;
    }
  },
  iceStates() {
    return [...state.peers.values()].map((p) => p.pc.iceConnectionState);
  },
};

// --- test pictures: flat colour areas, so JPEG keeps them exact enough to check ---

function paint(window) {
  const canvas = new OffscreenCanvas(window.width, window.height);
  const g = canvas.getContext('2d');
  const { width: w, height: h } = window;
  if (window.window_id === 101) {
    // Quadrants red, green / blue, white, with a noisy band across the middle that makes the
    // JPEG several chunks long.
    g.fillStyle = '#ff0000'; g.fillRect(0, 0, w / 2, h / 2);
    g.fillStyle = '#00ff00'; g.fillRect(w / 2, 0, w / 2, h / 2);
    g.fillStyle = '#0000ff'; g.fillRect(0, h / 2, w / 2, h / 2);
    g.fillStyle = '#ffffff'; g.fillRect(w / 2, h / 2, w / 2, h / 2);
    const band = g.createImageData(w, 40);
    for (let i = 0; i < band.data.length; i += 1) band.data[i] = (i % 4 === 3) ? 255 : Math.random() * 256;
    g.putImageData(band, 0, h / 2 - 20);
  } else {
    g.fillStyle = '#ffff00'; g.fillRect(0, 0, w / 2, h);
    g.fillStyle = '#ff00ff'; g.fillRect(w / 2, 0, w / 2, h);
  }
  return canvas;
}

let sequence = 0xfffffff0; // crosses the 2^32 wrap within the first seconds
let busy = false;
setInterval(async () => {
  if (busy) return;
  busy = true;
  try {
    const open = [...state.peers.values()].filter((p) => p.channel.readyState === 'open' && p.mode !== 'media');
    if (open.length === 0) return;
    for (const id of [...state.capture]) {
      const window = WINDOWS.find((w) => w.window_id === id);
      const blob = await paint(window).convertToBlob({ type: 'image/jpeg', quality: 0.92 });
      const jpeg = new Uint8Array(await blob.arrayBuffer());
      const chunks = buildFrameChunks({ sequence, width: window.width, height: window.height, windowId: id, timestampMs: Date.now(), jpeg });
      sequence = (sequence + 1) >>> 0;
      for (const peer of open) {
        // A viewer may have gone while the picture was being encoded.
        if (peer.channel.readyState !== 'open' || peer.channel.bufferedAmount > 2 ** 20) continue;
        for (const chunk of chunks) peer.channel.send(chunk);
      }
      state.framesSent += 1;
    }
  } catch (error) {
    state.errors.push(String(error));
  } finally {
    busy = false;
  }
}, 100);

// --- a 1 kHz tone in 20 ms blocks, positions counted from the capture start ---

const audioStart = performance.now();
let audioPosition = 0;
if (AUDIO) {
  setInterval(() => {
    const due = Math.floor(((performance.now() - audioStart) / 1000) * 48000);
    while (audioPosition + 960 <= due) {
      const samples = new Array(1920);
      for (let i = 0; i < 960; i += 1) {
        const value = 0.5 * Math.sin((2 * Math.PI * 1000 * (audioPosition + i)) / 48000);
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
      }
      const message = buildAudioMessage(audioPosition, samples);
      for (const peer of state.peers.values()) if (peer.channel.readyState === 'open' && peer.mode !== 'media') peer.channel.send(message);
      audioPosition += 960;
      state.audioBlocksSent += 1;
    }
  }, 10);
}
