// probe: learns whether a channel's video is H.264 (and its size) by running
// ffmpeg on the tuner's local stream, and keeps the answer per channel for
// 14 days in the video facts cache.  Runs only in a forked child of the
// daemon (LockTuner), so the daemon never waits for it.
#pragma once

#include <json/json.h>

#include <cstdio>
#include <ctime>

namespace orvodtv {

// How long a cache entry stays valid.
constexpr long PROBE_CACHE_SECONDS = 1209600;

struct ProbeFacts {
  int width = 0;
  int height = 0;
  bool h264 = false;
};

// Probes the channel unless the cache holds a fresh entry, and stores what
// ffmpeg reported.  Writes nothing when no video size was reported.
void ProbeStreamVideo(int service_id, int frequency);

// Reads ffmpeg's report: the first line with "Video" and a "<w>x<h>" word
// gives the size; "h264" after "Video" on any such line sets the flag.
ProbeFacts ParseProbeOutput(FILE* report);

// Index of the cache entry for the channel (frequency 0 matches any), -1.
int ProbeCacheFind(const Json::Value& cache, int service_id, int frequency);

// Puts the probe's facts into the cache (updating the entry found, or
// appending a new one); false when the facts hold no usable size.
bool ProbeCacheStore(Json::Value& cache, int service_id, int frequency, const ProbeFacts& facts,
                     time_t now);

}  // namespace orvodtv
