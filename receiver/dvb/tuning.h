// tuning: tuning parameters between their three spellings.
//
// - The initial tuning files of dtv-scan-tables, read with libdvbv5's own
//   file reader (its "[name] KEY = value" format, and the older one-line
//   "T freq bw ..." format).
// - The channel list's fields ("INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:...").
// - The kernel's DVBv5 property values, which the real frontend sets.
// The channel list spells values like the kernel's enumerators, so one
// table per parameter serves all three.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/channel_line.h"
#include "receiver/dvb/frontend.h"

namespace dvb {

// The DVB-T and DVB-T2 entries of a tuning file in file order; other
// delivery systems and entries without frequency are left out.  False with
// `err` when the file cannot be read in either format.
bool ReadTuningFile(const std::string& path, std::vector<TuneParams>* out, std::string* err);

// Channel list fields 2..9 (inversion to hierarchy) of a multiplex.
std::vector<std::string> ChannelFields(const TuneParams& p);
std::string BandwidthField(long long hz);

// Parameters from a channel list line; what it lacks stays "auto", and an
// unknown spelling is "auto" too.
TuneParams ParamsFromLine(const chanlist::ChannelLine& line);
// The same from a line's fields (title first, as split at the colons).
TuneParams ParamsFromChannelFields(const std::vector<std::string>& fields);

// The channel list line of a service received with `tuned`.
chanlist::ChannelLine LineFor(const TuneParams& tuned, const std::string& title, int vpid, int apid,
                              int service_id);

// The bandwidth a tuner is given for `p`: its own, or where it says auto the
// channel raster of its band (7 MHz in VHF band III, 8 MHz in UHF), since
// several demodulators refuse a bandwidth of 0 instead of detecting it.
long long TuningBandwidth(const TuneParams& p);

// DVBv5 properties (command, value) that tune to `p`, in the order a
// frontend wants them; false when a value has no kernel equivalent.
// DVB-T2 adds DTV_STREAM_ID (the PLP; all ones when auto).
bool KernelProperties(const TuneParams& p, std::vector<std::pair<uint32_t, uint32_t>>* props,
                      std::string* err);

}  // namespace dvb
