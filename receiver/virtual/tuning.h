// tuning: the text formats between scanner, channel list and tuner.
//
// - Initial tuning files (what the scanner walks): the DVB-T files of Debian's
//   dtv-scan-tables, "[name]" sections of "KEY = value" lines
//   (DELIVERY_SYSTEM, FREQUENCY, BANDWIDTH_HZ, CODE_RATE_HP, ...); the older
//   one-line form "T freq bandwidth fec_hp fec_lp modulation mode guard
//   hierarchy" is read too.
// - The channel list (what the scanner writes and tune reads), through the
//   one parser and writer of platform/common/channel_line.h.
// - VLC's DVB-T/T2 input options, built from such a line (tune on a real tuner).
#pragma once

#include <string>
#include <vector>

#include "platform/common/channel_line.h"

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

using ChannelLine = chanlist::ChannelLine;

// chanlist::Parse: title before the first colon, frequency after it,
// service id after the last colon.  False for an empty line or one without
// a colon.
bool ParseChannelLine(const std::string& line, ChannelLine* out);

// The first line of a channel list whose title is `title`.
bool FindChannelByTitle(const std::string& list, const std::string& title, ChannelLine* out);

// VLC options that tune a DVB-T frontend to the channel of `c`: the input
// MRL first ("dvb-t2://" and "--dvb-plp-id" for a DVB-T2 line), then
// "--dvb-..." options and "--program".  Fields that say AUTO are left to
// the driver.
std::vector<std::string> VlcDvbInput(const ChannelLine& c, int adapter);

}  // namespace vdvb
