// catalog: the channels as media centres see them (number, name, TV or
// radio, HD) and the documents that list them: the M3U playlist, the
// HDHomeRun lineup and device description, and the HDHomeRun device id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lineup {

struct Channel {
  std::string title;
  int64_t frequency = 0;
  int service_id = 0;
  int number = 0;      // the channel number media centres show and tune by, unique in the list
  bool radio = false;  // no video PID
  bool hd = false;     // probed video of 720 lines or more
  std::string key() const;    // "<sid>@<frequency>", the daemon's channel key
  std::string xmltv_id() const;  // "<sid>.<frequency>.orvodtv": tvg-id and XMLTV channel id
};

// The channel list file's services (title:frequency:…:vpid:apid:sid lines),
// in number order; lines without a service id or frequency are left out.
// A channel's number is the one its line carries; a channel without one,
// or whose number an earlier line already has, gets the next after the
// highest number.  The video facts cache (may be empty) marks HD channels.
std::vector<Channel> ReadChannels(const std::string& channels_text, const std::string& videoinfo_text);

// The channel whose number is the text of an /auto/v<number> path: whole
// decimal digits only ("5", not "5.1", "+5", "05x").  Null when none.
const Channel* ByNumber(const std::vector<Channel>& list, const std::string& number);
const Channel* ByKey(const std::vector<Channel>& list, const std::string& key);

// `base` is "http://host:port"; `userinfo` ("user:password", percent-encoded
// already) goes into the stream URLs when the client gave a login.
std::string M3u(const std::vector<Channel>& list, const std::string& base,
                const std::string& userinfo);
std::string StreamPath(const Channel& c);  // "/stream/<key>"

// HDHomeRun's documents.
std::string DiscoverJson(uint32_t device_id, const std::string& base);
std::string LineupJson(const std::vector<Channel>& list, const std::string& base);
std::string LineupStatusJson();

// HDHomeRun device ids carry a check digit in their last nibble: the XOR of
// the odd nibbles taken through a fixed table and the even ones as they are
// comes to zero.
bool ValidDeviceId(uint32_t id);
// A valid id made from any seed (its first 28 bits, the check nibble added).
uint32_t DeviceIdFrom(uint64_t seed);
// This installation's id: from the machine id, so it stays across restarts
// and reinstalls of the package, and differs between machines.
uint32_t InstallationDeviceId(const std::string& machine_id_text);

// "user:password" of an HTTP Basic Authorization header, percent-encoded for
// a URL's userinfo; "" when the header is not one.
std::string BasicUserinfo(const char* authorization);

}  // namespace lineup
