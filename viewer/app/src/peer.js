// The browser's side of the WebRTC connection to the host: answers the host's offers (the first
// one, ICE-restart offers, and the renegotiations of media mode that add and stop video and audio
// tracks), trickles candidates both ways and hands on the messages of the "frames" data channel,
// which the host opens.
//
// Candidates from the host are accepted before or after its offer: while an offer waits to be
// applied they wait too, since they may belong to it. The ICE servers (a list, or a source whose
// `get()` resolves to one) are asked for before every offer is answered, so that an ICE restart
// uses fresh TURN credentials. The browser's own candidates wait until the answer has gone out,
// so the host never sees a candidate for a description it does not have yet.
//
// Offers are numbered in the order they arrive (`offersReceived`); after each one is answered the
// 'negotiated' event names the transceivers that now receive media, with that number.

import { Emitter } from './emitter.js';
import { answerPayload, icePayload } from './protocol.js';
import { withoutVideoSync, withStereoOpus } from './sdp.js';

// How much the browser may buffer received audio before playing it, at least: as little as it
// can, since musicians play along. The browser still buffers more when the link jitters.
export const AUDIO_JITTER_BUFFER_TARGET_MS = 20;
// Video is rendered as soon as it is decoded: no jitter buffer of its own (screen content shows
// the latest picture; a late one is worth less than a prompt one).
export const VIDEO_JITTER_BUFFER_TARGET_MS = 0;

// Events: 'message' (ArrayBuffer), 'channel' ('open' | 'closed'), 'state' (snapshot), 'reset'
// (a new connection replaced the old one; stream state must start over), 'error' (text),
// 'negotiated' ({offer, first, receivers: [{mid, kind, track, receiver}]}: an offer was answered;
// `first` for the first answer of a connection).
export class PeerLink extends Emitter {
  constructor({ iceServers = [], sendToHost, RTCPeerConnectionImpl = globalThis.RTCPeerConnection }) {
    super();
    this.iceSource = typeof iceServers?.get === 'function' ? iceServers : { get: async () => iceServers };
    this.iceServers = null; // the list the current connection was given
    this.sendToHost = sendToHost;
    this.RTCPeerConnectionImpl = RTCPeerConnectionImpl;
    this.pc = null;
    this.channel = null;
    this.pendingRemote = [];
    this.pendingLocal = [];
    this.answered = false;
    this.queue = Promise.resolve();
    this.closed = false;
    this.candidatesApplied = 0;
    this.offersReceived = 0;
    this.offersApplied = 0;
    this.answersOnConnection = 0;
  }

  snapshot() {
    return {
      ice: this.pc?.iceConnectionState ?? 'new',
      peer: this.pc?.connectionState ?? 'new',
      channel: this.channel?.readyState ?? 'none',
      candidatesApplied: this.candidatesApplied,
      // The ICE generation the host's current offer belongs to (an ICE restart changes it).
      remoteUfrag: /^a=ice-ufrag:(\S+)/m.exec(this.pc?.remoteDescription?.sdp ?? '')?.[1] ?? null,
    };
  }

  // The candidate pair ICE selected, from the connection's statistics: for each end its type
  // (host, srflx, prflx, relay), protocol, address and port. Null while there is none.
  async selectedCandidatePair() {
    const pc = this.pc;
    if (!pc) return null;
    const stats = await pc.getStats();
    let pair = null;
    stats.forEach((report) => {
      if (report.type === 'transport' && report.selectedCandidatePairId) pair = stats.get(report.selectedCandidatePairId) ?? pair;
    });
    if (!pair) return null;
    const end = (id) => {
      const c = stats.get(id);
      return c ? { type: c.candidateType, protocol: c.protocol, address: c.address ?? c.ip, port: c.port } : null;
    };
    return { local: end(pair.localCandidateId), remote: end(pair.remoteCandidateId), state: pair.state };
  }

  handleOffer(sdp) {
    this.offersReceived += 1;
    const number = this.offersReceived;
    this.queue = this.queue.then(() => this.#applyOffer(sdp, number)).catch((error) => {
      this.emit('error', `Could not answer the host's offer: ${error.message}`);
    }).finally(() => {
      this.offersApplied = Math.max(this.offersApplied, number);
      this.#flushRemoteCandidates();
    });
    return this.queue;
  }

  // The connection's statistics (RTCStatsReport), or null without a connection.
  async getStats() {
    return this.pc ? this.pc.getStats() : null;
  }

  handleRemoteCandidate(candidate) {
    if (this.closed) return;
    if (!this.pc || !this.pc.remoteDescription || this.offersApplied < this.offersReceived) {
      this.pendingRemote.push(candidate);
      return;
    }
    this.#addRemote(candidate);
  }

  close() {
    this.closed = true;
    this.#closeConnection();
  }

  async #applyOffer(sdp, number) {
    if (this.closed) return;
    const iceServers = await this.iceSource.get();
    if (this.closed) return;
    if (this.pc) {
      this.#updateIceServers(iceServers);
      try {
        await this.#answer(sdp, number);
        return;
      } catch (error) {
        // Not a renegotiation of this connection (e.g. the host started over): start afresh.
        console.warn(`Offer did not apply to the current connection (${error.message}); starting a new one`);
        this.#closeConnection();
        this.emit('reset');
      }
    }
    this.#createConnection(iceServers);
    await this.#answer(sdp, number);
  }

  // New credentials take effect when ICE gathers again, that is with the restart this offer
  // brings.
  #updateIceServers(iceServers) {
    if (JSON.stringify(iceServers) === JSON.stringify(this.iceServers)) return;
    try {
      this.pc.setConfiguration({ ...this.pc.getConfiguration(), iceServers });
      this.iceServers = iceServers;
    } catch (error) {
      console.warn(`Could not update the ICE servers: ${error.message}`);
    }
  }

  async #answer(sdp, number) {
    const pc = this.pc;
    this.answered = false;
    await pc.setRemoteDescription({ type: 'offer', sdp: withoutVideoSync(sdp) });
    this.offersApplied = Math.max(this.offersApplied, number);
    this.#flushRemoteCandidates();
    const answer = await pc.createAnswer();
    await pc.setLocalDescription({ type: 'answer', sdp: withStereoOpus(answer.sdp) });
    if (pc !== this.pc) return;
    this.sendToHost(answerPayload(pc.localDescription.sdp));
    this.answered = true;
    const local = this.pendingLocal;
    this.pendingLocal = [];
    for (const candidate of local) this.sendToHost(icePayload(candidate));
    this.answersOnConnection += 1;
    this.emit('negotiated', { offer: number, first: this.answersOnConnection === 1, receivers: this.#receivers() });
  }

  // Candidates held while an offer was on its way are added once the last offer received is
  // applied.
  #flushRemoteCandidates() {
    if (!this.pc?.remoteDescription || this.offersApplied < this.offersReceived) return;
    const waiting = this.pendingRemote;
    this.pendingRemote = [];
    for (const candidate of waiting) this.#addRemote(candidate);
  }

  // The transceivers that receive media from the host now: stopped and inactive sections (a
  // track the host removed) are left out.
  #receivers() {
    const receiving = [];
    for (const transceiver of this.pc?.getTransceivers?.() ?? []) {
      const direction = transceiver.currentDirection;
      if (transceiver.stopped || !transceiver.mid || (direction !== 'recvonly' && direction !== 'sendrecv')) continue;
      const { receiver } = transceiver;
      const kind = receiver.track.kind;
      setJitterBufferTarget(receiver, kind === 'audio' ? AUDIO_JITTER_BUFFER_TARGET_MS : VIDEO_JITTER_BUFFER_TARGET_MS);
      receiving.push({ mid: transceiver.mid, kind: receiver.track.kind, track: receiver.track, receiver });
    }
    return receiving;
  }

  #addRemote(candidate) {
    this.pc.addIceCandidate(candidate).then(() => {
      this.candidatesApplied += 1;
    }, (error) => {
      console.warn(`Ignoring a candidate from the host: ${error.message}`);
    });
  }

  #createConnection(iceServers) {
    const pc = new this.RTCPeerConnectionImpl({ iceServers });
    this.pc = pc;
    this.iceServers = iceServers;
    this.answersOnConnection = 0;
    pc.onicecandidate = (event) => {
      if (pc !== this.pc || !event.candidate || !event.candidate.candidate) return;
      if (this.answered) this.sendToHost(icePayload(event.candidate));
      else this.pendingLocal.push(event.candidate);
    };
    const report = () => {
      if (pc === this.pc) this.emit('state', this.snapshot());
    };
    pc.oniceconnectionstatechange = report;
    pc.onconnectionstatechange = report;
    pc.ondatachannel = (event) => {
      if (pc !== this.pc || event.channel.label !== 'frames') return;
      const channel = event.channel;
      this.channel = channel;
      channel.binaryType = 'arraybuffer';
      // Chromium hands over the host's channel already open and then still fires its open
      // event: it counts once.
      let opened = false;
      channel.onopen = () => {
        if (opened) return;
        opened = true;
        report();
        this.emit('channel', 'open');
      };
      channel.onclose = () => {
        report();
        if (channel === this.channel) this.emit('channel', 'closed');
      };
      channel.onmessage = (message) => {
        if (message.data instanceof ArrayBuffer) this.emit('message', message.data);
      };
      if (channel.readyState === 'open') channel.onopen();
    };
  }

  #closeConnection() {
    const pc = this.pc;
    const channel = this.channel;
    this.pc = null;
    this.channel = null;
    this.answered = false;
    this.pendingLocal = [];
    if (channel) {
      channel.onopen = channel.onclose = channel.onmessage = null;
      try { channel.close(); } catch { /* already closed */ }
    }
    if (pc) {
      pc.onicecandidate = pc.oniceconnectionstatechange = pc.onconnectionstatechange = pc.ondatachannel = null;
      try { pc.close(); } catch { /* already closed */ }
    }
    this.emit('state', this.snapshot());
  }
}

// `jitterBufferTarget` (milliseconds), or where the browser predates it Chromium's
// `playoutDelayHint` (seconds).
function setJitterBufferTarget(receiver, ms) {
  try {
    if ('jitterBufferTarget' in receiver) receiver.jitterBufferTarget = ms;
    else if ('playoutDelayHint' in receiver) receiver.playoutDelayHint = ms / 1000;
  } catch (error) {
    console.warn(`Could not set the ${receiver.track.kind} jitter buffer target: ${error.message}`);
  }
}
