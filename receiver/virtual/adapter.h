// adapter: the virtual DVB-T adapter, a broadcaster that exists only as a file.
//
// On a machine without a tuner the package's programs (scan, tune,
// orvodvbepg) receive from this adapter instead: its definition file
// (paths::VirtualAdapterFile(), JSON) lists multiplexes by frequency, the
// services each carries and the broadcaster's programme pattern.  The adapter
// is "plugged in" while its frontend node dev/dvb/adapter0/frontend0 exists
// under the root; that node is a plain file, so the daemon's probe opens it.
//
// Definition file:
//   {
//     "name": "...",                              optional
//     "cache_dir": "/abs/dir",                    optional, generated streams
//     "scan_ms_per_frequency": 300,               optional, simulated tuning time
//     "guide_ms_per_multiplex": 1200,             optional, simulated guide reception
//     "stream": {"seconds":10,"width":640,"height":360,"fps":25},   optional
//     "programmes": [{"title":..,"description":..,"duration":secs,
//                     "content":[16, ...]}, ...],     content optional
//     "multiplexes": [
//       {"frequency": 506000000, "services": [
//          {"service_id": 4171, "title": "Orvo News", "provider": "Orvo",
//           "video": "h264" | "mpeg2", "audio": "mp2" | "aac",
//           "programmes": [...] }      optional, overrides the broadcaster's
//       ]},
//       {"frequency": 498000000, "capture": "/abs/recorded.ts"},
//       {"frequency": 658000000, "delivery_system": "DVB-T2", "plp": 0, ...}
//     ]
//   }
// Titles and descriptions of programmes may use "{channel}" and "{date}".
// A capture multiplex plays a recorded transport stream in a loop: its
// services and guide are whatever its own tables say.
// "delivery_system" ("DVB-T", the default, or "DVB-T2") and "plp" (0..255,
// default 0, DVB-T2 only) say how a multiplex is broadcast: a tuner that
// asks for the other delivery system, or for another PLP, gets no lock, as
// from a real demodulator.  A service may say "scrambled": true (the SDT's
// free_CA_mode: a pay service) and "number": its logical channel number
// (1..1023) in the NIT; without one, numbers run through the definition in
// its order after the highest given before.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vdvb {

struct Programme {
  std::string title;
  std::string description;
  int duration = 0;  // seconds, above 0
  // The kinds of programme the EIT's content descriptor sends, each
  // level_1 << 4 | level_2 (0x10 a film, 0x23 a documentary); none: no
  // descriptor, as many broadcasters do.
  std::vector<uint8_t> content;
};

struct StreamFormat {
  int seconds = 10;  // length of the generated loop
  int width = 640;
  int height = 360;
  int fps = 25;
};

struct Service {
  int service_id = 0;
  std::string title;
  std::string provider;
  std::string video;  // "h264" or "mpeg2"
  std::string audio;  // "mp2" or "aac"
  std::vector<Programme> programmes;  // empty: the broadcaster's pattern
  bool scrambled = false;
  int number = 0;  // logical channel number, 0: the next in definition order
};

struct Multiplex {
  int frequency = 0;  // Hz
  std::vector<Service> services;
  std::string capture;  // absolute path of a recorded transport stream, or ""
  bool t2 = false;      // DVB-T2, else DVB-T
  int plp = 0;          // DVB-T2 physical layer pipe
  // The C/N a tuner measures there ("cn_db"), noisy around it; none given:
  // the virtual tuner measures nothing, as some sticks do.
  std::optional<double> cn_db;
};

// Whether `path` holds a transport stream a capture multiplex can play:
// false with the reason when it cannot be read or does not start with
// whole 188-byte packets.  A last packet cut short is tolerated (recordings
// stopped mid-write end that way); it is never played.
bool CheckCapture(const std::string& path, std::string* err);

struct Adapter {
  std::string name;
  std::string cache_dir;
  int scan_ms_per_frequency = 300;
  // A real grabber listens to each multiplex's guide tables for a while; the
  // daemon counts a grabber that ends within its first second as failed.
  int guide_ms_per_multiplex = 1200;
  StreamFormat stream;
  std::vector<Programme> programmes;
  std::vector<Multiplex> multiplexes;

  // The multiplex a tuner set to `frequency` receives: the one within
  // kTuneTolerance of it (tuning tables carry small offsets), or null.
  const Multiplex* FindMultiplex(long long frequency) const;
  // A service by id on the multiplex at `frequency`; null when not received.
  const Service* FindService(int service_id, long long frequency) const;
  // The programme pattern that applies to a service.
  const std::vector<Programme>& PatternFor(const Service& s) const;
};

// A tuner set within this many Hz of a multiplex receives it.
constexpr long long kTuneTolerance = 1000000;

// Parses a definition.  False with a message naming the offending member when
// it is not a valid definition; nothing is guessed for a bad member.
bool ParseAdapter(const Json::Value& doc, Adapter* out, std::string* err);

// Loads the installed definition (paths::VirtualAdapterFile()).  A missing
// "cache_dir" becomes paths::VirtualStreamCacheDir().
bool LoadAdapter(Adapter* out, std::string* err);

// Whether a definition is installed in the root.
bool AdapterInstalled();

// Whether the adapter's frontend node exists (the dongle is plugged in).
bool FrontendPresent();

}  // namespace vdvb
