// sections: building the broadcaster's tables with libdvbpsi.
#include "receiver/virtual/sections.h"

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/tot.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace vdvb {

namespace {

// libdvbpsi wants a handle even for generating; it only carries the message
// callback, which we do not need.
class Handle {
 public:
  Handle() : h_(dvbpsi_new(nullptr, DVBPSI_MSG_NONE)) {}
  ~Handle() { dvbpsi_delete(h_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  dvbpsi_t* get() const { return h_; }

 private:
  dvbpsi_t* h_;
};

Section Bytes(const dvbpsi_psi_section_t* s) {
  const uint8_t* p = s->p_data;
  return Section(p, p + 3 + s->i_length);
}

std::vector<Section> Collect(dvbpsi_psi_section_t* first) {
  std::vector<Section> out;
  for (dvbpsi_psi_section_t* s = first; s; s = s->p_next) out.push_back(Bytes(s));
  dvbpsi_DeletePSISections(first);
  return out;
}

uint8_t Bcd(int v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

std::vector<uint8_t> Raw(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Descriptors are handed to libdvbpsi as tag, length and body; it copies them.
struct Descriptor {
  uint8_t tag;
  std::vector<uint8_t> body;
};

std::vector<uint8_t> ServiceDescriptor(const SiService& s) {
  std::string provider = EncodeDvbText(s.provider, 100);
  std::string name = EncodeDvbText(s.name, 100);
  std::vector<uint8_t> b = {s.service_type, static_cast<uint8_t>(provider.size())};
  b.insert(b.end(), provider.begin(), provider.end());
  b.push_back(static_cast<uint8_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

// The event's texts: title and description in a short event descriptor when
// both fit; a longer description goes into extended event descriptors
// (cut at byte boundaries, as broadcasters do: receivers join them first).
std::vector<Descriptor> EventDescriptors(const SiEvent& e) {
  static const uint8_t kLang[3] = {'e', 'n', 'g'};
  std::vector<Descriptor> out;
  // The short event descriptor leaves the name at most 250 bytes.
  std::string title = EncodeDvbText(e.title, 250);
  std::string text = EncodeDvbText(e.text, 1600);
  size_t room = 255 - 5 - title.size();
  bool extended = text.size() > room;
  Descriptor sh{0x4d, {kLang[0], kLang[1], kLang[2], static_cast<uint8_t>(title.size())}};
  sh.body.insert(sh.body.end(), title.begin(), title.end());
  sh.body.push_back(extended ? 0 : static_cast<uint8_t>(text.size()));
  if (!extended) sh.body.insert(sh.body.end(), text.begin(), text.end());
  out.push_back(sh);
  if (!extended) return out;
  const size_t kChunk = 255 - 6;
  size_t count = (text.size() + kChunk - 1) / kChunk;
  for (size_t i = 0; i < count; ++i) {
    std::string part = text.substr(i * kChunk, kChunk);
    Descriptor ex{0x4e, {static_cast<uint8_t>(i << 4 | (count - 1)), kLang[0], kLang[1], kLang[2],
                         0, static_cast<uint8_t>(part.size())}};
    ex.body.insert(ex.body.end(), part.begin(), part.end());
    out.push_back(ex);
  }
  return out;
}

// The event's kinds: a content descriptor of (nibbles, user byte) pairs.
void AddContent(const SiEvent& e, std::vector<Descriptor>* out) {
  if (e.content.empty()) return;
  Descriptor d{0x54, {}};
  for (size_t i = 0; i < e.content.size() && i < 127; ++i) d.body.insert(d.body.end(), {e.content[i], 0});
  out->push_back(d);
}

// Renumbers generated sections and seals them again (header fields and CRC).
void Renumber(dvbpsi_t* h, dvbpsi_psi_section_t* s, uint8_t number, uint8_t last,
              uint8_t segment_last, uint8_t last_table_id) {
  s->i_number = number;
  s->i_last_number = last;
  s->p_data[12] = segment_last;
  s->p_data[13] = last_table_id;
  dvbpsi_BuildPSISection(h, s);
}

// One EIT sub-table's events as libdvbpsi sections, numbered from 0.
dvbpsi_psi_section_t* GenerateEit(dvbpsi_t* h, const SiMultiplex& m, uint8_t table_id,
                                  uint16_t service_id, uint8_t version,
                                  const std::vector<const SiEvent*>& events,
                                  uint8_t running_first) {
  dvbpsi_eit_t eit;
  dvbpsi_eit_init(&eit, table_id, service_id, version, true, m.transport_stream_id,
                  m.original_network_id, 0, table_id);
  uint8_t running = running_first;
  for (const SiEvent* e : events) {
    std::vector<Descriptor> ds = EventDescriptors(*e);
    AddContent(*e, &ds);
    uint16_t len = 0;
    for (const Descriptor& d : ds) len += static_cast<uint16_t>(2 + d.body.size());
    dvbpsi_eit_event_t* ev = dvbpsi_eit_event_add(&eit, e->event_id, DvbTime(e->start),
                                                  DvbDuration(e->duration), running, false, len);
    for (Descriptor& d : ds)
      dvbpsi_eit_event_descriptor_add(ev, d.tag, static_cast<uint8_t>(d.body.size()), d.body.data());
    running = 1;  // only the first of present/following runs
  }
  dvbpsi_psi_section_t* s = dvbpsi_eit_sections_generate(h, &eit, table_id);
  dvbpsi_eit_empty(&eit);
  return s;
}

}  // namespace

std::string EncodeDvbText(const std::string& utf8, size_t max) {
  // Broadcasters send line breaks and emphasis as single control bytes
  // (0x80-0x9F) of the default table, and C0 bytes turn up inside texts: a
  // text of ASCII and such codes goes out that way, byte for byte.  Only a
  // first byte below 0x20 cannot, as it would select a character table.
  std::string single;
  bool plain = utf8.empty() || static_cast<unsigned char>(utf8[0]) >= 0x20;
  for (size_t i = 0; plain && i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned char next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
    if (c != 0 && c < 0x7f) {
      single += static_cast<char>(c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      single += static_cast<char>(next);
      ++i;
    } else {
      plain = false;
    }
  }
  if (plain) return single.substr(0, max);
  if (max < 2) return std::string();
  std::string body = utf8.substr(0, max - 1);
  // Do not end inside a multi-byte character.
  size_t n = body.size();
  size_t lead = n;
  while (lead > 0 && (static_cast<unsigned char>(body[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0 && lead <= n) {
    unsigned char c = static_cast<unsigned char>(body[lead - 1]);
    size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (n - (lead - 1) < want) body.resize(lead - 1);
  }
  return std::string(1, '\x15') + body;
}

uint64_t DvbTime(time_t t) {
  if (t < 0) t = 0;
  uint64_t mjd = 40587 + static_cast<uint64_t>(t / 86400);
  int sec = static_cast<int>(t % 86400);
  return (mjd & 0xFFFF) << 24 | static_cast<uint64_t>(Bcd(sec / 3600)) << 16 |
         static_cast<uint64_t>(Bcd(sec / 60 % 60)) << 8 | Bcd(sec % 60);
}

uint32_t DvbDuration(int seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds > 99 * 3600 + 59 * 60 + 59) seconds = 99 * 3600 + 59 * 60 + 59;
  return static_cast<uint32_t>(Bcd(seconds / 3600)) << 16 | Bcd(seconds / 60 % 60) << 8 |
         Bcd(seconds % 60);
}

std::vector<Section> PatSections(const SiMultiplex& m, uint8_t version) {
  Handle h;
  dvbpsi_pat_t pat;
  dvbpsi_pat_init(&pat, m.transport_stream_id, version, true);
  dvbpsi_pat_program_add(&pat, 0, kNitPid);
  for (const SiService& s : m.services) dvbpsi_pat_program_add(&pat, s.service_id, s.pmt_pid);
  std::vector<Section> out = Collect(dvbpsi_pat_sections_generate(h.get(), &pat, 253));
  dvbpsi_pat_empty(&pat);
  return out;
}

std::vector<Section> PmtSections(const SiService& s, uint8_t version) {
  Handle h;
  dvbpsi_pmt_t pmt;
  dvbpsi_pmt_init(&pmt, s.service_id, version, true, s.video_pid);
  dvbpsi_pmt_es_add(&pmt, s.video_stream_type, s.video_pid);
  dvbpsi_pmt_es_t* audio = dvbpsi_pmt_es_add(&pmt, s.audio_stream_type, s.audio_pid);
  uint8_t lang[4] = {'e', 'n', 'g', 0};  // ISO 639 language, audio type 0
  dvbpsi_pmt_es_descriptor_add(audio, 0x0a, 4, lang);
  std::vector<Section> out = Collect(dvbpsi_pmt_sections_generate(h.get(), &pmt));
  dvbpsi_pmt_empty(&pmt);
  return out;
}

std::vector<Section> SdtSections(const SiMultiplex& m, uint8_t version) {
  Handle h;
  dvbpsi_sdt_t sdt;
  dvbpsi_sdt_init(&sdt, 0x42, m.transport_stream_id, version, true, m.original_network_id);
  for (const SiService& s : m.services) {
    dvbpsi_sdt_service_t* svc = dvbpsi_sdt_service_add(&sdt, s.service_id, true, true, 4, s.scrambled);
    std::vector<uint8_t> d = ServiceDescriptor(s);
    dvbpsi_sdt_service_descriptor_add(svc, 0x48, static_cast<uint8_t>(d.size()), d.data());
  }
  std::vector<Section> out = Collect(dvbpsi_sdt_sections_generate(h.get(), &sdt));
  dvbpsi_sdt_empty(&sdt);
  return out;
}

namespace {

// One transport stream of the NIT's loop: how to receive it and its services.
void AddTransport(dvbpsi_nit_t* nit, const SiMultiplex& m) {
  dvbpsi_nit_ts_t* ts = dvbpsi_nit_ts_add(nit, m.transport_stream_id, m.original_network_id);

  uint32_t f = m.frequency / 10;
  if (m.t2) {
    // T2 delivery system descriptor (an extension descriptor, tag 0x7f,
    // extension 0x04): PLP, T2 system id, then SISO, 8 MHz, guard 19/256,
    // 32k, no other frequency, no TFS, and one cell at the centre frequency
    // in 10 Hz units without subcells.
    uint8_t t2[] = {0x04, m.plp, static_cast<uint8_t>(m.network_id >> 8), static_cast<uint8_t>(m.network_id),
                    0x03,  // SISO/MISO 00, bandwidth 0000 (8 MHz), reserved 11
                    0xd4,  // guard 110 (19/256), transmission 101 (32k), other_frequency 0, tfs 0
                    0x00, 0x01,  // cell id
                    static_cast<uint8_t>(f >> 24), static_cast<uint8_t>(f >> 16),
                    static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f), 0x00};
    dvbpsi_nit_ts_descriptor_add(ts, 0x7f, sizeof t2, t2);
  } else {
  // Terrestrial delivery system: centre frequency in 10 Hz units, 8 MHz,
  // high priority, no time slicing or MPE-FEC; 16-QAM, no hierarchy, code
  // rate 2/3, guard 1/4, 8k mode, no other frequencies.
  uint8_t terr[11] = {static_cast<uint8_t>(f >> 24), static_cast<uint8_t>(f >> 16),
                      static_cast<uint8_t>(f >> 8),  static_cast<uint8_t>(f),
                      0x1f,  // bandwidth 000, priority 1, time slicing 1 (off), MPE-FEC 1 (off), reserved 11
                      0x41,  // constellation 01 (16-QAM), hierarchy 000, HP code rate 001 (2/3)
                      0x1a,  // LP code rate 000, guard 11 (1/4), transmission 01 (8k), other_frequency 0
                      0xff, 0xff, 0xff, 0xff};
  dvbpsi_nit_ts_descriptor_add(ts, 0x5a, sizeof terr, terr);
  }

  std::vector<uint8_t> list, lcn;
  for (const SiService& s : m.services) {
    list.insert(list.end(), {static_cast<uint8_t>(s.service_id >> 8),
                             static_cast<uint8_t>(s.service_id), s.service_type});
    if (s.lcn)
      lcn.insert(lcn.end(), {static_cast<uint8_t>(s.service_id >> 8), static_cast<uint8_t>(s.service_id),
                             static_cast<uint8_t>(0xfc | ((s.lcn >> 8) & 0x03)),  // visible, reserved
                             static_cast<uint8_t>(s.lcn)});
  }
  // A descriptor holds at most 255 bytes: 85 services, 63 channel numbers.
  list.resize(std::min<size_t>(list.size(), 255));
  lcn.resize(std::min<size_t>(lcn.size(), 252));
  if (!list.empty())
    dvbpsi_nit_ts_descriptor_add(ts, 0x41, static_cast<uint8_t>(list.size()), list.data());
  if (!lcn.empty())
    dvbpsi_nit_ts_descriptor_add(ts, 0x83, static_cast<uint8_t>(lcn.size()), lcn.data());
}

}  // namespace

std::vector<Section> NitSections(const SiMultiplex& m, uint8_t version,
                                 const std::vector<SiMultiplex>& others) {
  Handle h;
  dvbpsi_nit_t nit;
  dvbpsi_nit_init(&nit, 0x40, m.network_id, m.network_id, version, true);
  std::vector<uint8_t> name = Raw(EncodeDvbText(m.network_name, 100));
  dvbpsi_nit_descriptor_add(&nit, 0x40, static_cast<uint8_t>(name.size()), name.data());
  AddTransport(&nit, m);
  for (const SiMultiplex& o : others) AddTransport(&nit, o);
  std::vector<Section> out = Collect(dvbpsi_nit_sections_generate(h.get(), &nit, 0x40));
  dvbpsi_nit_empty(&nit);
  return out;
}

std::vector<Section> EitPfSections(const SiMultiplex& m, uint16_t service_id,
                                   const std::vector<SiEvent>& events, time_t now,
                                   uint8_t version, bool other) {
  const uint8_t table = other ? 0x4f : 0x4e;
  Handle h;
  std::vector<const SiEvent*> present, following;
  for (size_t i = 0; i < events.size(); ++i) {
    const SiEvent& e = events[i];
    if (e.start <= now && now < e.start + e.duration) {
      present.push_back(&e);
      if (i + 1 < events.size()) following.push_back(&events[i + 1]);
      break;
    }
    if (e.start > now) {  // a gap: nothing runs, the next one follows
      following.push_back(&e);
      break;
    }
  }
  std::vector<Section> out;
  const std::vector<const SiEvent*>* parts[2] = {&present, &following};
  for (uint8_t n = 0; n < 2; ++n) {
    dvbpsi_psi_section_t* s =
        GenerateEit(h.get(), m, table, service_id, version, *parts[n], n == 0 ? 4 : 1);
    // One event each: libdvbpsi gives a single section.
    Renumber(h.get(), s, n, 1, 1, table);
    out.push_back(Bytes(s));
    dvbpsi_DeletePSISections(s);
  }
  return out;
}

std::vector<Section> EitScheduleSections(const SiMultiplex& m, uint16_t service_id,
                                         const std::vector<SiEvent>& events, time_t day_start,
                                         uint8_t version, bool other) {
  const uint8_t first_table = other ? 0x60 : 0x50;
  Handle h;
  // Segment index (0..63, three hours each from day_start) -> its events.
  std::map<int, std::vector<const SiEvent*>> segments;
  int last_segment = -1;
  for (const SiEvent& e : events) {
    if (e.start < day_start) continue;
    long seg = static_cast<long>((e.start - day_start) / (3 * 3600));
    if (seg > 63) continue;
    segments[static_cast<int>(seg)].push_back(&e);
    last_segment = std::max(last_segment, static_cast<int>(seg));
  }
  std::vector<Section> out;
  if (last_segment < 0) return out;
  const uint8_t last_table = static_cast<uint8_t>(first_table + (last_segment >= 32 ? 1 : 0));
  for (uint8_t table : {first_table, static_cast<uint8_t>(first_table + 1)}) {
    if (table > last_table) break;
    int first_seg = table == first_table ? 0 : 32;
    int end_seg = table == first_table ? std::min(last_segment, 31) : last_segment;
    // Generate every segment first: last_section_number is the number of
    // the table's very last section.
    std::vector<std::vector<dvbpsi_psi_section_t*>> per_segment;
    uint8_t table_last = 0;
    for (int seg = first_seg; seg <= end_seg; ++seg) {
      dvbpsi_psi_section_t* s =
          GenerateEit(h.get(), m, table, service_id, version, segments[seg], 0);
      std::vector<dvbpsi_psi_section_t*> list;
      for (dvbpsi_psi_section_t* p = s; p; p = p->p_next) list.push_back(p);
      // A segment has room for eight sections; a denser pattern loses its
      // last events of the segment rather than overrunning the next one.
      if (list.size() > 8) {
        dvbpsi_DeletePSISections(list[8]);
        list[7]->p_next = nullptr;
        list.resize(8);
      }
      table_last = static_cast<uint8_t>((seg - first_seg) * 8 + list.size() - 1);
      per_segment.push_back(list);
    }
    for (size_t i = 0; i < per_segment.size(); ++i) {
      std::vector<dvbpsi_psi_section_t*>& list = per_segment[i];
      uint8_t base = static_cast<uint8_t>(i * 8);
      for (size_t k = 0; k < list.size(); ++k) {
        Renumber(h.get(), list[k], static_cast<uint8_t>(base + k), table_last,
                 static_cast<uint8_t>(base + list.size() - 1), last_table);
        out.push_back(Bytes(list[k]));
      }
      dvbpsi_DeletePSISections(list[0]);
    }
  }
  return out;
}

Section TdtSection(time_t now) {
  Handle h;
  dvbpsi_tot_t tdt;
  dvbpsi_tot_init(&tdt, 0x70, 0, 0, true, DvbTime(now));
  std::vector<Section> s = Collect(dvbpsi_tot_sections_generate(h.get(), &tdt));
  dvbpsi_tot_empty(&tdt);
  return s.empty() ? Section() : s[0];
}

Section TotSection(time_t now) {
  Handle h;
  dvbpsi_tot_t tot;
  dvbpsi_tot_init(&tot, 0x73, 0, 0, true, DvbTime(now));
  std::vector<Section> s = Collect(dvbpsi_tot_sections_generate(h.get(), &tot));
  dvbpsi_tot_empty(&tot);
  return s.empty() ? Section() : s[0];
}

void PacketizeSection(uint16_t pid, const Section& section, uint8_t* cc, std::vector<uint8_t>* out) {
  size_t pos = 0;
  bool first = true;
  while (pos < section.size() || first) {
    uint8_t pkt[188];
    memset(pkt, 0xff, sizeof pkt);
    pkt[0] = 0x47;
    pkt[1] = static_cast<uint8_t>((first ? 0x40 : 0) | ((pid >> 8) & 0x1f));
    pkt[2] = static_cast<uint8_t>(pid);
    pkt[3] = static_cast<uint8_t>(0x10 | (*cc & 0x0f));
    *cc = static_cast<uint8_t>((*cc + 1) & 0x0f);
    size_t at = 4;
    if (first) pkt[at++] = 0;  // pointer field: the section starts right here
    size_t n = std::min(section.size() - pos, sizeof pkt - at);
    memcpy(pkt + at, section.data() + pos, n);
    pos += n;
    first = false;
    out->insert(out->end(), pkt, pkt + sizeof pkt);
  }
}

}  // namespace vdvb
