// memory: the allocator's set-up and handing freed heap memory back to the
// system.
//
// The daemon idles most of its life; after a big piece of work (a large
// guide read, a scan and guide update) the allocator keeps the freed pages
// for reuse, and the idle daemon would stay as large as its busiest moment.
#pragma once

// Sets the allocator up for a small resident size: fixed thresholds for
// returning memory on free, and one arena for every thread.  A thread's own arena is a separate heap whose free top the
// allocator never returns (neither a free nor MemoryGiveBack trims it), so
// the HTTP thread's biggest request would stay resident for good; with the
// two threads rarely allocating at the same moment, sharing one arena costs
// next to nothing.  Call once at start-up, before any other thread exists.

namespace orvodtv {
void MemorySetUp();

// Returns the free memory of every allocator arena to the system.  Costs a
// walk over the heaps (a few milliseconds after big work): call it after
// work that allocated much, never per small request.
void MemoryGiveBack();

// Calls MemoryGiveBack when it goes out of scope: declared first in a
// function, it runs after everything the function built has been freed.
struct MemoryGiveBackOnReturn {
  MemoryGiveBackOnReturn() = default;
  MemoryGiveBackOnReturn(const MemoryGiveBackOnReturn&) = delete;
  MemoryGiveBackOnReturn& operator=(const MemoryGiveBackOnReturn&) = delete;
  ~MemoryGiveBackOnReturn() { MemoryGiveBack(); }
};

}  // namespace orvodtv
