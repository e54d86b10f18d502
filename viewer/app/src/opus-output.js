// Plays the host's Opus track (media mode) straight through a media element, with the page's
// volume and mute. Nothing of the page's own lies between the browser's jitter buffer and the
// speakers: the jitter buffer is drained by the output device itself, so when that runs slow
// (a busy machine) the jitter buffer sees its level rise and plays faster to catch up, where a
// Web Audio graph in between would let a second buffer grow unwatched.
//
// A Web Audio copy of the track may be fed to a node (`tap`) for meters and tests; it is never
// played.

export class OpusOutput {
  constructor({ createElement = () => document.createElement('audio') } = {}) {
    this.createElement = createElement;
    this.track = null;
    this.element = null;
    this.tapSource = null;
    this.volume = 1;
    this.muted = false;
    this.started = false;
  }

  // The track to play; null stops playing.
  setTrack(track, tapContext = null, tap = null) {
    if (track === this.track) return;
    this.#stop();
    this.track = track;
    if (!track) return;
    this.element = this.createElement();
    this.element.autoplay = false;
    this.element.srcObject = new MediaStream([track]);
    this.#applyVolume();
    if (this.started) this.#play();
    if (tapContext && tap) this.setTap(tapContext, tap);
  }

  // Browsers play sound only after the user has acted: called from the click that starts audio.
  start() {
    this.started = true;
    if (this.element) this.#play();
  }

  // Feeds a copy of the track to `tap` (an AudioNode of `context`).
  setTap(context, tap) {
    this.tapSource?.disconnect();
    this.tapSource = null;
    if (!this.track || !context || !tap) return;
    this.tapSource = context.createMediaStreamSource(new MediaStream([this.track]));
    this.tapSource.connect(tap);
  }

  setVolume(volume, muted) {
    this.volume = volume;
    this.muted = muted;
    this.#applyVolume();
  }

  get playing() {
    return this.element !== null && this.started;
  }

  #play() {
    this.element.play().catch((error) => {
      // The page was not allowed to play sound yet; the next start() tries again.
      console.warn(`Could not play the audio track: ${error.message}`);
    });
  }

  #applyVolume() {
    if (!this.element) return;
    this.element.volume = Math.min(1, Math.max(0, this.volume));
    this.element.muted = this.muted;
  }

  #stop() {
    this.tapSource?.disconnect();
    this.tapSource = null;
    if (this.element) {
      this.element.pause();
      this.element.srcObject = null;
      this.element = null;
    }
  }
}
