// channel_line: one line of the channel list, read and written in one place.
//
// The list (channels.conf) is what scan writes and everything else reads:
// tune, the guide grabber, the virtual adapter's tests, the daemon and the
// web API.  Its lines are the zap format of the linuxtv tools, colon-separated:
//
//   title:frequency:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_16:
//   TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_8:HIERARCHY_NONE:vpid:apid:sid
//
// The zap format knows DVB-T only.  A DVB-T2 channel's line carries two more
// fields after the hierarchy, dvbv5's channel-file keys DELIVERY_SYSTEM and
// STREAM_ID joined to their values the way the zap fields join theirs
// ("TRANSMISSION_MODE = 32K" is "TRANSMISSION_MODE_32K"):
//
//   ...:HIERARCHY_NONE:DELIVERY_SYSTEM_DVBT2:STREAM_ID_0:vpid:apid:sid
//
// A channel the broadcaster numbers (logical channel number) carries its
// number in one more field before the PIDs, dvbv5's key VCHANNEL joined the
// same way:
//
//   ...:HIERARCHY_NONE:VCHANNEL_5:vpid:apid:sid
//   ...:HIERARCHY_NONE:DELIVERY_SYSTEM_DVBT2:STREAM_ID_0:VCHANNEL_21:vpid:apid:sid
//
// so the title before the first colon, the frequency in the second field
// and the service id after the last colon read as before, and a DVB-T line
// without a number is what it always was.  A line "title:frequency:sid" (hand-made lists)
// carries no tuning parameters: all of them are left to the tuner.
#pragma once

#include <string>
#include <vector>

namespace chanlist {

struct ChannelLine {
  std::string title;
  long long frequency = 0;  // Hz
  int service_id = 0;
  std::vector<std::string> fields;  // every field, title first

  // The tuning fields, in the list's spelling ("QAM_256"), when the line
  // has them (`tuned`); otherwise each is its "..._AUTO" value.
  bool tuned = false;
  std::string inversion = "INVERSION_AUTO";
  std::string bandwidth = "BANDWIDTH_AUTO";
  std::string fec_hp = "FEC_AUTO";
  std::string fec_lp = "FEC_AUTO";
  std::string modulation = "QAM_AUTO";
  std::string transmission = "TRANSMISSION_MODE_AUTO";
  std::string guard = "GUARD_INTERVAL_AUTO";
  std::string hierarchy = "HIERARCHY_AUTO";
  bool t2 = false;     // DVB-T2; DVB-T otherwise
  int stream_id = -1;  // DVB-T2 PLP, -1 = the first the demodulator finds
  int number = 0;      // logical channel number, 0 = none sent
  int vpid = 0;
  int apid = 0;
};

constexpr char kDeliveryT2[] = "DELIVERY_SYSTEM_DVBT2";
constexpr char kStreamIdPrefix[] = "STREAM_ID_";
constexpr char kNumberPrefix[] = "VCHANNEL_";

// Splits a line (line end tolerated) the way the daemon reads it: title
// before the first colon, frequency after it, service id after the last
// colon; the tuning fields when the line has the full form.  False for an
// empty line or one without a colon.
bool Parse(const std::string& line, ChannelLine* out);

// The full line of `c` (fields 2..9 from its tuning members; the T2 fields
// when `t2`; the number when there is one).  The title must hold no colon and no line break.
std::string Format(const ChannelLine& c);

// Every line of a list that parses, in file order.
std::vector<ChannelLine> ParseList(const std::string& text);

// The first line whose title is exactly `title`.
bool FindByTitle(const std::string& list, const std::string& title, ChannelLine* out);

// The first line with this service id and frequency (frequency 0: any).
bool FindById(const std::string& list, int service_id, long long frequency, ChannelLine* out);

// "BANDWIDTH_8_MHZ" for 8000000 Hz; "BANDWIDTH_AUTO" for 0 or a width
// without a name; and back (0 for auto or an unknown spelling).
std::string BandwidthName(long long hz);
long long BandwidthHz(const std::string& name);

}  // namespace chanlist
