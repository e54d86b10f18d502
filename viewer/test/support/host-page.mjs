// A stand-in host for the viewer's browser tests, running in its own page: it registers a
// session on the signaling server, offers each joining viewer a WebRTC connection with a
// "frames" data channel, streams JPEG frames of test windows with known colours and a 1 kHz
// tone, answers window requests like the host does and records the input it receives.
//
// URL parameters: password (protect the session), early_ice=1 (relay the first candidate before
// the offer), audio=0 (no audio).
import { buildAudioMessage, buildFrameChunks } from './wire.mjs';

const params = new URLSearchParams(location.search);
const WINDOWS = [
  // Like vantrel-host, every window is announced as "observe", the input window too.
  { window_id: 101, pid: 10, title: 'Mixer', app_name: 'TestDAW', permission: 'observe', width: 640, height: 400 },
  { window_id: 202, pid: 10, title: 'EQ Plug-in', app_name: 'TestDAW', permission: 'observe', width: 240, height: 320 },
  { window_id: 303, pid: 11, title: 'Blocked', app_name: 'Other', permission: 'observe', width: 200, height: 200 },
];
const REFUSED = new Set([303]);

const state = {
  sessionId: null, inputs: [], answers: 0, offers: 0, clientCandidates: 0, channelsOpen: 0,
  framesSent: 0, audioBlocksSent: 0, capture: [101], peers: new Map(), errors: [],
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
  const peer = { pc, channel, earlyCandidateSent: null };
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
      break;
    }
    case 'deselect_window': {
      const id = payload.window_id;
      state.capture = state.capture.filter((w) => w !== id);
      relay(from, { success: true, type: 'window_deselected', window_id: id });
      break;
    }
    case 'get_capture_windows':
      relay(from, { type: 'capture_windows', window_ids: state.capture });
      break;
    default:
      break;
  }
}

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
    const open = [...state.peers.values()].filter((p) => p.channel.readyState === 'open');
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
if (params.get('audio') !== '0') {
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
      for (const peer of state.peers.values()) if (peer.channel.readyState === 'open') peer.channel.send(message);
      audioPosition += 960;
      state.audioBlocksSent += 1;
    }
  }, 10);
}
