// memory: handing freed heap memory back to the system.
//
// The daemon idles most of its life; after a big piece of work (a large
// guide read, a scan and guide update) the allocator keeps the freed pages
// for reuse, and the idle daemon would stay as large as its busiest moment.
#pragma once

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
