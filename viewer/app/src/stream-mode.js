// How the host streams to this viewer: 'media' (a video track per window and an Opus track) or
// 'jpeg' (frames and raw audio on the data channel, what every connection starts with).
//
// Once the first offer of a connection is answered the viewer asks for the mode the user prefers
// (media unless they chose JPEG). A host that does not know media mode drops the request without
// a reply: after MEDIA_REPLY_TIMEOUT_MS the viewer takes it that the host streams JPEG only. A
// refusal names the mode the host stays in. The tracks of each media_mode go to a MediaTrackMap,
// with the number of offers received by then.

import { Emitter } from './emitter.js';
import { MediaTrackMap } from './media-tracks.js';
import { MEDIA_VERSION, mediaRequestPayload, STREAM_MODES } from './protocol.js';

export const MEDIA_REPLY_TIMEOUT_MS = 3000;

// Events: 'change' ({reason: 'reply' | 'no_reply' | 'reset' | 'tracks', reply?}).
export class StreamMode extends Emitter {
  constructor({ send, preference = 'media', setTimer = (f, ms) => setTimeout(f, ms), clearTimer = (t) => clearTimeout(t) }) {
    super();
    Object.assign(this, { send, setTimer, clearTimer });
    this.preference = STREAM_MODES.includes(preference) ? preference : 'media';
    this.tracks = new MediaTrackMap();
    this.#clear();
  }

  #clear() {
    this.mode = 'jpeg';
    this.hostSupportsMedia = null; // unknown until the host replies or stays silent
    this.asked = null; // the mode asked for and not yet answered
    this.version = MEDIA_VERSION;
    this.videoCodecs = [];
    this.lastError = null;
    this.connected = false;
    this.tracks.clear();
  }

  // A new connection streams JPEG: forget the old one's mode and tracks.
  reset() {
    this.#stopTimer();
    this.#clear();
    this.emit('change', { reason: 'reset' });
  }

  // The first offer of a connection has been answered: ask for the preferred mode.
  connectionReady() {
    this.connected = true;
    if (this.preference !== this.mode) this.#ask(this.preference);
  }

  // The user's choice; asked for at once when connected.
  choose(mode) {
    if (!STREAM_MODES.includes(mode)) throw new RangeError(`unknown stream mode ${mode}`);
    this.preference = mode;
    if (this.connected && (mode !== this.mode || this.asked !== null)) this.#ask(mode);
  }

  // A media_mode from the host (parsed), received when `offersReceived` offers had been.
  reply(reply, offersReceived) {
    this.#stopTimer();
    this.asked = null;
    this.version = Math.min(MEDIA_VERSION, reply.version);
    this.mode = reply.mode;
    this.lastError = reply.success ? null : reply.error;
    if (reply.success) {
      this.hostSupportsMedia = true;
      this.videoCodecs = reply.videoCodecs;
      this.tracks.setTracks(reply.mode === 'media' ? reply.tracks : [], offersReceived);
    } else if (reply.mode === 'jpeg') {
      this.tracks.setTracks([], offersReceived);
    }
    this.emit('change', { reason: 'reply', reply });
  }

  // An offer was answered ({offer, receivers} from the peer link).
  negotiated({ offer, receivers }) {
    this.tracks.setReceivers(receivers, offer);
    this.emit('change', { reason: 'tracks' });
  }

  #ask(mode) {
    this.#stopTimer();
    this.asked = mode;
    this.send(mediaRequestPayload(mode, this.version));
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.asked = null;
      if (this.hostSupportsMedia !== true) this.hostSupportsMedia = false;
      this.emit('change', { reason: 'no_reply' });
    }, MEDIA_REPLY_TIMEOUT_MS);
  }

  #stopTimer() {
    if (this.timer) this.clearTimer(this.timer);
    this.timer = null;
  }

  snapshot() {
    return {
      preference: this.preference,
      mode: this.mode,
      hostSupportsMedia: this.hostSupportsMedia,
      asked: this.asked,
      connected: this.connected,
      videoCodecs: [...this.videoCodecs],
      error: this.lastError,
      windowsByMid: Object.fromEntries(this.tracks.windowsByMid()),
    };
  }
}
