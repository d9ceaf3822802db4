// tables: the broadcast's own tables, read from transport stream packets.
//
// One reader per multiplex: feed it every packet the frontend delivers and
// ask what it knows.  It gathers PAT, PMTs, SDT actual, NIT actual, EIT
// present/following and schedule, actual and other, and TDT/TOT.  EIT
// "other" is the broadcaster's guide of services on other multiplexes: with
// it one multiplex can carry the guide of the whole network.  libdvbpsi assembles
// the sections and decodes them; this module keeps, per sub-table, the
// sections of the newest version received (a broadcaster that changes a
// table replaces it), drops damaged sections (transport error flag, cut
// short, bad CRC, impossible numbering) and tells when a table is complete:
// every section announced by last_section_number, by segment_last_section_
// number within each EIT schedule segment and by last_table_id.
//
// Cost: packets of PIDs without tables (audio, video) are dismissed after a
// table look-up; a section already held in the same version is dismissed
// from its header, so repetitions cost no CRC and no decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace dvb {

struct ElementaryStream {
  int type = 0;  // stream_type
  int pid = 0;
  std::vector<int> descriptor_tags;
  bool IsVideo() const;
  bool IsAudio() const;
};

struct ProgramMap {
  int program = 0;
  int pcr_pid = 0;
  std::vector<ElementaryStream> streams;  // in table order
  // PID of the first video / audio stream, 0 when there is none.
  int VideoPid() const;
  int AudioPid() const;
};

struct ServiceInfo {
  int service_id = 0;
  int type = 0;            // service_type of the service descriptor, 0 = none given
  std::string name;        // UTF-8
  std::string provider;    // UTF-8
  bool has_descriptor = false;
  bool scrambled = false;  // free_CA_mode
  bool eit_schedule = false;  // the broadcaster sends its EIT schedule
  bool eit_present_following = false;
  int running = 0;
  // Whether a user would watch or listen to it: TV (SD, HD, H.264, HEVC) or radio.
  bool IsTelevision() const;
  bool IsRadio() const;
};

struct TransportInfo {
  int ts_id = 0;
  int original_network_id = 0;
  // Hz from the terrestrial (0x5A) or T2 (0x7F/0x04) delivery descriptor,
  // else the first of the frequency list; 0 = not given.
  long long frequency = 0;
  long long bandwidth = 0;   // Hz, 0 = not given
  int delivery_system = 0;   // 1 DVB-T, 2 DVB-T2 (a T2 delivery descriptor), 0 = none given
  int plp_id = -1;           // DVB-T2 data PLP, -1 = not given
  // Every frequency announced for it, Hz, in table order without repeats:
  // the delivery descriptors' centre frequencies (T2: of each cell) and
  // the frequency list descriptor (0x62).
  std::vector<long long> frequencies;
  // service id -> logical channel number: 0x83, replaced by the first
  // channel list of 0x87 and by the HD simulcast numbers of 0x88.
  std::map<int, int> lcn;
};

struct NetworkInfo {
  int network_id = 0;
  std::string name;  // UTF-8
  std::vector<TransportInfo> streams;
};

struct Event {
  int event_id = 0;
  long long start = 0;  // UTC seconds
  int duration = 0;     // seconds
  int running = 0;
  std::string name;        // UTF-8
  std::string short_text;  // UTF-8
  std::string extended;    // UTF-8, the extended event descriptors joined
  // The content descriptor's (0x54) nibble bytes, level 1 in the high
  // nibble: what kind of programme it is (film, news, sport...).
  std::vector<int> content;
};

// A service anywhere in the broadcast, as EIT "other" names it: service ids
// are unique only within a transport stream of an original network.
struct ServiceRef {
  int original_network_id = 0;
  int ts_id = 0;
  int service_id = 0;
  bool operator<(const ServiceRef& o) const {
    return std::tie(original_network_id, ts_id, service_id) <
           std::tie(o.original_network_id, o.ts_id, o.service_id);
  }
  bool operator==(const ServiceRef& o) const { return !(*this < o) && !(o < *this); }
};

class TableReader {
 public:
  TableReader();
  ~TableReader();
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;

  // Feeds one 188-byte packet.  Anything may come in: packets without sync
  // byte, with the transport error flag or of unknown PIDs are dismissed.
  void Feed(const uint8_t* packet);
  void FeedPackets(const uint8_t* data, size_t packets);

  // Forgets everything (a new multiplex) but the language.
  void Reset();

  // The language whose event texts are kept when an event is sent in
  // several (ISO 639-2, either spelling); empty or unknown to the event:
  // the first sent.  Events are decoded as they arrive, so it is set
  // before feeding.
  void SetLanguage(const std::string& iso639);
  // Holds at most `per_service` events of each service (EIT actual and
  // other alike), the earliest of those ending after `ended_by`; the rest
  // are dropped as they arrive, so a broadcaster's schedule of any size
  // costs bounded memory.  0: every event is held.  Set before feeding.
  void SetEventLimit(size_t per_service, long long ended_by);
  // Services with an event text compressed by the broadcaster (selector
  // 0x1F): such a text is left out, the title taken from another language
  // when one is readable.
  std::set<int> CompressedTextServices() const;
  // The same for EIT other, by full reference: a service id alone could be
  // one of this multiplex's own.
  std::set<ServiceRef> CompressedOtherServices() const;

  // PAT: program number -> PMT PID (the network PID entry, program 0, left out).
  bool PatComplete() const;
  int TransportStreamId() const;
  std::map<int, int> Programs() const;

  // PMT of a program of the PAT, null until it arrived whole.
  const ProgramMap* Pmt(int program) const;
  // Every program of a complete PAT has its PMT.
  bool PmtsComplete() const;

  bool SdtComplete() const;
  // The original network the SDT actual names, -1 before one came.
  int OriginalNetworkId() const;
  std::vector<ServiceInfo> Services() const;  // SDT actual, in service id order
  const ServiceInfo* Service(int service_id) const;

  bool NitComplete() const;
  NetworkInfo Network() const;

  // EIT actual of a service.  Present/following is complete when both its
  // sections arrived; the schedule when every table up to last_table_id
  // is.  A service whose schedule was never seen has no complete schedule.
  bool PresentFollowingComplete(int service_id) const;
  bool HasSchedule(int service_id) const;
  bool ScheduleComplete(int service_id) const;
  // Every EIT sub-table seen so far (of any service) is complete.
  bool EitSeenComplete() const;
  std::set<int> EitServices() const;
  // The service's events from every EIT actual table held, one per event id,
  // in start order.  Events with an undefined start time are left out.
  std::vector<Event> Events(int service_id) const;

  // EIT other (0x4F, 0x60-0x6F): the same account for services of other
  // transport streams, by their full reference.
  std::vector<ServiceRef> OtherEitServices() const;
  bool HasOtherPresentFollowing(const ServiceRef& s) const;
  bool OtherPresentFollowingComplete(const ServiceRef& s) const;
  bool HasOtherSchedule(const ServiceRef& s) const;
  bool OtherScheduleComplete(const ServiceRef& s) const;
  std::vector<Event> OtherEvents(const ServiceRef& s) const;
  // EIT other sections received again in a version already held, present/
  // following or schedule: once one came again, its carousel has been round
  // once while we listened.
  size_t OtherRepeats(bool schedule) const;

  // UTC seconds of the latest TDT/TOT, -1 before one arrived.
  long long Utc() const;

  // Sections dropped as damaged (CRC, numbering), for logs and tests.
  size_t DroppedSections() const;
  // PIDs the reader wants: the table PIDs and the PMT PIDs of the PAT.
  std::vector<uint16_t> WantedPids() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Times of the broadcast tables: MJD with BCD hours, minutes, seconds (40 bits)
// to UTC seconds, -1 when undefined (all ones), not BCD, not a time of day
// or later than kLatestTime; BCD hhmmss to seconds, -1 when a digit is not
// BCD or minutes or seconds reach 60.
long long MjdBcdToUtc(uint64_t mjd_bcd);
int BcdDuration(uint32_t bcd);

// What a guide holds: times in signed 32 bits (the latest end), and
// programmes of at most a day.  A longer "event" is a broadcaster's
// placeholder or a fault; as a recording it would hold the tuner for days.
constexpr long long kLatestTime = 0x7FFFFFFFLL;
constexpr int kLongestEvent = 24 * 3600;
// An event both its times are known for, ending within kLatestTime and
// no longer than kLongestEvent: only such events are kept.
bool EventFitsGuide(const Event& e);

}  // namespace dvb
