// Gives the allocator's free memory back to the system.
//
// Freed blocks stay with the C allocator (and its per-thread arenas) until it decides to return
// them; after a burst of large, short-lived allocations on many threads (a WebRTC client's
// encoders, its packet buffers) most of that memory is free but still resident. Call this after
// such a burst has ended: it costs a walk over the allocator's free lists.
#pragma once

namespace vantrel {

void return_free_memory();

// Lets the allocator keep at most `count` arenas (at least 2), instead of up to eight per core.
// A program whose threads come and go with its clients (the WebRTC library's encoder threads)
// otherwise spreads its heap over many arenas, each keeping pages that a trim cannot give back.
// Call it first thing in main, before other threads start.
void limit_allocator_arenas(unsigned count);

}  // namespace vantrel
