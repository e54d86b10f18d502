// The browser's side of the WebRTC connection to the host: answers the host's offers (the first
// one and later ICE-restart offers), trickles candidates both ways and hands on the messages of
// the "frames" data channel, which the host opens.
//
// Candidates from the host are accepted before or after its offer: they wait until the offer is
// applied. The ICE servers (a list, or a source whose `get()` resolves to one) are asked for
// before every offer is answered, so that an ICE restart uses fresh TURN credentials. The browser's own candidates wait until the answer has gone out, so the host never
// sees a candidate for a description it does not have yet.

import { Emitter } from './emitter.js';
import { answerPayload, icePayload } from './protocol.js';

// Events: 'message' (ArrayBuffer), 'channel' ('open' | 'closed'), 'state' (snapshot), 'reset'
// (a new connection replaced the old one; stream state must start over), 'error' (text).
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
    this.queue = this.queue.then(() => this.#applyOffer(sdp)).catch((error) => {
      this.emit('error', `Could not answer the host's offer: ${error.message}`);
    });
    return this.queue;
  }

  handleRemoteCandidate(candidate) {
    if (this.closed) return;
    if (!this.pc || !this.pc.remoteDescription) {
      this.pendingRemote.push(candidate);
      return;
    }
    this.#addRemote(candidate);
  }

  close() {
    this.closed = true;
    this.#closeConnection();
  }

  async #applyOffer(sdp) {
    if (this.closed) return;
    const iceServers = await this.iceSource.get();
    if (this.closed) return;
    if (this.pc) {
      this.#updateIceServers(iceServers);
      try {
        await this.#answer(sdp);
        return;
      } catch (error) {
        // Not a renegotiation of this connection (e.g. the host started over): start afresh.
        console.warn(`Offer did not apply to the current connection (${error.message}); starting a new one`);
        this.#closeConnection();
        this.emit('reset');
      }
    }
    this.#createConnection(iceServers);
    await this.#answer(sdp);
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

  async #answer(sdp) {
    const pc = this.pc;
    this.answered = false;
    await pc.setRemoteDescription({ type: 'offer', sdp });
    const waiting = this.pendingRemote;
    this.pendingRemote = [];
    for (const candidate of waiting) this.#addRemote(candidate);
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    if (pc !== this.pc) return;
    this.sendToHost(answerPayload(pc.localDescription.sdp));
    this.answered = true;
    const local = this.pendingLocal;
    this.pendingLocal = [];
    for (const candidate of local) this.sendToHost(icePayload(candidate));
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
