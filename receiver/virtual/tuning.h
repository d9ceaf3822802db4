// tuning: the text formats between scanner, channel list and tuner.
//
// - Initial tuning files (what the scanner walks): the DVB-T files of Debian's
//   dtv-scan-tables, "[name]" sections of "KEY = value" lines
//   (DELIVERY_SYSTEM, FREQUENCY, BANDWIDTH_HZ, CODE_RATE_HP, ...); the older
//   one-line form "T freq bandwidth fec_hp fec_lp modulation mode guard
//   hierarchy" is read too.
// - The channel list (what the scanner writes and tune reads): one line per
//   service, colon-separated, title first, frequency second, service id last:
//   "title:freq:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_16:
//    TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_8:HIERARCHY_NONE:vpid:apid:sid".
// - VLC's DVB-T input options, built from such a line (tune on a real tuner).
#pragma once

#include <string>
#include <vector>

namespace vdvb {

// One transmitter frequency to try, its parameters in channel-list spelling.
struct TuningEntry {
  std::string name;
  long long frequency = 0;  // Hz
  std::string inversion = "INVERSION_AUTO";
  std::string bandwidth = "BANDWIDTH_AUTO";
  std::string fec_hp = "FEC_AUTO";
  std::string fec_lp = "FEC_AUTO";
  std::string modulation = "QAM_AUTO";
  std::string transmission = "TRANSMISSION_MODE_AUTO";
  std::string guard = "GUARD_INTERVAL_AUTO";
  std::string hierarchy = "HIERARCHY_AUTO";
};

// The DVB-T entries of a tuning file, in file order (entries of other
// delivery systems and entries without a frequency are left out).
std::vector<TuningEntry> ParseTuningFile(const std::string& text);

// One channel-list line (without line end).  The title must hold no colon.
std::string FormatChannelLine(const std::string& title, const TuningEntry& t, int vpid, int apid,
                              int service_id);

// A channel-list line split into its fields.
struct ChannelLine {
  std::string title;
  long long frequency = 0;
  int service_id = 0;
  std::vector<std::string> fields;  // all fields, title first
};

// Splits a line the way the daemon reads it: title before the first colon,
// frequency after it, service id after the last colon.  False for an empty
// line or one without a colon.
bool ParseChannelLine(const std::string& line, ChannelLine* out);

// The first line of a channel list whose title is `title`.
bool FindChannelByTitle(const std::string& list, const std::string& title, ChannelLine* out);

// VLC options that tune a DVB-T frontend to the channel of `c`: the input
// MRL first, then "--dvb-..." options and "--program".  Fields that say AUTO
// are left to the driver.
std::vector<std::string> VlcDvbInput(const ChannelLine& c, int adapter);

}  // namespace vdvb
