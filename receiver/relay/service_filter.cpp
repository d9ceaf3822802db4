// service_filter: the PAT/PMT following and the per-PID pass of one service.
// Sections are gathered and cut into packets with VideoLAN's bitstream
// headers (the ones dvblast is built on).
#include "receiver/relay/service_filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <bitstream/mpeg/psi.h>
#include <bitstream/mpeg/ts.h>

namespace relay {

struct ServiceFilter::Assembler {
  uint8_t* buffer = nullptr;
  uint16_t used = 0;
  int last_cc = -1;
  uint16_t pid = 0;
  void Reset() { psi_assemble_reset(&buffer, &used); }
};

namespace {

// Where the payload of a packet starts, or 0 when it has none or its
// adaptation field claims more than the packet holds (damaged).
size_t PayloadOffset(const uint8_t* p) {
  if (!ts_has_payload(p)) return 0;
  size_t off = 4;
  if (ts_has_adaptation(p)) off += 1 + static_cast<size_t>(p[4]);
  return off < kTsPacket ? off : 0;
}

}  // namespace

void PacketizeSection(const uint8_t* section, uint16_t pid, uint8_t* cc, std::vector<uint8_t>* out) {
  const uint16_t total = psi_get_length(section) + PSI_HEADER_SIZE;
  uint16_t done = 0;
  while (done < total) {
    uint8_t ts[kTsPacket];
    uint8_t ts_off = 0;
    psi_split_section(ts, &ts_off, section, &done);
    psi_split_end(ts, &ts_off);
    ts_set_pid(ts, pid);
    ts_set_cc(ts, *cc);
    *cc = (*cc + 1) & 0xf;
    out->insert(out->end(), ts, ts + kTsPacket);
  }
}

ServiceFilter::ServiceFilter(uint16_t service_id)
    : sid_(service_id),
      pat_asm_(new Assembler),
      pmt_asm_(new Assembler),
      pat_next_(psi_table_allocate()),
      pat_cur_(psi_table_allocate()) {
  psi_table_init(pat_next_);
  psi_table_init(pat_cur_);
  SetPassing({});
}

ServiceFilter::~ServiceFilter() {
  pat_asm_->Reset();
  pmt_asm_->Reset();
  delete pat_asm_;
  delete pmt_asm_;
  psi_table_free(pat_next_);
  psi_table_free(pat_cur_);
  free(pat_next_);
  free(pat_cur_);
}

void ServiceFilter::SetPassing(std::vector<uint16_t> pids) {
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  passing_.reset();
  for (uint16_t pid : pids) passing_.set(pid);
  passing_list_ = std::move(pids);
  std::vector<uint16_t> wanted = {0};
  if (pmt_pid_) wanted.push_back(pmt_pid_);
  wanted.insert(wanted.end(), passing_list_.begin(), passing_list_.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (generation_ == 0 || wanted != wanted_) ++generation_;
  wanted_ = std::move(wanted);
}

std::vector<uint16_t> ServiceFilter::WantedPids() const { return wanted_; }

std::vector<uint8_t> ServiceFilter::Tables() const {
  if (pmt_packets_.empty()) return {};
  std::vector<uint8_t> v = pat_packets_;
  v.insert(v.end(), pmt_packets_.begin(), pmt_packets_.end());
  return v;
}

void ServiceFilter::Push(const uint8_t* p, std::vector<uint8_t>* out) {
  if (p[0] != 0x47) return;
  if (ts_get_transporterror(p)) {
    ++damaged_;
    return;
  }
  const uint16_t pid = ts_get_pid(p);
  if (pid == 0) {
    Psi(*pat_asm_, p, out);
    return;
  }
  if (pmt_pid_ && pid == pmt_pid_) {
    Psi(*pmt_asm_, p, out);
    return;
  }
  // Only once the PMT is known: a reader must get the tables first.
  if (passing_.test(pid) && !pmt_packets_.empty()) out->insert(out->end(), p, p + kTsPacket);
}

void ServiceFilter::Psi(Assembler& a, const uint8_t* p, std::vector<uint8_t>* out) {
  size_t off = PayloadOffset(p);
  if (off == 0) return;
  // A lost or repeated packet: a section in the making is broken, and the
  // next one begins with the next unit start.
  const int cc = ts_get_cc(p);
  if (a.last_cc >= 0 && cc == a.last_cc) return;
  if (a.last_cc >= 0 && cc != ((a.last_cc + 1) & 0xf)) a.Reset();
  a.last_cc = cc;

  const uint8_t* payload = p + off;
  uint8_t length = static_cast<uint8_t>(kTsPacket - off);
  if (ts_get_unitstart(p)) {
    uint8_t pointer = payload[0];
    ++payload;
    --length;
    if (pointer > length) {  // damaged
      a.Reset();
      return;
    }
    if (!psi_assemble_empty(&a.buffer, &a.used)) {
      const uint8_t* tail = payload;
      uint8_t tail_length = pointer;
      while (tail_length) {
        uint8_t* s = psi_assemble_payload(&a.buffer, &a.used, &tail, &tail_length);
        if (s) Section(a, s, out);
        if (psi_assemble_empty(&a.buffer, &a.used)) break;
      }
    }
    a.Reset();
    payload += pointer;
    length = static_cast<uint8_t>(length - pointer);
  } else if (psi_assemble_empty(&a.buffer, &a.used)) {
    return;
  }
  while (length) {
    uint8_t* s = psi_assemble_payload(&a.buffer, &a.used, &payload, &length);
    if (s) Section(a, s, out);
  }
}

void ServiceFilter::Section(Assembler& a, uint8_t* s, std::vector<uint8_t>* out) {
  if (&a == pat_asm_)
    OnPatSection(s, out);
  else
    OnPmtSection(s, out);
}

void ServiceFilter::OnPatSection(uint8_t* s, std::vector<uint8_t>* out) {
  if (!pat_validate(s) || !psi_check_crc(s) || !psi_get_current(s)) {
    free(s);
    return;
  }
  if (!psi_table_section(pat_next_, s)) return;  // more sections to come
  if (!pat_table_validate(pat_next_)) {
    psi_table_free(pat_next_);
    psi_table_init(pat_next_);
    return;
  }
  const bool changed = !psi_table_validate(pat_cur_) || !psi_table_compare(pat_cur_, pat_next_);
  if (changed) {
    psi_table_free(pat_cur_);
    psi_table_copy(pat_cur_, pat_next_);
  } else {
    psi_table_free(pat_next_);
  }
  psi_table_init(pat_next_);
  if (changed) {
    tsid_ = psi_table_get_tableidext(pat_cur_);
    pat_version_ = psi_table_get_version(pat_cur_);
    const uint8_t* program = pat_table_find_program(pat_cur_, sid_);
    uint16_t pmt_pid = program ? patn_get_pid(program) : 0;
    listing_ = program ? Listing::kListed : Listing::kNotListed;
    if (pmt_pid != pmt_pid_) {
      // The service moved its PMT (or left): what we knew of it is void.
      pmt_pid_ = pmt_pid;
      pmt_asm_->Reset();
      pmt_asm_->last_cc = -1;
      pmt_asm_->pid = pmt_pid;
      pmt_section_.clear();
      pmt_packets_.clear();
      SetPassing({});
    }
  }
  // Our PAT goes out as often as the broadcaster's.
  if (pmt_pid_ && !pmt_packets_.empty()) {
    pat_packets_.clear();
    uint8_t pat[PSI_MAX_SIZE + PSI_HEADER_SIZE];
    BuildPatInto(pat);
    PacketizeSection(pat, 0, &pat_cc_, &pat_packets_);
    out->insert(out->end(), pat_packets_.begin(), pat_packets_.end());
  }
}

void ServiceFilter::BuildPatInto(uint8_t* pat) const {
  pat_init(pat);
  pat_set_length(pat, PAT_PROGRAM_SIZE);
  pat_set_tsid(pat, tsid_);
  psi_set_version(pat, pat_version_);
  psi_set_current(pat);
  psi_set_section(pat, 0);
  psi_set_lastsection(pat, 0);
  uint8_t* program = pat_get_program(pat, 0);
  patn_init(program);
  patn_set_program(program, sid_);
  patn_set_pid(program, pmt_pid_);
  psi_set_crc(pat);
}

void ServiceFilter::OnPmtSection(uint8_t* s, std::vector<uint8_t>* out) {
  // A PMT PID may carry other programmes' sections too; only ours counts.
  if (!pmt_validate(s) || !psi_get_current(s) || pmt_get_program(s) != sid_) {
    free(s);
    return;
  }
  const size_t size = psi_get_length(s) + PSI_HEADER_SIZE;
  const bool first = pmt_packets_.empty();
  const bool changed = pmt_section_.size() != size || memcmp(pmt_section_.data(), s, size) != 0;
  if (changed) {
    pmt_section_.assign(s, s + size);
    std::vector<uint16_t> pids;
    uint16_t pcr = pmt_get_pcrpid(s);
    if (pcr != 0x1fff) pids.push_back(pcr);
    const uint8_t* es;
    for (uint8_t n = 0; (es = pmt_get_es(s, n)) != nullptr; ++n) pids.push_back(pmtn_get_pid(es));
    // The tables are ours to send: a PID the PMT names that is the PAT's
    // or the PMT's own is not passed as an elementary stream.
    pids.erase(std::remove_if(pids.begin(), pids.end(),
                              [&](uint16_t p) { return p == 0 || p == pmt_pid_ || p >= 0x1fff; }),
               pids.end());
    SetPassing(std::move(pids));
  }
  free(s);
  if (first) {
    // The output starts with the PAT, then this PMT.
    uint8_t pat[PSI_MAX_SIZE + PSI_HEADER_SIZE];
    BuildPatInto(pat);
    pat_packets_.clear();
    PacketizeSection(pat, 0, &pat_cc_, &pat_packets_);
    out->insert(out->end(), pat_packets_.begin(), pat_packets_.end());
  }
  pmt_packets_.clear();
  PacketizeSection(pmt_section_.data(), pmt_pid_, &pmt_cc_, &pmt_packets_);
  out->insert(out->end(), pmt_packets_.begin(), pmt_packets_.end());
}

}  // namespace relay
