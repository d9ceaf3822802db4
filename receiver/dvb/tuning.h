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

#include "receiver/dvb/frontend.h"

namespace dvb {

// The DVB-T and DVB-T2 entries of a tuning file in file order; other
// delivery systems and entries without frequency are left out.  False with
// `err` when the file cannot be read in either format.
bool ReadTuningFile(const std::string& path, std::vector<TuneParams>* out, std::string* err);

// Channel list fields 2..9 (inversion to hierarchy) of a multiplex.
std::vector<std::string> ChannelFields(const TuneParams& p);
std::string BandwidthField(long long hz);

// Parameters from a channel list line's fields (title first, as split at
// the colons); the fields it lacks stay "auto".  Frequency from field 1.
TuneParams ParamsFromChannelFields(const std::vector<std::string>& fields);

// DVBv5 properties (command, value) that tune to `p`, in the order a
// frontend wants them; false when a value has no kernel equivalent.
bool KernelProperties(const TuneParams& p, std::vector<std::pair<uint32_t, uint32_t>>* props,
                      std::string* err);

}  // namespace dvb
