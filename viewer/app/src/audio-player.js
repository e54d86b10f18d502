// Plays the host's audio: the blocks of the data channel through Web Audio, each scheduled by the
// jitter buffer, or in media mode the received Opus track through a media element of its own
// (opus-output.js; the browser's WebRTC stack buffers that one itself). Browsers keep sound off
// until the user acts, so playback begins with `start()`, called from a click. Blocks that
// arrive before that are dropped; a track given before that plays from then on.
//
// Graph: block sources -> bus -> volume -> speakers. `meter` carries what is played before volume
// and mute, for meters and tests to tap: the bus, or in media mode a copy of the track (which the
// element plays); nothing goes from it to the speakers.

import { JitterBuffer } from './jitter-buffer.js';
import { OpusOutput } from './opus-output.js';
import { AUDIO_SAMPLE_RATE } from './protocol.js';

export class AudioPlayer {
  constructor({ sampleRate = AUDIO_SAMPLE_RATE, AudioContextImpl = globalThis.AudioContext } = {}) {
    this.sampleRate = sampleRate;
    this.AudioContextImpl = AudioContextImpl;
    this.context = null;
    this.jitter = new JitterBuffer({ sampleRate });
    this.volume = 0.8;
    this.muted = false;
    this.blocksReceived = 0;
    this.track = null;
    this.opus = new OpusOutput();
  }

  get started() {
    return this.context !== null && this.context.state === 'running';
  }

  async start() {
    if (!this.context) {
      this.context = new this.AudioContextImpl({ sampleRate: this.sampleRate, latencyHint: 'interactive' });
      this.bus = this.context.createGain();
      this.output = this.context.createGain();
      this.bus.connect(this.output);
      this.output.connect(this.context.destination);
      this.meter = this.context.createGain();
      this.bus.connect(this.meter);
      this.#applyGain();
      this.opus.setTap(this.context, this.meter);
    }
    this.opus.start();
    await this.context.resume();
  }

  // The received audio track to play (null: none, back to the data channel's blocks).
  setTrack(track) {
    if (track === this.track) return;
    this.track = track;
    this.opus.setTrack(track, this.context, this.meter);
  }

  setVolume(volume) {
    this.volume = Math.min(1, Math.max(0, volume));
    this.#applyGain();
  }

  setMuted(muted) {
    this.muted = Boolean(muted);
    this.#applyGain();
  }

  // A new connection: its positions have nothing to do with the old one's.
  reset() {
    this.jitter.reset();
  }

  push(block) {
    this.blocksReceived += 1;
    if (!this.started) return;
    const now = this.context.currentTime;
    const when = this.jitter.schedule(block.position, block.frameCount, now);
    if (when === null) return;
    const buffer = this.context.createBuffer(2, block.frameCount, this.sampleRate);
    const { fade } = this.jitter;
    buffer.copyToChannel(withFades(block.channels[0], fade, this.sampleRate), 0);
    buffer.copyToChannel(withFades(block.channels[1] ?? block.channels[0], fade, this.sampleRate), 1);
    const source = this.context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.bus);
    source.start(when);
  }

  snapshot() {
    const now = this.context?.currentTime ?? 0;
    return {
      state: this.context ? this.context.state : 'not started',
      depthMs: this.started ? this.jitter.depth(now) * 1000 : 0,
      targetMs: this.jitter.target * 1000,
      late: this.jitter.stats.late,
      skipped: this.jitter.stats.skipped,
      catchUps: this.jitter.stats.catchUps,
      caughtUpMs: this.jitter.stats.caughtUpSeconds * 1000,
      blocks: this.blocksReceived,
      track: this.opus.playing,
    };
  }

  // The stats overlay's line: the buffer against its target, and how often it had to catch up.
  statusText() {
    const audio = this.snapshot();
    if (audio.state !== 'running') return audio.state;
    let text = `${Math.round(audio.depthMs)} ms (target ${Math.round(audio.targetMs)})`;
    if (audio.catchUps > 0) {
      text += `, caught up ${audio.catchUps}× (${Math.round(audio.caughtUpMs)} ms dropped)`;
    }
    return text;
  }

  #applyGain() {
    this.opus.setVolume(this.volume, this.muted);
    if (!this.output) return;
    this.output.gain.setTargetAtTime(this.muted ? 0 : this.volume, this.context.currentTime, 0.01);
  }
}

// Around a catch-up, the block before the cut fades out and the one after it fades in over a
// few milliseconds: the jump between them would otherwise click.
const FADE_SECONDS = 0.003;

export function withFades(samples, fade, sampleRate) {
  if (!fade.in && !fade.out) return samples;
  const out = Float32Array.from(samples);
  const n = Math.min(out.length, Math.max(1, Math.round(FADE_SECONDS * sampleRate)));
  for (let i = 0; i < n; i += 1) {
    const gain = i / n;
    if (fade.in) out[i] *= gain;
    if (fade.out) out[out.length - 1 - i] *= gain;
  }
  return out;
}
