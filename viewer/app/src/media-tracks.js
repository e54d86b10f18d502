// Which received track shows which window, in media mode. The host names, in each media_mode,
// the media section (mid) of every track; the browser hands over the receiving transceivers
// after each offer it answers. Either may come first: a track waits for its mid to be named, and
// a named mid waits for its track.
//
// A mid the host gives to another window than before (a stopped section reused for a new track)
// still carries the old window's pictures until the offer that follows that media_mode is
// applied: its receivers count again only from that offer on. `generation` is the number of
// offers received so far, on both sides.

export class MediaTrackMap {
  #assigned = new Map(); // mid -> {kind, windowId} from the latest media_mode
  #lastAssignment = new Map(); // mid -> its last assignment, kept after the mid is dropped
  #heldThrough = new Map(); // mid -> generation: receivers of it or older belong to the old window
  #receivers = new Map(); // mid -> {kind, track, generation}

  // The track list of a media_mode (parsed: {kind, mid, windowId?}), received when `generation`
  // offers had been received.
  setTracks(tracks, generation) {
    this.#assigned = new Map();
    for (const track of tracks) {
      const assignment = track.kind === 'video' ? `video:${track.windowId}` : 'audio';
      const before = this.#lastAssignment.get(track.mid);
      if (before !== undefined && before !== assignment) this.#heldThrough.set(track.mid, generation);
      this.#lastAssignment.set(track.mid, assignment);
      this.#assigned.set(track.mid, { kind: track.kind, windowId: track.windowId ?? null });
    }
  }

  // The transceivers that receive after the offer numbered `generation` was answered:
  // [{mid, kind, track}].
  setReceivers(receivers, generation) {
    this.#receivers = new Map(receivers.map((r) => [r.mid, { kind: r.kind, track: r.track, generation }]));
  }

  clear() {
    this.#assigned.clear();
    this.#lastAssignment.clear();
    this.#heldThrough.clear();
    this.#receivers.clear();
  }

  #trackFor(mid, kind) {
    const receiver = this.#receivers.get(mid);
    if (!receiver || receiver.kind !== kind) return null;
    const held = this.#heldThrough.get(mid);
    if (held !== undefined && receiver.generation <= held) return null;
    return receiver.track;
  }

  // window id -> the track that shows it, for every window whose track has arrived.
  videoTracks() {
    const tracks = new Map();
    for (const [mid, { kind, windowId }] of this.#assigned) {
      const track = kind === 'video' ? this.#trackFor(mid, 'video') : null;
      if (track) tracks.set(windowId, track);
    }
    return tracks;
  }

  // The host's audio track, once it has arrived; null otherwise.
  audioTrack() {
    for (const [mid, { kind }] of this.#assigned) {
      if (kind === 'audio') return this.#trackFor(mid, 'audio');
    }
    return null;
  }

  // The window each named video mid shows (mid -> window id).
  windowsByMid() {
    const map = new Map();
    for (const [mid, { kind, windowId }] of this.#assigned) if (kind === 'video') map.set(mid, windowId);
    return map;
  }
}
