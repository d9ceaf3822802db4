// support: what the fuzz targets share - a private root prefix laid out
// once per process, and a check that aborts with a message so that libFuzzer
// keeps the input that broke an expectation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fz {

// Lays out a minimal root in /dev/shm, else /tmp (package etc, log, run), the first time
// and points ORVODTV_ROOT at it; the same path on every later call.
const std::string& Root();

// Writes `size` bytes to `path` whole (plain write, no rename).
void WriteFile(const std::string& path, const void* data, size_t size);

// The daemon's code logs a line or two for many inputs, and the root's log
// lies in memory: over ten million runs, gigabytes.  Called once an input by
// the targets whose code logs, it empties the log every few thousand inputs.
void KeepLogShort();

// jsonx::Parse keeps one reader per thread, and the reader keeps what its
// last parse left (the messages of a failed one, its stack of open nodes)
// until the next parse frees it.  libFuzzer counts the allocations of each
// input: one that ends with more than it freed is run a second time, and
// then checked for leaks, as a possible leak - a tenth of this target's
// inputs, for nothing.  A parse of a small document at the end of an input
// frees that state within the input; a real leak still shows.
void ForgetParserState();

}  // namespace fz

// Aborts with the expression and a note when `cond` is false.
#define FZ_CHECK(cond, note)                                                      \
  do {                                                                            \
    if (!(cond)) fz::Fail(#cond, note, __FILE__, __LINE__);                       \
  } while (0)

namespace fz {
[[noreturn]] void Fail(const char* expr, const char* note, const char* file, int line);
}
