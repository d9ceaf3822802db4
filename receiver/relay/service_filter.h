// service_filter: one service out of a multiplex, as a transport stream of
// its own.
//
// A tuner receives every service of its multiplex; a player of one channel
// wants only that channel's packets.  ServiceFilter reads the multiplex's
// PAT and the service's PMT and passes on the PMT's elementary streams and
// PCR as they are (their continuity counters are the broadcaster's, and every
// packet of those PIDs goes through, so they stay continuous), together with
// a PAT rewritten to list this one programme and the service's PMT section
// itself, both packetized here with counters of our own.  Other programmes'
// PMT sections on a shared PMT PID stay out.  A new PAT or PMT version is
// followed at once (a PMT that changes its PIDs changes what passes), and
// WantedPids() tells the demultiplexer in front what to deliver.
//
// Packets flagged as damaged by the demodulator (transport error indicator)
// are dropped: their PID itself may be wrong.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace relay {

constexpr size_t kTsPacket = 188;

class ServiceFilter {
 public:
  explicit ServiceFilter(uint16_t service_id);
  ~ServiceFilter();
  ServiceFilter(const ServiceFilter&) = delete;
  ServiceFilter& operator=(const ServiceFilter&) = delete;

  enum class Listing {
    kUnknown,    // no whole PAT seen yet
    kListed,     // the PAT lists the service
    kNotListed,  // the latest PAT does not list it
  };

  // Feeds one 188-byte packet of the multiplex; what goes out for it (none,
  // the packet itself, or rewritten tables) is appended to `out`.
  void Push(const uint8_t* packet, std::vector<uint8_t>* out);

  Listing ServiceListing() const { return listing_; }
  // The service's PMT has come: output flows.
  bool Serving() const { return !pmt_packets_.empty(); }
  uint16_t PmtPid() const { return pmt_pid_; }

  // The PIDs the output is made of, plus the PAT: what a demultiplexer in
  // front needs to deliver.  Changes whenever Generation() does.
  std::vector<uint16_t> WantedPids() const;
  unsigned Generation() const { return generation_; }

  // The tables as last sent (PAT, then PMT), for a reader that joins now:
  // sent first, they leave its continuity counters intact.
  std::vector<uint8_t> Tables() const;

  // Packets dropped as damaged so far.
  unsigned long Damaged() const { return damaged_; }

 private:
  struct Assembler;
  void Psi(Assembler& a, const uint8_t* packet, std::vector<uint8_t>* out);
  void Section(Assembler& a, uint8_t* section, std::vector<uint8_t>* out);
  void OnPatSection(uint8_t* section, std::vector<uint8_t>* out);
  void OnPmtSection(uint8_t* section, std::vector<uint8_t>* out);
  void BuildPatInto(uint8_t* pat) const;
  void SetPassing(std::vector<uint16_t> pids);

  uint16_t sid_;
  Listing listing_ = Listing::kUnknown;
  uint16_t tsid_ = 0;
  uint8_t pat_version_ = 0;
  uint16_t pmt_pid_ = 0;  // 0: not known
  Assembler* pat_asm_;
  Assembler* pmt_asm_;
  uint8_t** pat_next_;  // the PAT being gathered, section by section
  uint8_t** pat_cur_;   // the last whole PAT
  std::vector<uint8_t> pmt_section_;
  std::vector<uint8_t> pat_packets_, pmt_packets_;  // as last sent
  uint8_t pat_cc_ = 0, pmt_cc_ = 0;
  std::bitset<8192> passing_;
  std::vector<uint16_t> passing_list_;
  std::vector<uint16_t> wanted_;
  unsigned generation_ = 0;
  unsigned long damaged_ = 0;
};

// Packetizes a whole PSI section on `pid`, counting `*cc` on; appends the
// packets to `out` (the last one padded with 0xff).
void PacketizeSection(const uint8_t* section, uint16_t pid, uint8_t* cc, std::vector<uint8_t>* out);

}  // namespace relay
