// tables: section bookkeeping around libdvbpsi's assembly and decoding.
#include "receiver/dvb/tables.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <limits>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/dr_40.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/dr_4d.h>
#include <dvbpsi/dr_4e.h>
#include <dvbpsi/dr_5a.h>

// libdvbpsi's decoders of a list of sections into a table.  They are what
// its own gatherers call once a table is whole; calling them per section
// lets us keep our own account of versions and completeness (its gatherers
// hand out whole tables only, and know nothing of EIT segments).
void dvbpsi_pat_sections_decode(dvbpsi_pat_t* p_pat, dvbpsi_psi_section_t* p_section);
void dvbpsi_pmt_sections_decode(dvbpsi_pmt_t* p_pmt, dvbpsi_psi_section_t* p_section);
void dvbpsi_sdt_sections_decode(dvbpsi_sdt_t* p_sdt, dvbpsi_psi_section_t* p_section);
void dvbpsi_nit_sections_decode(dvbpsi_nit_t* p_nit, dvbpsi_psi_section_t* p_section);
void dvbpsi_eit_sections_decode(dvbpsi_eit_t* p_eit, dvbpsi_psi_section_t* p_section);
}

#include "receiver/dvb/text.h"

namespace dvb {

namespace {

enum PidKind : uint8_t { kNone, kPat, kPmt, kNit, kSdt, kEit, kTime };

constexpr int kMaxSection = 4096;

bool IsSchedule(int table_id) { return table_id >= 0x50 && table_id <= 0x5F; }
bool IsOtherSchedule(int table_id) { return table_id >= 0x60 && table_id <= 0x6F; }
bool IsPresentFollowing(int table_id) { return table_id == 0x4E || table_id == 0x4F; }

// Length of the character table selector that starts a text.
size_t SelectorLength(const uint8_t* d, size_t len) {
  if (len == 0 || d[0] >= 0x20) return 0;
  if (d[0] == 0x10) return std::min<size_t>(3, len);
  if (d[0] == 0x1F) return std::min<size_t>(2, len);
  return 1;
}

// The sections held of one sub-table, in one version.
struct SubTable {
  int version = -1;
  int extension = -1;
  int last = -1;
  std::bitset<256> have;
  std::array<int16_t, 32> segment_last;  // -1 = no section of that segment yet
  int last_table_id = -1;

  SubTable() { segment_last.fill(-1); }
  bool Holds(const dvbpsi_psi_section_t* s) const {
    return version == s->i_version && extension == s->i_extension && have[s->i_number];
  }
  // Every announced section arrived.  With `segmented`, each segment of
  // eight sections counts up to its own last section only (EIT).
  bool Complete(bool segmented) const {
    if (version < 0 || last < 0) return false;
    if (!segmented) {
      for (int n = 0; n <= last; ++n)
        if (!have[n]) return false;
      return true;
    }
    for (int seg = 0; seg <= last / 8; ++seg) {
      int sl = segment_last[seg];
      if (sl < 0) return false;
      for (int n = seg * 8; n <= sl && n <= last; ++n)
        if (!have[n]) return false;
    }
    return true;
  }
};

// What a sub-table holds besides its bookkeeping: the decoded content of
// each section, merged when asked.
template <class T>
struct Held {
  SubTable t;
  std::map<int, T> sections;
};

struct PatSection {
  int ts_id = 0;
  std::vector<std::pair<int, int>> programs;
};
struct NitSection {
  std::string name;
  std::vector<TransportInfo> streams;
};

std::string Text(const uint8_t* d, size_t n) { return TextToUtf8(d, n); }

std::vector<int> Tags(const dvbpsi_descriptor_t* d) {
  std::vector<int> tags;
  for (; d; d = d->p_next) tags.push_back(d->i_tag);
  return tags;
}

// The NIT's descriptors that libdvbpsi leaves raw or reads only in part,
// decoded from their bytes.  Terrestrial frequencies count in 10 Hz.

void AddFrequency(TransportInfo* ti, long long hz) {
  if (hz <= 0) return;
  if (std::find(ti->frequencies.begin(), ti->frequencies.end(), hz) == ti->frequencies.end())
    ti->frequencies.push_back(hz);
}

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Extension descriptor 0x7F with tag extension 0x04: plp_id, T2_system_id,
// then (when longer than that) bandwidth and the cells with their centre
// frequencies (each cell's list when tfs_flag is set).
void DecodeT2Delivery(const uint8_t* p, size_t n, TransportInfo* ti) {
  if (n < 4 || p[0] != 0x04) return;
  ti->delivery_system = 2;
  ti->plp_id = p[1];
  if (n < 6) return;
  static const long long kBandwidth[] = {8000000, 7000000, 6000000, 5000000, 10000000, 1712000};
  int bw = (p[4] >> 2) & 0x0F;
  if (bw < 6) ti->bandwidth = kBandwidth[bw];
  bool tfs = p[5] & 0x01;
  size_t i = 6;
  while (i + 2 <= n) {
    i += 2;  // cell_id
    if (tfs) {
      if (i + 1 > n) return;
      size_t loop = p[i++];
      for (size_t k = 0; k + 4 <= loop && i + 4 <= n; k += 4, i += 4)
        AddFrequency(ti, static_cast<long long>(Be32(p + i)) * 10);
    } else {
      if (i + 4 > n) return;
      AddFrequency(ti, static_cast<long long>(Be32(p + i)) * 10);
      i += 4;
    }
    if (i + 1 > n) return;
    size_t sub = p[i++];
    i += sub;  // subcells: transposer frequencies, not ours to tune
  }
  if (!ti->frequencies.empty() && !ti->frequency) ti->frequency = ti->frequencies[0];
}

// Frequency list descriptor 0x62: coding type 3 (terrestrial) only.
void DecodeFrequencyList(const uint8_t* p, size_t n, TransportInfo* ti) {
  if (n < 1 || (p[0] & 0x03) != 0x03) return;
  for (size_t i = 1; i + 4 <= n; i += 4) AddFrequency(ti, static_cast<long long>(Be32(p + i)) * 10);
}

// Logical channel numbers of 0x83 and 0x88: service_id, visible flag, and
// a 10-bit number.  0 is no number.
void DecodeChannelNumbers(const uint8_t* p, size_t n, std::map<int, int>* out) {
  for (size_t i = 0; i + 4 <= n; i += 4) {
    int sid = p[i] << 8 | p[i + 1];
    int lcn = (p[i + 2] & 0x03) << 8 | p[i + 3];
    if (lcn > 0) (*out)[sid] = lcn;
  }
}

// Channel list descriptor 0x87 (second version): channel lists per region,
// each named and with its own numbers; the first one is taken.
bool DecodeChannelListV2(const uint8_t* p, size_t n, std::map<int, int>* out) {
  if (n < 2) return false;
  size_t i = 1;  // channel_list_id
  size_t name = p[i++];
  i += name + 3;  // name, country code
  if (i + 1 > n) return false;
  size_t len = p[i++];
  if (i + len > n) len = n - i;
  DecodeChannelNumbers(p + i, len - len % 4, out);
  return true;
}

std::string DescriptorLanguage(const uint8_t* code) {
  return LanguageCode(std::string(reinterpret_cast<const char*>(code), 3));
}

// Decodes an event, keeping the texts of `language` when the broadcaster
// sends several (empty: the first language sent).  A compressed title or
// text stays out and sets *compressed.
Event DecodeEvent(const dvbpsi_eit_event_t* e, const std::string& language, bool* compressed) {
  Event ev;
  ev.event_id = e->i_event_id;
  ev.start = MjdBcdToUtc(e->i_start_time);
  ev.duration = BcdDuration(e->i_duration);
  ev.running = e->i_running_status;
  // Short event descriptors: the chosen language's, or the first sent;
  // one with a compressed name gives way to the next readable one, so
  // an event keeps a title when any language offers one.
  std::vector<std::pair<std::string, dvbpsi_short_event_dr_t*>> shorts;
  std::string ext_lang;
  for (dvbpsi_descriptor_t* d = e->p_first_descriptor; d; d = d->p_next) {
    if (d->i_tag == 0x4D) {
      dvbpsi_short_event_dr_t* se = dvbpsi_DecodeShortEventDr(d);
      if (se) shorts.emplace_back(DescriptorLanguage(se->i_iso_639_code), se);
    } else if (d->i_tag == 0x54 && ev.content.empty()) {
      // Pairs of (content nibbles, user byte); only the nibbles mean
      // anything outside the broadcaster.
      for (int i = 0; i + 1 < d->i_length; i += 2) ev.content.push_back(d->p_data[i]);
    } else if (d->i_tag == 0x4E) {
      dvbpsi_extended_event_dr_t* xe = dvbpsi_DecodeExtendedEventDr(d);
      if (!xe) continue;
      std::string lang = DescriptorLanguage(xe->i_iso_639_code);
      if (ext_lang.empty() || (!language.empty() && lang == language)) ext_lang = lang;
    }
  }
  std::stable_partition(shorts.begin(), shorts.end(), [&](const auto& s) {
    return !language.empty() && s.first == language;
  });
  for (const auto& s : shorts) {
    dvbpsi_short_event_dr_t* se = s.second;
    if (IsCompressedText(se->i_event_name, se->i_event_name_length)) {
      *compressed = true;
      continue;
    }
    ev.name = Text(se->i_event_name, se->i_event_name_length);
    if (IsCompressedText(se->i_text, se->i_text_length)) *compressed = true;
    else ev.short_text = Text(se->i_text, se->i_text_length);
    break;
  }
  std::vector<std::pair<int, std::string>> fragments;  // descriptor_number, raw text
  std::vector<std::string> items;
  for (dvbpsi_descriptor_t* d = e->p_first_descriptor; d; d = d->p_next) {
    if (d->i_tag != 0x4E) continue;
    dvbpsi_extended_event_dr_t* xe = dvbpsi_DecodeExtendedEventDr(d);
    if (!xe || DescriptorLanguage(xe->i_iso_639_code) != ext_lang) continue;
    for (int i = 0; i < xe->i_entry_count && i < 126; ++i) {
      if (IsCompressedText(xe->i_item_description[i], xe->i_item_description_length[i]) ||
          IsCompressedText(xe->i_item[i], xe->i_item_length[i])) {
        *compressed = true;
        continue;
      }
      std::string desc = Text(xe->i_item_description[i], xe->i_item_description_length[i]);
      std::string item = Text(xe->i_item[i], xe->i_item_length[i]);
      items.push_back(desc.empty() ? item : desc + ": " + item);
    }
    if (xe->i_text_length > 0 && xe->i_text)
      fragments.emplace_back(xe->i_descriptor_number,
                             std::string(reinterpret_cast<const char*>(xe->i_text),
                                         static_cast<size_t>(xe->i_text_length)));
  }
  if (!fragments.empty()) {
    // Text is split between descriptors anywhere, even inside a multi-byte
    // character, so the pieces are joined before decoding; each piece may
    // repeat the table selector, which only the first one keeps.
    std::stable_sort(fragments.begin(), fragments.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string raw = fragments[0].second;
    for (size_t i = 1; i < fragments.size(); ++i) {
      const std::string& f = fragments[i].second;
      size_t sel = SelectorLength(reinterpret_cast<const uint8_t*>(f.data()), f.size());
      raw += f.substr(sel);
    }
    if (IsCompressedText(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()))
      *compressed = true;
    else
      ev.extended = TextToUtf8(raw);
  }
  for (const std::string& it : items) {
    if (!ev.extended.empty()) ev.extended += '\n';
    ev.extended += it;
  }
  return ev;
}

}  // namespace

long long MjdBcdToUtc(uint64_t v) {
  if ((v & 0xFFFFFFFFFFULL) == 0xFFFFFFFFFFULL) return -1;
  long long mjd = static_cast<long long>((v >> 24) & 0xFFFF);
  int h = BcdDuration(static_cast<uint32_t>(v & 0xFFFFFF));
  // A time of day, unlike a duration, ends at 23:59:59.
  if (h < 0 || h >= 86400) return -1;
  long long t = (mjd - 40587) * 86400 + h;
  // The 16-bit MJD reaches April 2038: past 32-bit time, where the schedule,
  // the player's timer and the appliance's clock cannot follow.
  if (t > kLatestTime) return -1;
  return t;
}

int BcdDuration(uint32_t v) {
  int d[6];
  for (int i = 0; i < 6; ++i) {
    d[i] = (v >> (20 - 4 * i)) & 0xF;
    if (d[i] > 9) return -1;
  }
  // Minutes and seconds are two BCD digits each, but 60 and above name no
  // time: 99:99:99 read as 362,439 s would hold a tuner for four days.
  if (d[2] > 5 || d[4] > 5) return -1;
  return (d[0] * 10 + d[1]) * 3600 + (d[2] * 10 + d[3]) * 60 + d[4] * 10 + d[5];
}

bool EventFitsGuide(const Event& e) {
  return e.start >= 0 && e.duration >= 0 && e.duration <= kLongestEvent &&
         e.start + e.duration <= kLatestTime;
}

bool ElementaryStream::IsVideo() const {
  switch (type) {
    case 0x01: case 0x02: case 0x10: case 0x1B: case 0x24: case 0x33: return true;
    default: return false;
  }
}

bool ElementaryStream::IsAudio() const {
  switch (type) {
    case 0x03: case 0x04: case 0x0F: case 0x11: case 0x1C: case 0x81: case 0x87: return true;
    case 0x06:
      // Private data carries audio when it says so: AC-3, E-AC-3, DTS, AAC.
      for (int t : descriptor_tags)
        if (t == 0x6A || t == 0x7A || t == 0x7B || t == 0x7C) return true;
      return false;
    default: return false;
  }
}

int ProgramMap::VideoPid() const {
  for (const ElementaryStream& s : streams)
    if (s.IsVideo()) return s.pid;
  return 0;
}

int ProgramMap::AudioPid() const {
  for (const ElementaryStream& s : streams)
    if (s.IsAudio()) return s.pid;
  return 0;
}

bool ServiceInfo::IsTelevision() const {
  switch (type) {
    case 0x01: case 0x11: case 0x16: case 0x19: case 0x1C: case 0x1F: case 0x20: return true;
    default: return false;
  }
}

bool ServiceInfo::IsRadio() const { return type == 0x02 || type == 0x07 || type == 0x0A; }

struct TableReader::Impl {
  struct PidContext {
    Impl* impl;
    int pid;
  };

  std::array<uint8_t, 8192> kind{};
  std::array<dvbpsi_t*, 8192> handle{};

  Held<PatSection> pat;
  std::map<int, Held<ProgramMap>> pmts;  // by program number
  std::map<int, int> pmt_pid;            // program -> PID, from the complete PAT
  Held<std::vector<ServiceInfo>> sdt;
  int sdt_onid = -1;  // original network of the SDT actual, -1 before one came
  Held<NitSection> nit;
  std::map<std::pair<int, int>, Held<std::vector<Event>>> eit;  // (service, table id)
  std::map<std::pair<ServiceRef, int>, Held<std::vector<Event>>> eit_other;
  size_t other_repeats[2] = {0, 0};  // present/following, schedule
  long long utc = -1;
  size_t dropped = 0;
  std::string language;           // LanguageCode of the texts wanted, empty: first sent
  std::set<int> compressed_text;  // services with a compressed event text
  std::set<ServiceRef> compressed_other;  // the same in EIT other

  // The guide grabber's bound on one service's guide (0: none) and the
  // time before which an ended event is not worth keeping.
  size_t event_limit = 0;
  long long ended_by = std::numeric_limits<long long>::min();
  // Per service: events held (an upper bound: a new version of a section
  // drops its events without counting down) and the latest start still
  // kept once the service had to be trimmed.
  struct Budget {
    size_t held = 0;
    long long horizon = std::numeric_limits<long long>::max();
  };
  std::map<int, Budget> budget;
  std::map<ServiceRef, Budget> budget_other;

  Impl() {
    Fixed();
  }
  ~Impl() {
    for (int p = 0; p < 8192; ++p) Close(p);
  }

  void Fixed() {
    kind[0x00] = kPat;
    kind[0x10] = kNit;
    kind[0x11] = kSdt;
    kind[0x12] = kEit;
    kind[0x14] = kTime;
  }

  void Close(int pid) {
    if (!handle[pid]) return;
    if (handle[pid]->p_decoder) dvbpsi_decoder_delete(handle[pid]->p_decoder);
    handle[pid]->p_decoder = nullptr;
    delete static_cast<PidContext*>(handle[pid]->p_sys);
    dvbpsi_delete(handle[pid]);
    handle[pid] = nullptr;
  }

  static void Gather(dvbpsi_t* h, dvbpsi_psi_section_t* s) {
    PidContext* c = static_cast<PidContext*>(h->p_sys);
    // One section at a time: the callback owns it and nothing else holds it.
    s->p_next = nullptr;
    c->impl->OnSection(c->pid, s);
    dvbpsi_DeletePSISections(s);
  }

  dvbpsi_t* Open(int pid) {
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    if (!h) return nullptr;
    void* dec = dvbpsi_decoder_new(&Impl::Gather, kMaxSection, true, sizeof(dvbpsi_decoder_t));
    if (!dec) {
      dvbpsi_delete(h);
      return nullptr;
    }
    h->p_decoder = static_cast<dvbpsi_decoder_t*>(dec);
    // Made per open PID: a table of all 8,192 would make a reader 128 KB
    // bigger, and each new reader that much slower to set up.
    h->p_sys = new PidContext{this, pid};
    handle[pid] = h;
    return h;
  }

  void Feed(const uint8_t* p) {
    if (p[0] != 0x47) return;
    int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (kind[pid] == kNone) return;
    // A damaged packet is skipped whole; the gap in its continuity counter
    // makes libdvbpsi drop the section it belonged to.
    if ((p[1] & 0x80) || (p[3] & 0xC0)) return;
    // libdvbpsi trusts the adaptation field length and the section pointer:
    // one that reaches past the packet would make it read beyond it, so
    // such a packet counts as damaged too.  A packet without payload carries
    // nothing for a section (and does not advance the continuity counter).
    if (!(p[3] & 0x10)) return;
    size_t payload = (p[3] & 0x20) ? 5u + p[4] : 4u;
    if (payload >= 188) return;
    if ((p[1] & 0x40) && payload + 1 + p[payload] >= 188) return;
    dvbpsi_t* h = handle[pid] ? handle[pid] : Open(pid);
    if (!h) return;
    if (p[1] & 0x40) DropOverlong(h, p);
    dvbpsi_packet_push(h, const_cast<uint8_t*>(p));
  }

  // A section still unfinished when the next one starts must end before
  // the pointer field's mark; one that claims more is damaged (a wrong
  // length) and would otherwise swallow the sections after it.
  static void DropOverlong(dvbpsi_t* h, const uint8_t* p) {
    dvbpsi_decoder_t* d = h->p_decoder;
    if (!d->p_current_section) return;
    size_t off = 4;
    if (p[3] & 0x20) off += 1 + p[4];
    if (!(p[3] & 0x10) || off >= 188) return;
    if (d->i_need > static_cast<int>(p[off])) {
      dvbpsi_DeletePSISections(d->p_current_section);
      d->p_current_section = nullptr;
      d->b_complete_header = false;
      d->i_need = 0;
    }
  }

  // Shared acceptance: false when the section is a repetition, damaged or
  // not in force; resets the sub-table when a new version (or a different
  // layout) arrives, so the newest version wins.
  template <class T>
  bool Accept(Held<T>& h, dvbpsi_psi_section_t* s) {
    if (!s->b_current_next) return false;
    if (h.t.Holds(s)) return false;
    if (!dvbpsi_ValidPSISection(s) || s->i_number > s->i_last_number ||
        s->p_payload_end < s->p_payload_start) {
      ++dropped;
      return false;
    }
    if (h.t.version != s->i_version || h.t.extension != s->i_extension ||
        h.t.last != s->i_last_number) {
      h.t = SubTable();
      h.sections.clear();
      h.t.version = s->i_version;
      h.t.extension = s->i_extension;
      h.t.last = s->i_last_number;
    }
    h.t.have[s->i_number] = true;
    return true;
  }

  void OnSection(int pid, dvbpsi_psi_section_t* s) {
    int tid = s->i_table_id;
    switch (kind[pid]) {
      case kPat:
        if (tid == 0x00 && s->b_syntax_indicator) OnPat(s);
        break;
      case kPmt:
        if (tid == 0x02 && s->b_syntax_indicator) OnPmt(pid, s);
        break;
      case kNit:
        if (tid == 0x40 && s->b_syntax_indicator) OnNit(s);
        break;
      case kSdt:
        if (tid == 0x42 && s->b_syntax_indicator) OnSdt(s);
        break;
      case kEit:
        if ((IsPresentFollowing(tid) || IsSchedule(tid) || IsOtherSchedule(tid)) &&
            s->b_syntax_indicator)
          OnEit(s);
        break;
      case kTime:
        if (tid == 0x70 || tid == 0x73) OnTime(s);
        break;
      default:
        break;
    }
  }

  void OnPat(dvbpsi_psi_section_t* s) {
    bool was_complete = pat.t.Complete(false);
    int old_version = pat.t.version;
    if (!Accept(pat, s)) return;
    dvbpsi_pat_t* t = dvbpsi_pat_new(s->i_extension, s->i_version, true);
    if (!t) return;
    dvbpsi_pat_sections_decode(t, s);
    PatSection& ps = pat.sections[s->i_number];
    ps.ts_id = s->i_extension;
    for (dvbpsi_pat_program_t* p = t->p_first_program; p; p = p->p_next)
      if (p->i_number != 0) ps.programs.emplace_back(p->i_number, p->i_pid);
    dvbpsi_pat_delete(t);
    if (pat.t.Complete(false) && (!was_complete || old_version != pat.t.version)) MapPmts();
  }

  // The PMT PIDs follow the complete PAT; a PID it no longer names stops
  // being read, and PMTs of programs it dropped are forgotten.
  void MapPmts() {
    std::map<int, int> now;
    for (const auto& sec : pat.sections)
      for (const auto& pp : sec.second.programs) now[pp.first] = pp.second;
    for (const auto& old : pmt_pid) {
      int pid = old.second;
      if (kind[pid] == kPmt) {
        bool still = false;
        for (const auto& n : now) still |= n.second == pid;
        if (!still) {
          kind[pid] = kNone;
          Close(pid);
        }
      }
    }
    for (auto it = pmts.begin(); it != pmts.end();) {
      auto n = now.find(it->first);
      if (n == now.end()) it = pmts.erase(it);
      else ++it;
    }
    for (const auto& n : now)
      if (n.second >= 0x20 && n.second < 0x1FFF && kind[n.second] == kNone) kind[n.second] = kPmt;
    pmt_pid = now;
  }

  void OnPmt(int pid, dvbpsi_psi_section_t* s) {
    auto want = pmt_pid.find(s->i_extension);
    if (want == pmt_pid.end() || want->second != pid) return;
    Held<ProgramMap>& h = pmts[s->i_extension];
    if (!Accept(h, s)) return;
    if (s->p_payload_end - s->p_payload_start < 4) {
      ++dropped;
      h.t.have[s->i_number] = false;
      return;
    }
    uint16_t pcr = ((s->p_payload_start[0] & 0x1F) << 8) | s->p_payload_start[1];
    dvbpsi_pmt_t* t = dvbpsi_pmt_new(s->i_extension, s->i_version, true, pcr);
    if (!t) return;
    dvbpsi_pmt_sections_decode(t, s);
    ProgramMap& pm = h.sections[s->i_number];
    pm.program = s->i_extension;
    pm.pcr_pid = pcr;
    for (dvbpsi_pmt_es_t* es = t->p_first_es; es; es = es->p_next) {
      ElementaryStream e;
      e.type = es->i_type;
      e.pid = es->i_pid;
      e.descriptor_tags = Tags(es->p_first_descriptor);
      pm.streams.push_back(e);
    }
    dvbpsi_pmt_delete(t);
  }

  void OnSdt(dvbpsi_psi_section_t* s) {
    if (!Accept(sdt, s)) return;
    if (s->p_payload_end - s->p_payload_start < 3) {
      ++dropped;
      sdt.t.have[s->i_number] = false;
      return;
    }
    uint16_t onid = (s->p_payload_start[0] << 8) | s->p_payload_start[1];
    sdt_onid = onid;
    dvbpsi_sdt_t* t = dvbpsi_sdt_new(s->i_table_id, s->i_extension, s->i_version, true, onid);
    if (!t) return;
    dvbpsi_sdt_sections_decode(t, s);
    std::vector<ServiceInfo>& out = sdt.sections[s->i_number];
    for (dvbpsi_sdt_service_t* sv = t->p_first_service; sv; sv = sv->p_next) {
      ServiceInfo si;
      si.service_id = sv->i_service_id;
      si.running = sv->i_running_status;
      si.scrambled = sv->b_free_ca;
      si.eit_schedule = sv->b_eit_schedule;
      si.eit_present_following = sv->b_eit_present;
      for (dvbpsi_descriptor_t* d = sv->p_first_descriptor; d; d = d->p_next) {
        if (d->i_tag != 0x48 || si.has_descriptor) continue;
        dvbpsi_service_dr_t* sd = dvbpsi_DecodeServiceDr(d);
        if (!sd) continue;
        si.has_descriptor = true;
        si.type = sd->i_service_type;
        si.provider = Text(sd->i_service_provider_name, sd->i_service_provider_name_length);
        si.name = Text(sd->i_service_name, sd->i_service_name_length);
      }
      out.push_back(si);
    }
    dvbpsi_sdt_delete(t);
  }

  void OnNit(dvbpsi_psi_section_t* s) {
    if (!Accept(nit, s)) return;
    dvbpsi_nit_t* t = dvbpsi_nit_new(s->i_table_id, s->i_extension, s->i_extension, s->i_version, true);
    if (!t) return;
    dvbpsi_nit_sections_decode(t, s);
    NitSection& ns = nit.sections[s->i_number];
    for (dvbpsi_descriptor_t* d = t->p_first_descriptor; d; d = d->p_next) {
      if (d->i_tag != 0x40) continue;
      dvbpsi_network_name_dr_t* nn = dvbpsi_DecodeNetworkNameDr(d);
      if (nn) ns.name = Text(nn->i_name_byte, nn->i_name_length);
    }
    for (dvbpsi_nit_ts_t* ts = t->p_first_ts; ts; ts = ts->p_next) {
      TransportInfo ti;
      ti.ts_id = ts->i_ts_id;
      ti.original_network_id = ts->i_orig_network_id;
      std::map<int, int> lcn83, lcn87, lcn88;
      bool have87 = false;
      for (dvbpsi_descriptor_t* d = ts->p_first_descriptor; d; d = d->p_next) {
        if (d->i_tag == 0x5A) {
          dvbpsi_terr_deliv_sys_dr_t* td = dvbpsi_DecodeTerrDelivSysDr(d);
          if (!td) continue;
          // All ones means the frequency is not given: never a frequency.
          if (td->i_centre_frequency != 0xFFFFFFFFu) {
            ti.frequency = static_cast<long long>(td->i_centre_frequency) * 10;
            AddFrequency(&ti, ti.frequency);
          }
          static const long long kBandwidth[] = {8000000, 7000000, 6000000, 5000000};
          if (td->i_bandwidth < 4) ti.bandwidth = kBandwidth[td->i_bandwidth];
          ti.delivery_system = 1;
        } else if (d->i_tag == 0x7F) {
          DecodeT2Delivery(d->p_data, d->i_length, &ti);
        } else if (d->i_tag == 0x62) {
          DecodeFrequencyList(d->p_data, d->i_length, &ti);
        } else if (d->i_tag == 0x83) {
          DecodeChannelNumbers(d->p_data, d->i_length, &lcn83);
        } else if (d->i_tag == 0x87 && !have87) {
          have87 = DecodeChannelListV2(d->p_data, d->i_length, &lcn87);
        } else if (d->i_tag == 0x88) {
          DecodeChannelNumbers(d->p_data, d->i_length, &lcn88);
        }
      }
      if (!ti.frequency && !ti.frequencies.empty()) ti.frequency = ti.frequencies[0];
      ti.lcn = lcn83;
      for (const auto& n : lcn87) ti.lcn[n.first] = n.second;
      for (const auto& n : lcn88) ti.lcn[n.first] = n.second;
      ns.streams.push_back(ti);
    }
    dvbpsi_nit_delete(t);
  }

  void OnEit(dvbpsi_psi_section_t* s) {
    if (s->p_payload_end - s->p_payload_start < 6) {
      if (s->b_current_next) ++dropped;
      return;
    }
    const uint8_t* p = s->p_payload_start;
    uint16_t ts_id = (p[0] << 8) | p[1], onid = (p[2] << 8) | p[3];
    const int tid = s->i_table_id;
    const bool other = tid == 0x4F || IsOtherSchedule(tid);
    Held<std::vector<Event>>& h =
        other ? eit_other[{ServiceRef{onid, ts_id, s->i_extension}, tid}] : eit[{s->i_extension, tid}];
    if (other && s->b_current_next && h.t.Holds(s)) {
      ++other_repeats[tid == 0x4F ? 0 : 1];
      return;
    }
    if (!Accept(h, s)) return;
    int seg_last = p[4], last_tid = p[5];
    int seg = s->i_number / 8;
    // A segment's last section lies inside that segment.
    if (seg_last / 8 != seg || seg_last < s->i_number || seg_last > s->i_last_number) {
      if (IsPresentFollowing(tid)) seg_last = s->i_last_number;  // p/f is one segment
      else seg_last = std::min<int>(seg * 8 + 7, s->i_last_number);
    }
    h.t.segment_last[seg] = static_cast<int16_t>(seg_last);
    h.t.last_table_id = last_tid;
    dvbpsi_eit_t* t = dvbpsi_eit_new(s->i_table_id, s->i_extension, s->i_version, true, ts_id,
                                     onid, p[4], p[5]);
    if (!t) return;
    dvbpsi_eit_sections_decode(t, s);
    std::vector<Event>& out = h.sections[s->i_number];
    bool compressed = false;
    const ServiceRef ref{onid, ts_id, s->i_extension};
    Budget* b = !event_limit ? nullptr : other ? &budget_other[ref] : &budget[s->i_extension];
    for (dvbpsi_eit_event_t* e = t->p_first_event; e; e = e->p_next) {
      Event ev = DecodeEvent(e, language, &compressed);
      if (!EventFitsGuide(ev)) continue;
      if (b) {
        if (ev.start + ev.duration <= ended_by || ev.start > b->horizon) continue;
        ++b->held;
      }
      out.push_back(std::move(ev));
    }
    // Trimmed in batches, a quarter of the limit apart: the memory stays
    // within 1.25 times the limit and each event is looked at a few times.
    if (b && b->held > event_limit + event_limit / 4) {
      if (other) Trim(eit_other, ref, 0x4F, 0x60, b);
      else Trim(eit, static_cast<int>(s->i_extension), 0x4E, 0x50, b);
    }
    if (compressed && !other) compressed_text.insert(s->i_extension);
    if (compressed && other) compressed_other.insert(ServiceRef{onid, ts_id, s->i_extension});
    dvbpsi_eit_delete(t);
  }

  void OnTime(dvbpsi_psi_section_t* s) {
    if (!dvbpsi_ValidPSISection(s) || s->i_length < 5) {
      ++dropped;
      return;
    }
    const uint8_t* d = s->p_data + 3;
    uint64_t v = (static_cast<uint64_t>(d[0]) << 32) | (static_cast<uint64_t>(d[1]) << 24) |
                 (d[2] << 16) | (d[3] << 8) | d[4];
    long long t = MjdBcdToUtc(v);
    if (t >= 0) utc = t;
    else ++dropped;
  }

  using EitHeld = Held<std::vector<Event>>;

  // Keeps the event_limit earliest events of a service across its tables
  // (present/following `pf`, schedule from `first`); the later ones go, and
  // so does any later one that still arrives.
  template <class Map, class Key>
  void Trim(Map& m, const Key& key, int pf, int first, Budget* b) {
    std::vector<std::vector<Event>*> lists;
    std::vector<int> tids = {pf};
    for (int tid = first; tid <= first + 0x0F; ++tid) tids.push_back(tid);
    for (int tid : tids) {
      auto it = m.find({key, tid});
      if (it == m.end()) continue;
      for (auto& sec : it->second.sections) lists.push_back(&sec.second);
    }
    std::vector<long long> starts;
    for (const auto* l : lists)
      for (const Event& e : *l) starts.push_back(e.start);
    if (starts.size() > event_limit) {
      std::nth_element(starts.begin(), starts.begin() + static_cast<long>(event_limit - 1), starts.end());
      const long long horizon = starts[event_limit - 1];
      for (auto* l : lists) {
        l->erase(std::remove_if(l->begin(), l->end(), [&](const Event& e) { return e.start > horizon; }),
                 l->end());
        l->shrink_to_fit();
      }
      b->horizon = std::min(b->horizon, horizon);
    }
    b->held = 0;
    for (const auto* l : lists) b->held += l->size();
  }

  const EitHeld* Find(int sid, int tid) const {
    auto it = eit.find({sid, tid});
    return it == eit.end() ? nullptr : &it->second;
  }
  const EitHeld* Find(const ServiceRef& ref, int tid) const {
    auto it = eit_other.find({ref, tid});
    return it == eit_other.end() ? nullptr : &it->second;
  }

  // Every schedule table from `first` (0x50 actual, 0x60 other) up to the
  // last_table_id announced is complete.
  template <class Key>
  bool ScheduleComplete(const Key& key, int first) const {
    int last = -1;
    for (int tid = first; tid <= first + 0x0F; ++tid) {
      const EitHeld* h = Find(key, tid);
      if (h && h->t.version >= 0) last = std::max(last, h->t.last_table_id);
    }
    if (last < first || last > first + 0x0F) return false;
    for (int tid = first; tid <= last; ++tid) {
      const EitHeld* h = Find(key, tid);
      if (!h || !h->t.Complete(true)) return false;
    }
    return true;
  }

  template <class Key>
  bool HasSchedule(const Key& key, int first) const {
    for (int tid = first; tid <= first + 0x0F; ++tid)
      if (Find(key, tid)) return true;
    return false;
  }

  template <class Key>
  bool PresentFollowingComplete(const Key& key, int tid) const {
    const EitHeld* h = Find(key, tid);
    return h && h->t.Complete(true);
  }

  // Present/following first: it is the broadcaster's latest word on the
  // events it holds; the schedule fills in the rest.
  template <class Key>
  std::vector<Event> Events(const Key& key, int pf, int first) const {
    std::vector<int> tids = {pf};
    for (int tid = first; tid <= first + 0x0F; ++tid) tids.push_back(tid);
    std::map<int, Event> by_id;
    for (int tid : tids) {
      const EitHeld* h = Find(key, tid);
      if (!h) continue;
      for (const auto& sec : h->sections)
        for (const Event& e : sec.second) by_id.emplace(e.event_id, e);
    }
    std::vector<Event> out;
    out.reserve(by_id.size());
    for (auto& e : by_id) out.push_back(e.second);
    std::stable_sort(out.begin(), out.end(),
                     [](const Event& a, const Event& b) { return a.start < b.start; });
    if (event_limit && out.size() > event_limit) out.resize(event_limit);
    return out;
  }
};

TableReader::TableReader() : impl_(new Impl) {}
TableReader::~TableReader() = default;

void TableReader::Feed(const uint8_t* packet) { impl_->Feed(packet); }

void TableReader::FeedPackets(const uint8_t* data, size_t packets) {
  for (size_t i = 0; i < packets; ++i) impl_->Feed(data + i * 188);
}

void TableReader::Reset() {
  std::string language = impl_->language;
  size_t limit = impl_->event_limit;
  long long ended_by = impl_->ended_by;
  impl_.reset(new Impl);
  impl_->language = language;
  impl_->event_limit = limit;
  impl_->ended_by = ended_by;
}

void TableReader::SetEventLimit(size_t per_service, long long ended_by) {
  impl_->event_limit = per_service;
  impl_->ended_by = per_service ? ended_by : std::numeric_limits<long long>::min();
}

void TableReader::SetLanguage(const std::string& iso639) { impl_->language = LanguageCode(iso639); }

std::set<int> TableReader::CompressedTextServices() const { return impl_->compressed_text; }
std::set<ServiceRef> TableReader::CompressedOtherServices() const { return impl_->compressed_other; }

bool TableReader::PatComplete() const { return impl_->pat.t.Complete(false); }

int TableReader::TransportStreamId() const {
  return impl_->pat.t.version >= 0 ? impl_->pat.t.extension : -1;
}

int TableReader::OriginalNetworkId() const { return impl_->sdt_onid; }

std::map<int, int> TableReader::Programs() const { return impl_->pmt_pid; }

const ProgramMap* TableReader::Pmt(int program) const {
  auto it = impl_->pmts.find(program);
  if (it == impl_->pmts.end() || !it->second.t.Complete(false)) return nullptr;
  auto s = it->second.sections.find(0);
  return s == it->second.sections.end() ? nullptr : &s->second;
}

bool TableReader::PmtsComplete() const {
  if (!PatComplete()) return false;
  for (const auto& p : impl_->pmt_pid)
    if (!Pmt(p.first)) return false;
  return true;
}

bool TableReader::SdtComplete() const { return impl_->sdt.t.Complete(false); }

std::vector<ServiceInfo> TableReader::Services() const {
  std::map<int, ServiceInfo> by_id;
  for (const auto& sec : impl_->sdt.sections)
    for (const ServiceInfo& s : sec.second) by_id.emplace(s.service_id, s);
  std::vector<ServiceInfo> out;
  for (auto& s : by_id) out.push_back(s.second);
  return out;
}

const ServiceInfo* TableReader::Service(int service_id) const {
  for (const auto& sec : impl_->sdt.sections)
    for (const ServiceInfo& s : sec.second)
      if (s.service_id == service_id) return &s;
  return nullptr;
}

bool TableReader::NitComplete() const { return impl_->nit.t.Complete(false); }

NetworkInfo TableReader::Network() const {
  NetworkInfo n;
  n.network_id = impl_->nit.t.extension;
  for (const auto& sec : impl_->nit.sections) {
    if (n.name.empty()) n.name = sec.second.name;
    n.streams.insert(n.streams.end(), sec.second.streams.begin(), sec.second.streams.end());
  }
  return n;
}

bool TableReader::PresentFollowingComplete(int service_id) const {
  return impl_->PresentFollowingComplete(service_id, 0x4E);
}

bool TableReader::HasSchedule(int service_id) const { return impl_->HasSchedule(service_id, 0x50); }

bool TableReader::ScheduleComplete(int service_id) const {
  return impl_->ScheduleComplete(service_id, 0x50);
}

bool TableReader::EitSeenComplete() const {
  std::set<int> services;
  for (const auto& e : impl_->eit) {
    if (e.first.second == 0x4E && !e.second.t.Complete(true)) return false;
    if (IsSchedule(e.first.second)) services.insert(e.first.first);
  }
  for (int sid : services)
    if (!impl_->ScheduleComplete(sid, 0x50)) return false;
  return true;
}

std::set<int> TableReader::EitServices() const {
  std::set<int> out;
  for (const auto& e : impl_->eit) out.insert(e.first.first);
  return out;
}

std::vector<Event> TableReader::Events(int service_id) const {
  return impl_->Events(service_id, 0x4E, 0x50);
}

std::vector<ServiceRef> TableReader::OtherEitServices() const {
  std::vector<ServiceRef> out;
  for (const auto& e : impl_->eit_other)
    if (out.empty() || !(out.back() == e.first.first)) out.push_back(e.first.first);
  return out;
}

bool TableReader::HasOtherPresentFollowing(const ServiceRef& s) const {
  return impl_->Find(s, 0x4F) != nullptr;
}

bool TableReader::OtherPresentFollowingComplete(const ServiceRef& s) const {
  return impl_->PresentFollowingComplete(s, 0x4F);
}

bool TableReader::HasOtherSchedule(const ServiceRef& s) const { return impl_->HasSchedule(s, 0x60); }

bool TableReader::OtherScheduleComplete(const ServiceRef& s) const {
  return impl_->ScheduleComplete(s, 0x60);
}

std::vector<Event> TableReader::OtherEvents(const ServiceRef& s) const {
  return impl_->Events(s, 0x4F, 0x60);
}

size_t TableReader::OtherRepeats(bool schedule) const { return impl_->other_repeats[schedule ? 1 : 0]; }

long long TableReader::Utc() const { return impl_->utc; }

size_t TableReader::DroppedSections() const { return impl_->dropped; }

std::vector<uint16_t> TableReader::WantedPids() const {
  std::vector<uint16_t> out;
  for (int p = 0; p < 8192; ++p)
    if (impl_->kind[p] != kNone) out.push_back(static_cast<uint16_t>(p));
  return out;
}

}  // namespace dvb
