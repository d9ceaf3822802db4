// Helpers of the DVB tests.
#include "dvb_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/common/jsonx.h"
#include "tests/support/harness.h"

namespace dvbt {

// Looks for the tree's own copy first, then walks up from the source dir by trimming its last path
// component, trying shared/dvb-samples at each level for up to four levels. A directory counts
// only if it holds the Italian capture. For "/a/b/c" the candidates are /a/b/c, /a/b and /a; the
// walk stops once the path becomes "".
std::string SamplesDir() {
  // The tree carries its own copy, so a bare clone runs these tests too.
  std::string own = th::SourceDir() + "/tests/fixtures/dvb-samples";
  struct stat own_st;
  if (stat((own + "/it-rai-mux-dvbt-2022.ts").c_str(), &own_st) == 0) return own;
  std::string dir = th::SourceDir();
  for (int up = 0; up < 4 && !dir.empty(); ++up) {
    std::string cand = dir + "/shared/dvb-samples";
    struct stat st;
    if (stat((cand + "/it-rai-mux-dvbt-2022.ts").c_str(), &st) == 0) return cand;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return "";
}

// The file's existence is not checked, and when SamplesDir() is "" the result is "/name".
std::string Sample(const std::string& name) { return SamplesDir() + "/" + name; }

std::string DataFile(const std::string& name) {
  return th::SourceDir() + "/tests/dvb/data/" + name;
}

// Reads in binary mode so the bytes are unchanged; a file that cannot be opened yields an empty
// string.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

namespace {

// Parses the decimal number right after the first `key` at or past `at`, or returns -1 when the
// key is absent. The search is not bounded, so it may reach into a later block.
long long NumberAfter(const std::string& s, size_t at, const std::string& key) {
  size_t p = s.find(key, at);
  if (p == std::string::npos) return -1;
  return std::strtoll(s.c_str() + p + key.size(), nullptr, 10);
}

}  // namespace

// Walks the dump in text order. An EIT header met before the next event sets the service id and
// last table id that every following event inherits. Each event then takes its id, start and
// duration from the number fields after its "Event id" line.
std::vector<DvbinfoEvent> ParseDvbinfoEvents(const std::string& d) {
  std::vector<DvbinfoEvent> out;
  size_t table = 0;
  int sid = 0, last_tid = 0;
  size_t pos = 0;
  for (;;) {
    size_t ev = d.find("| Event id: ", pos);
    size_t tab = d.find("EIT: Event Information Table", pos);
    if (ev == std::string::npos) break;
    // A table header that comes first is consumed on its own, and the loop looks again, so headers
    // without events are skipped.
    if (tab != std::string::npos && tab < ev) {
      table = tab;
      sid = static_cast<int>(NumberAfter(d, table, "Service id     : "));
      last_tid = static_cast<int>(NumberAfter(d, table, "Last Table id  : "));
      pos = tab + 1;
      continue;
    }
    DvbinfoEvent e;
    e.service_id = sid;
    e.table_id = last_tid;
    e.event_id = static_cast<int>(NumberAfter(d, ev, "| Event id: "));
    e.start = static_cast<uint64_t>(NumberAfter(d, ev, "| Start time: "));
    e.duration = static_cast<uint32_t>(NumberAfter(d, ev, "| Duration: "));
    size_t next = d.find("| Event id: ", ev + 1);
    size_t se = d.find("] 0x4d : \"", ev);
    // The short event descriptor is taken only when it appears before the next event, so one event
    // never takes another's name.
    if (se != std::string::npos && (next == std::string::npos || se < next)) {
      // The literal `] 0x4d : "` is 10 characters. With se at 100, b is 113 and d[113] is the name
      // length; for a length of 4 the name is d[114..117], and the text length byte sits at 118.
      size_t b = se + 10 + 3;  // past the quote and the language code
      if (b < d.size()) {
        size_t nl = static_cast<unsigned char>(d[b]);
        e.name = d.substr(b + 1, nl);
        size_t t = b + 1 + nl;
        if (t < d.size()) e.text = d.substr(t + 1, static_cast<unsigned char>(d[t]));
      }
    }
    out.push_back(e);
    pos = ev + 1;
  }
  return out;
}

// Each PMT block ends at the first blank line after its header. Lines inside it that start with "|
// 0x" and carry " @ pid 0x" on the same line give a (stream type, PID) pair, both parsed as hex.
std::map<int, std::vector<std::pair<int, int>>> ParseDvbinfoPmts(const std::string& d) {
  std::map<int, std::vector<std::pair<int, int>>> out;
  size_t pos = 0;
  for (;;) {
    size_t pmt = d.find("PMT: Program Map Table", pos);
    if (pmt == std::string::npos) break;
    size_t end = d.find("\n\n", pmt);
    int program = static_cast<int>(NumberAfter(d, pmt, "Program number : "));
    std::vector<std::pair<int, int>> streams;
    size_t at = pmt;
    for (;;) {
      size_t s = d.find("| 0x", at);
      if (s == std::string::npos || (end != std::string::npos && s > end)) break;
      size_t atpid = d.find(" @ pid 0x", s);
      size_t eol = d.find('\n', s);
      if (atpid != std::string::npos && atpid < eol) {
        // s + 2 points at the "0x" prefix, which strtol accepts in base 16; atpid + 9 skips the 9
        // characters of " @ pid 0x".
        int type = static_cast<int>(std::strtol(d.c_str() + s + 2, nullptr, 16));
        int pid = static_cast<int>(std::strtol(d.c_str() + atpid + 9, nullptr, 16));
        streams.emplace_back(type, pid);
      }
      at = eol == std::string::npos ? d.size() : eol;
    }
    // The first printing of a program wins, and later repeats of the same PMT are ignored.
    if (!out.count(program)) out[program] = streams;
    pos = pmt + 1;
  }
  return out;
}

// Processes bits MSB-first with initial value all ones and no final XOR. Running it over a section
// including its appended big-endian CRC yields 0.
uint32_t Crc32(const uint8_t* d, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint32_t>(d[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

std::vector<uint8_t> Section(int table_id, int extension, int version, int number, int last,
                             const std::vector<uint8_t>& body, bool current) {
  // section_length counts the bytes after the length field: 5 header bytes, the body and 4 CRC
  // bytes. A 10-byte body gives 19, so bytes 1 and 2 are 0xB0 and 0x13. The 0xB0 sets the syntax
  // indicator and reserved bits.
  size_t length = 5 + body.size() + 4;
  std::vector<uint8_t> s = {static_cast<uint8_t>(table_id),
                            static_cast<uint8_t>(0xB0 | ((length >> 8) & 0x0F)),
                            static_cast<uint8_t>(length & 0xFF),
                            static_cast<uint8_t>(extension >> 8),
                            static_cast<uint8_t>(extension & 0xFF),
                            static_cast<uint8_t>(0xC0 | ((version & 0x1F) << 1) | (current ? 1 : 0)),
                            static_cast<uint8_t>(number),
                            static_cast<uint8_t>(last)};
  for (uint8_t b : body) s.push_back(b);
  // The CRC covers everything from table_id through the body and is appended big-endian.
  uint32_t crc = Crc32(s.data(), s.size());
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return s;
}

// Only the first packet carries payload_unit_start (0x40) and a zero pointer field, so it holds
// 183 section bytes and each later packet 184, padded with 0xFF. A 200-byte section gives 183
// bytes plus 17 bytes of padding. An empty section still yields one packet.
std::vector<uint8_t> Packetize(int pid, const std::vector<uint8_t>& section, int* cc) {
  std::vector<uint8_t> out;
  size_t at = 0;
  bool first = true;
  while (at < section.size() || first) {
    uint8_t p[188];
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    // 0x10 marks a payload-only packet. `*cc` advances by one per packet modulo 16 and is shared
    // by callers on the same PID.
    p[3] = static_cast<uint8_t>(0x10 | (*cc & 0x0F));
    *cc = (*cc + 1) & 0x0F;
    size_t off = 4;
    if (first) p[off++] = 0;  // pointer field
    size_t n = std::min(section.size() - at, sizeof p - off);
    std::copy(section.begin() + at, section.begin() + at + n, p + off);
    std::fill(p + off + n, p + sizeof p, 0xFF);
    at += n;
    first = false;
    out.insert(out.end(), p, p + sizeof p);
  }
  return out;
}

// Each program takes 4 bytes, with its PMT PID under three reserved bits; the tsid goes in the
// extension of table 0.
std::vector<uint8_t> PatSection(int tsid, int version, const std::vector<std::pair<int, int>>& programs) {
  std::vector<uint8_t> body;
  for (auto& p : programs) {
    body.push_back(static_cast<uint8_t>(p.first >> 8));
    body.push_back(static_cast<uint8_t>(p.first));
    body.push_back(static_cast<uint8_t>(0xe0 | (p.second >> 8)));
    body.push_back(static_cast<uint8_t>(p.second));
  }
  return Section(0x00, tsid, version, 0, 0, body);
}

std::vector<uint8_t> PmtSection(int program, int version, int pcr,
                                const std::vector<std::pair<int, int>>& es) {
  // The PCR PID is followed by program_info_length 0, and each stream is then 5 bytes ending in
  // ES_info_length 0.
  std::vector<uint8_t> body = {static_cast<uint8_t>(0xe0 | (pcr >> 8)), static_cast<uint8_t>(pcr), 0xf0, 0x00};
  for (auto& e : es) {
    body.push_back(static_cast<uint8_t>(e.first));
    body.push_back(static_cast<uint8_t>(0xe0 | (e.second >> 8)));
    body.push_back(static_cast<uint8_t>(e.second));
    body.push_back(0xf0);
    body.push_back(0x00);
  }
  return Section(0x02, program, version, 0, 0, body);
}

// Unlike Packetize, there is no unit-start flag; every byte after the 4-byte header is `fill`.
std::vector<uint8_t> EsPacket(int pid, int* cc, uint8_t fill) {
  std::vector<uint8_t> p(188, fill);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(pid >> 8);
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(0x10 | (*cc & 0xf));
  *cc = (*cc + 1) & 0xf;
  return p;
}

// Output that does not parse gives an empty map. The multiset keeps duplicates, so two streams of
// one codec count twice.
std::map<int, std::multiset<std::string>> FfprobePrograms(const std::string& path) {
  th::RunResult r = th::Run({"/usr/bin/ffprobe", "-v", "quiet", "-show_entries",
                             "program=program_id:program_stream=codec_name", "-of", "json", path});
  std::map<int, std::multiset<std::string>> out;
  Json::Value doc;
  if (!jsonx::Parse(r.out, doc)) return out;
  const Json::Value& programs = jsonx::Get(doc, "programs");
  for (Json::ArrayIndex i = 0; i < jsonx::Size(programs); ++i) {
    const Json::Value& p = jsonx::At(programs, i);
    std::multiset<std::string>& codecs = out[jsonx::IntAt(p, "program_id")];
    const Json::Value& streams = jsonx::Get(p, "streams");
    for (Json::ArrayIndex j = 0; j < jsonx::Size(streams); ++j)
      codecs.insert(jsonx::StrAt(jsonx::At(streams, j), "codec_name"));
  }
  return out;
}

// Every attempt is recorded, locked or not, and the read position restarts at 0.
dvb::TuneResult Air::Tune(const dvb::TuneParams& p, std::chrono::milliseconds) {
  tuned.push_back(p.frequency);
  tuned_params.push_back(p);
  on_ = muxes.count(p.frequency) ? &muxes[p.frequency] : nullptr;
  auto plp = t2.find(p.frequency);
  bool asks_t2 = p.delivery == dvb::DeliverySystem::kDvbT2;
  // Lock needs the delivery system to match whether the frequency is in `t2`. For T2, a
  // non-negative plp_id must equal the multiplex's PLP, while a negative one accepts any. plp is
  // dereferenced only when asks_t2 and found agree. Example: t2[f] = 1 with PLP 0 requested gives
  // no lock.
  if (asks_t2 != (plp != t2.end()) || (asks_t2 && p.plp_id >= 0 && p.plp_id != plp->second)) on_ = nullptr;
  pos_ = 0;
  return on_ ? dvb::TuneResult::kLocked : dvb::TuneResult::kNoLock;
}

// Any timeout is ignored, and a locked multiplex always fills exactly `max` packets.
int Air::ReadPackets(uint8_t* buf, size_t max, std::chrono::milliseconds) {
  if (!on_ || on_->empty()) return -1;
  size_t n = 0;
  for (; n < max; ++n) {
    std::copy(on_->begin() + pos_, on_->begin() + pos_ + 188, buf + n * 188);
    // The read wraps to loop the multiplex: with 3 packets and pos_ at 376, the next read starts
    // at 0.
    pos_ = (pos_ + 188) % on_->size();
  }
  return static_cast<int>(n);
}

int ConnectLocal(int port, int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // The buffer is set before connect, as the header requires; a failing setsockopt is ignored.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // On failure the socket is closed so no descriptor leaks, and -1 is returned.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace dvbt
