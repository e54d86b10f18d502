// Gives the allocator's free memory back to the system.
//
// Freed blocks stay with the C allocator (and its per-thread arenas) until it decides to return
// them; after a burst of large, short-lived allocations on many threads (a WebRTC client's
// encoders, its packet buffers) most of that memory is free but still resident. Call this after
// such a burst has ended: it costs a walk over the allocator's free lists.
#pragma once

namespace vantrel {

void return_free_memory();

}  // namespace vantrel
