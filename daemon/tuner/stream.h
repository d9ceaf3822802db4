// stream: the two live stream kinds (on the tuner lock of tuner_lock.h).
//
// The tuner program takes the dongle and serves one channel on
// 127.0.0.126:<service id>; a player (cvlc) reads that and re-serves it,
// either as a plain transport stream on port 9006 or transcoded into a
// segmented live playlist in the configured temporary directory.
#pragma once

#include <json/json.h>

#include <string>

namespace orvodtv {

class DtvData;

enum StreamKind {
  STREAM_HTTP = 1,      // plain transport stream, SLOT_STREAM
  STREAM_LIVEHTTP = 2,  // segmented live playlist, SLOT_LIVEHTTPSTREAM
};

// The player's output chain for `kind` from the stream settings, with the
// channel to stream in `service_id` and `frequency`.  0, or 627 when the
// settings are incomplete.  For the live kind the old playlist in the temp
// directory is removed.
// A login's password is not part of the chain (a command line anyone may
// read): with `secret_file` given, it is written to the owner-only file
// paths::StreamSecretFile(), whose path is stored there for the player's
// "-a"; otherwise "" is stored.
int BuildStreamOutput(DtvData& data, int kind, int* service_id, int* frequency, std::string& chain,
                      std::string* secret_file = nullptr);

// Starts the stream of command 2 (plain) or 10 (live): 0 (also when that
// kind runs already) or a reply code.  A failed start releases the tuner
// when nothing else runs.
int StartStream(DtvData& data, int command);

// The live chain's bitrate and size clause for a profile name (compared
// without regard to case; unknown names get 320 and an empty clause).
void TranscodeProfile(const std::string& profile, int* bitrate, std::string& size_clause);

// After the live stream ended: removes its playlist and segment files from
// the segment directory of the stream settings, when that is one the daemon
// may empty (LiveSegmentDirOf); nothing else there is touched.
void CleanLiveSegments();

// Whether a directory entry's name is one the live stream writes: the
// playlist (and its temporary) or a numbered segment.
bool IsLiveStreamFile(const char* name);

// Whether the video facts cache says the channel's video is H.264.
bool CachedIsH264(const Json::Value& cache, int service_id, int frequency);

}  // namespace orvodtv
