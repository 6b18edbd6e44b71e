#include "platform/memory.h"

// A C library header first: it is what defines __GLIBC__.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrel::platform {

void KeepBufferMemory() {
#if defined(__GLIBC__)
  // Fixed values also switch off the allocator's own adjustment of both.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

}  // namespace ostrel::platform
