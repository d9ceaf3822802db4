// vlc: the command lines of Debian's VLC behind tune and cvlc, and how its
// messages are read.
//
// The tuner serves a channel over HTTP on 127.0.0.126, port = service id;
// players read it from there.  VLC runs without interface (-I dummy), without
// the user's configuration, and as an unprivileged user (vproc::Identity).
#pragma once

#include <string>
#include <vector>

#include "receiver/virtual/tuning.h"

namespace vdvb {

constexpr char kVlcProgram[] = "/usr/bin/vlc";
constexpr char kTunerAddress[] = "127.0.0.126";

// "http://127.0.0.126:<sid>"
std::string TunerUrl(int service_id);

// The tuner's output chain: "#std{access=http,mux=ts,dst=127.0.0.126:<sid>}".
std::string TunerOutputChain(int service_id);

// tune with the virtual adapter: serve the service `service_id` out of the
// multiplex VLC reads on its standard input, ending when that input ends.
std::vector<std::string> TuneVirtualArgs(int service_id);

// tune with a real DVB-T frontend: VLC's DVB-T input on `adapter` with the
// channel's tuning parameters and program.
std::vector<std::string> TuneDvbArgs(const ChannelLine& c, int adapter);

// cvlc: read the tuner's stream of `service_id` and apply `chain`; VLC ends
// when the input ends.
std::vector<std::string> PlayerArgs(int service_id, const std::string& chain);

// The place an output chain writes to: the first absolute path given as a
// "dst=" or "index=" value (quotes removed; a value ends at ',' or '}' when
// unquoted).  "" when the chain writes no file (HTTP output).
std::string OutputTargetOf(const std::string& chain);

enum class VlcTrouble { kNone, kInput, kOutput };

// What one of VLC's error lines says went wrong: the input never opened (the
// tuner's stream is not there, or gave nothing) or the output chain could not
// be set up (for instance the recording file cannot be written).
VlcTrouble ClassifyVlcLine(const std::string& line);

}  // namespace vdvb
