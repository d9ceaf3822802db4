// sections: the tables the virtual broadcaster transmits, as a real DVB-T
// transmitter sends them.
//
// Owns the encoding of the multiplex's service information into sections
// (PAT, PMT, SDT actual, NIT actual, EIT present/following and schedule,
// actual and other, TDT, TOT), built with libdvbpsi's generators, and their cutting
// into 188-byte transport stream packets.  Receivers decode these tables and
// nothing else, so everything a scan or a guide update learns about the
// virtual adapter passes through here.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace vdvb {

using Section = std::vector<uint8_t>;

// Well-known PIDs of the service information.
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kNitPid = 0x0010;
constexpr uint16_t kSdtPid = 0x0011;
constexpr uint16_t kEitPid = 0x0012;
constexpr uint16_t kTdtPid = 0x0014;

struct SiService {
  uint16_t service_id = 0;
  uint16_t pmt_pid = 0;
  uint16_t video_pid = 0;  // also the PCR PID
  uint16_t audio_pid = 0;
  uint8_t video_stream_type = 0x1b;  // 0x1b H.264, 0x02 MPEG-2 video
  uint8_t audio_stream_type = 0x03;  // 0x03 MPEG-1 layer II, 0x0f AAC (ADTS)
  uint8_t service_type = 0x16;       // service descriptor's service_type
  uint16_t lcn = 0;                  // logical channel number (0: none)
  bool scrambled = false;            // the SDT's free_CA_mode
  std::string name;
  std::string provider;
};

struct SiMultiplex {
  uint16_t transport_stream_id = 0;
  uint16_t original_network_id = 0;
  uint16_t network_id = 0;
  std::string network_name;
  uint32_t frequency = 0;  // Hz, for the terrestrial delivery descriptor
  // DVB-T2: the NIT carries the T2 delivery system descriptor (with this
  // PLP) instead of the terrestrial one, as T2 networks do.
  bool t2 = false;
  uint8_t plp = 0;
  std::vector<SiService> services;
};

struct SiEvent {
  uint16_t event_id = 0;
  time_t start = 0;
  int duration = 0;  // seconds
  std::string title;
  std::string text;
  std::vector<uint8_t> content;  // content descriptor nibble bytes; empty: none sent
};

// Text in a DVB string: plain ASCII as it is (the default character table
// agrees with ASCII there), with C0 codes after the first byte and the
// control codes U+0080-U+009F as their single bytes; anything else as UTF-8
// behind its 0x15 marker.  Cut to `max` bytes without splitting a character.
std::string EncodeDvbText(const std::string& utf8, size_t max);

// 40-bit MJD + BCD UTC time, and 24-bit BCD duration (hh:mm:ss, capped at
// 99:59:59).
uint64_t DvbTime(time_t t);
uint32_t DvbDuration(int seconds);

std::vector<Section> PatSections(const SiMultiplex& m, uint8_t version);
std::vector<Section> PmtSections(const SiService& s, uint8_t version);
std::vector<Section> SdtSections(const SiMultiplex& m, uint8_t version);
// NIT actual: the network's name, then `m` and each of `others` (the
// network's other multiplexes) with its delivery descriptor, service list
// and channel numbers.
std::vector<Section> NitSections(const SiMultiplex& m, uint8_t version,
                                 const std::vector<SiMultiplex>& others = {});

// EIT present/following of one service of `m`: section 0 holds the event
// running at `now` (empty when none), section 1 the next one.  `events` in
// start order.  Actual (0x4E), or with `other` table 0x4F, which another
// multiplex transmits for the services of `m`.
std::vector<Section> EitPfSections(const SiMultiplex& m, uint16_t service_id,
                                   const std::vector<SiEvent>& events, time_t now,
                                   uint8_t version, bool other = false);

// EIT schedule of one service of `m`: table 0x50 (other: 0x60) for the
// days 0-3 from `day_start` (a UTC midnight), 0x51 (0x61) for the days 4-7,
// one segment per three hours.  Every segment up to the last one carrying events is sent, an empty
// one as a section without events, so a receiver can tell when it has them
// all.  Events starting before `day_start` or 8 days after it are left out.
std::vector<Section> EitScheduleSections(const SiMultiplex& m, uint16_t service_id,
                                         const std::vector<SiEvent>& events, time_t day_start,
                                         uint8_t version, bool other = false);

Section TdtSection(time_t now);
Section TotSection(time_t now);

// Appends the packets that carry `section` on `pid` to `out`: the section
// starts a packet (pointer field 0) and the last packet is padded with 0xFF.
// `cc` is the PID's continuity counter, advanced per packet.
void PacketizeSection(uint16_t pid, const Section& section, uint8_t* cc, std::vector<uint8_t>* out);

}  // namespace vdvb
