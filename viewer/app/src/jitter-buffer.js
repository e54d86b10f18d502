// Decides when each audio block plays. Blocks are placed on a timeline anchored to the host's
// sample positions, `target` seconds behind their arrival, so playback is gap-free while blocks
// come in time, a position gap leaves exactly the missing time silent, and the delay never
// creeps up:
// - a block that would start too late (the buffer ran dry) re-anchors the timeline `target`
//   ahead of now, and the target grows, since the network has shown it needs more room;
// - the target shrinks back slowly, a step at a time after a quiet period without late blocks;
// - when the buffer stays deeper than the target for a while (the host's clock runs a little
//   fast, or the target just shrank), one block is skipped to bring it back;
// - when it runs more than `catchUpExcess` deeper than the target (blocks came in a burst, or
//   the browser fell behind playing them), it catches up at once: the block that finds it so
//   deep still plays but fades out, the blocks after it are dropped until the buffer is back at
//   its target, and the next one fades in (so the cut does not click);
// - a position that goes backwards (the host restarted its capture) or jumps far ahead keeps
//   playback continuous by re-anchoring at the end of what is already scheduled.
// All times are in seconds on the audio clock passed in as `now`.

export class JitterBuffer {
  constructor({
    sampleRate = 48000,
    targetDelay = 0.12,
    maxDelay = 0.5,
    raiseStep = 0.04,
    lowerStep = 0.01,
    quietPeriod = 10,
    excessSlack = 0.04,
    excessWindow = 1,
    safetyMargin = 0.005,
    maxJumpAhead = 1,
    catchUpExcess = 0.1,
  } = {}) {
    Object.assign(this, {
      sampleRate, baseDelay: targetDelay, maxDelay, raiseStep, lowerStep, quietPeriod,
      excessSlack, excessWindow, safetyMargin, maxJumpAhead, catchUpExcess,
    });
    this.target = targetDelay;
    this.reset();
    this.stats = { scheduled: 0, late: 0, skipped: 0, restarts: 0, catchUps: 0, caughtUpSeconds: 0 };
  }

  reset() {
    this.anchorTime = null; // audio-clock time of `anchorPosition`
    this.anchorPosition = 0;
    this.nextPosition = null; // position right after the last block seen
    this.scheduledEnd = 0; // audio-clock time when scheduled audio runs out
    this.lastLate = null;
    this.lastLowered = null;
    this.excessSince = null;
    this.catchingUp = false;
    // How the block just scheduled starts and ends: faded (around a catch-up) or not.
    this.fade = { in: false, out: false };
  }

  // How much audio is scheduled ahead of `now`, in seconds.
  depth(now) {
    return Math.max(0, this.scheduledEnd - now);
  }

  // Places one block of `frameCount` frames at host position `position`. Returns the audio-clock
  // time at which it should start, or null when it is skipped.
  schedule(position, frameCount, now) {
    const duration = frameCount / this.sampleRate;
    this.#relaxTarget(now);
    this.fade = { in: false, out: false };

    if (this.anchorTime === null) {
      this.#anchor(position, now + this.target, now);
    } else if (position < this.nextPosition) {
      // Capture restarted (or a duplicate): continue right where scheduled audio ends.
      this.stats.restarts += 1;
      this.#anchor(position, this.#continuation(now), now);
    } else if (this.#timeOf(position) > now + this.target + this.maxJumpAhead) {
      this.stats.restarts += 1;
      this.#anchor(position, this.#continuation(now), now);
    }

    let start = this.#timeOf(position);
    if (start < now + this.safetyMargin) {
      this.stats.late += 1;
      this.lastLate = now;
      this.target = Math.min(this.maxDelay, this.target + this.raiseStep);
      this.#anchor(position, now + this.target, now);
      start = this.#timeOf(position);
    } else if (this.catchingUp && start - now > this.target) {
      // Catching up: this block's time is given to the blocks after it.
      this.stats.caughtUpSeconds += duration;
      return this.#skip(position, frameCount, duration);
    } else if (this.catchingUp) {
      this.catchingUp = false;
      this.fade.in = true;
    } else if (start - now > this.target + this.catchUpExcess) {
      this.catchingUp = true;
      this.stats.catchUps += 1;
      this.fade.out = true;
    } else if (this.#tooDeep(start, now)) {
      this.stats.skipped += 1;
      return this.#skip(position, frameCount, duration);
    }

    this.nextPosition = position + frameCount;
    this.scheduledEnd = Math.max(this.scheduledEnd, start + duration);
    this.stats.scheduled += 1;
    return start;
  }

  // Where a new stretch of audio starts: right after the scheduled audio, or `target` ahead of
  // now when nothing is left to play.
  #continuation(now) {
    return this.scheduledEnd >= now + this.safetyMargin ? this.scheduledEnd : now + this.target;
  }

  // Skips this block: later blocks move one block earlier.
  #skip(position, frameCount, duration) {
    this.anchorTime -= duration;
    this.excessSince = null;
    this.nextPosition = position + frameCount;
    return null;
  }

  #timeOf(position) {
    return this.anchorTime + (position - this.anchorPosition) / this.sampleRate;
  }

  #anchor(position, time, now) {
    this.anchorPosition = position;
    this.anchorTime = time;
    this.excessSince = null;
    if (this.lastLowered === null) this.lastLowered = now;
  }

  // The buffer counts as too deep once the audio waiting ahead of each new block has stayed
  // above target + slack for `excessWindow` seconds.
  #tooDeep(start, now) {
    const ahead = start - now;
    if (ahead <= this.target + this.excessSlack) {
      this.excessSince = null;
      return false;
    }
    if (this.excessSince === null) this.excessSince = now;
    return now - this.excessSince >= this.excessWindow;
  }

  #relaxTarget(now) {
    if (this.target <= this.baseDelay || this.lastLowered === null) return;
    const quietSince = Math.max(this.lastLate ?? -Infinity, this.lastLowered);
    if (now - quietSince >= this.quietPeriod) {
      this.target = Math.max(this.baseDelay, this.target - this.lowerStep);
      this.lastLowered = now;
    }
  }
}
