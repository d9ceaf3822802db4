// Shared helpers of the DVB tests: the real captures, the independent
// decodings beside them, and packets built by hand by the standard's rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "receiver/dvb/frontend.h"

namespace dvbt {

// The folder of real captures (the tree's tests/fixtures/dvb-samples, else
// shared/dvb-samples beside the checkout or
// above it), "" when there is none.
std::string SamplesDir();
std::string Sample(const std::string& name);
// This folder's data/ (the independent decodings).
std::string DataFile(const std::string& name);
std::string ReadAll(const std::string& path);

// One event as dvbinfo printed it.
struct DvbinfoEvent {
  int service_id = 0;
  int table_id = 0;  // last table id of its table, as dvbinfo prints it
  int event_id = 0;
  uint64_t start = 0;     // raw 40-bit field
  uint32_t duration = 0;  // raw 24-bit field
  std::string name;       // raw bytes of the short event descriptor's name
  std::string text;       // raw bytes of its text
};
std::vector<DvbinfoEvent> ParseDvbinfoEvents(const std::string& dump);

// PMTs as dvbinfo printed them: program -> (stream type, PID) in table order.
std::map<int, std::vector<std::pair<int, int>>> ParseDvbinfoPmts(const std::string& dump);

// CRC-32 of MPEG-2 sections (polynomial 0x04C11DB7, no reflection).
uint32_t Crc32(const uint8_t* d, size_t n);

// A long-form section: header with the given numbers, `body`, CRC appended.
std::vector<uint8_t> Section(int table_id, int extension, int version, int number, int last,
                             const std::vector<uint8_t>& body, bool current = true);
// The section cut into 188-byte packets on `pid`, continuity counting from `*cc`.
std::vector<uint8_t> Packetize(int pid, const std::vector<uint8_t>& section, int* cc);

// A PAT section listing (program, PMT PID) pairs.
std::vector<uint8_t> PatSection(int tsid, int version, const std::vector<std::pair<int, int>>& programs);
// A PMT: PCR PID, then (stream type, PID) pairs without descriptors.
std::vector<uint8_t> PmtSection(int program, int version, int pcr,
                                const std::vector<std::pair<int, int>>& es);
// A payload packet of an elementary stream, filled with `fill`.
std::vector<uint8_t> EsPacket(int pid, int* cc, uint8_t fill);

// ffprobe's programs of a file: program id -> codec names of its streams.
std::map<int, std::multiset<std::string>> FfprobePrograms(const std::string& path);

// A multiplex built packet by packet, each PID counting on by itself.
struct Mux {
  std::vector<uint8_t> ts;
  std::map<int, int> cc;
  void Add(const std::vector<uint8_t>& v) { ts.insert(ts.end(), v.begin(), v.end()); }
  void Table(int pid, const std::vector<uint8_t>& section) { Add(Packetize(pid, section, &cc[pid])); }
  void Es(int pid, int n) {
    for (int i = 0; i < n; ++i) Add(EsPacket(pid, &cc[pid], static_cast<uint8_t>(pid)));
  }
};

// Multiplexes by frequency, each a loop of packets served as fast as read;
// a frequency without one gives no lock, and so does a DVB-T2 multiplex
// (`t2`: frequency -> its PLP) asked for as DVB-T, or for another PLP, as
// a demodulator would.  Records what was tuned.
class Air : public dvb::Frontend {
 public:
  std::map<long long, std::vector<uint8_t>> muxes;
  std::map<long long, int> t2;
  std::vector<long long> tuned;
  std::vector<dvb::TuneParams> tuned_params;

  dvb::TuneResult Tune(const dvb::TuneParams& p, std::chrono::milliseconds) override;
  int ReadPackets(uint8_t* buf, size_t max, std::chrono::milliseconds) override;

 private:
  std::vector<uint8_t>* on_ = nullptr;
  size_t pos_ = 0;
};

// A TCP connection to 127.0.0.1:port (receive buffer `rcvbuf` when > 0,
// set before connecting so a small one holds); -1 while nothing listens.
int ConnectLocal(int port, int rcvbuf = 0);

}  // namespace dvbt
