// memory: the allocator's set-up and handing freed heap memory back to the
// system.  See memory.h.
#include "daemon/core/memory.h"

#include <malloc.h>

void MemorySetUp() { mallopt(M_ARENA_MAX, 1); }

void MemoryGiveBack() { malloc_trim(0); }
