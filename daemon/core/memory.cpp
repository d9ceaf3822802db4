// memory: the allocator's set-up and handing freed heap memory back to the
// system.  See memory.h.
#include "daemon/core/memory.h"

#include <malloc.h>

namespace orvodtv {

namespace {
// Blocks from this size on get pages of their own, returned when freed; the
// heap keeps at most this much free at its end.
constexpr int kMemoryBigBlock = 128 * 1024;
}  // namespace

void MemorySetUp() {
  mallopt(M_ARENA_MAX, 1);
  // Fixed thresholds: left alone, the allocator raises both after the first
  // big block is freed (a guide file's text), and from then on keeps up to
  // twice that size of free heap.
  mallopt(M_MMAP_THRESHOLD, kMemoryBigBlock);
  mallopt(M_TRIM_THRESHOLD, kMemoryBigBlock);
}

void MemoryGiveBack() { malloc_trim(0); }

}  // namespace orvodtv
