// streamcache: the transport streams the virtual adapter broadcasts.
//
// Each service's stream is a short loop generated once with ffmpeg (a test
// pattern with the channel's title and a running clock burnt in, a tone, the
// service's own PIDs in its multiplex, two key frames a second so a new
// viewer gets a picture at once) and kept in the adapter's cache
// directory under a name derived from everything that shapes it.  Changing a
// service's definition therefore gives a new file; an unchanged one is reused
// by every tune, scan and root that shares the cache.  Generation takes well
// under a second per service at the default size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "receiver/virtual/adapter.h"

namespace vdvb {

// PIDs of the first service's elementary streams.
constexpr int kVideoPid = 0x100;
constexpr int kAudioPid = 0x101;

// Where a service sits in its multiplex: the n-th service has its PMT on
// 0x1000 + n and its video and audio on 0x100 + 16 n and the PID after it.
struct ServicePids {
  uint16_t pmt = 0;
  uint16_t video = 0;
  uint16_t audio = 0;
};
ServicePids PidsOf(const Multiplex& m, const Service& s);

// ffmpeg's argument vector that writes the stream of `s` to `out_path`; the
// title is read from `title_file` (no escaping of the title inside the filter
// graph needed).
std::vector<std::string> GeneratorArgs(const Adapter& a, const Multiplex& m, const Service& s,
                                       const std::string& title_file, const std::string& out_path);

// The cache file of a service (it may not exist yet).
std::string CachedStreamPath(const Adapter& a, const Multiplex& m, const Service& s);

// The cache file of a service, generated first when missing.  Generation
// writes a temporary file and renames it, so concurrent users never see a
// partial stream.  False with a message when ffmpeg failed or a stop signal
// came (vproc::StopRequested() then tells).
bool EnsureStream(const Adapter& a, const Multiplex& m, const Service& s, std::string* path,
                  std::string* err);

}  // namespace vdvb
