#include "vantrel/core/free_memory.hpp"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace vantrel {

void return_free_memory() {
#if defined(__GLIBC__)
  // Every arena's free pages, not only the top of the main heap.
  malloc_trim(0);
#elif defined(__APPLE__)
  malloc_zone_pressure_relief(nullptr, 0);
#endif
}

void limit_allocator_arenas(unsigned count) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, static_cast<int>(count < 2 ? 2 : count));
#else
  (void)count;
#endif
}

}  // namespace vantrel
