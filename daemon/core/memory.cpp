// memory: handing freed heap memory back to the system.  See memory.h.
#include "daemon/core/memory.h"

#include <malloc.h>

void MemoryGiveBack() { malloc_trim(0); }
