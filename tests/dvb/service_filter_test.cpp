// One service cut out of a multiplex: on the real capture, every service
// whose PMT was recorded, decoded afterwards by dvbinfo and ffprobe; on
// tables built by hand by the standard's rules, a PMT that changes its PIDs,
// a PMT PID shared by two programmes, a service the PAT drops, damaged
// packets.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dvb_support.h"
#include "platform/common/jsonx.h"
#include "receiver/relay/service_filter.h"
#include "tests/support/harness.h"

namespace {

#define NEED_SAMPLES() \
  if (dvbt::SamplesDir().empty()) GTEST_SKIP() << "shared/dvb-samples not found"

int PidOf(const uint8_t* p) { return ((p[1] & 0x1f) << 8) | p[2]; }

std::vector<uint8_t> Filter(relay::ServiceFilter& f, const std::vector<uint8_t>& ts) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) f.Push(ts.data() + i, &out);
  return out;
}

// Continuity by the standard: each packet with payload counts one on from
// the previous packet of its PID.  The PIDs where it breaks.
std::set<int> CountersBroken(const std::vector<uint8_t>& ts) {
  std::map<int, int> last;
  std::set<int> broken;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    const uint8_t* p = ts.data() + i;
    if (!(p[3] & 0x10)) continue;
    int pid = PidOf(p), cc = p[3] & 0xf;
    auto it = last.find(pid);
    if (it != last.end() && cc != ((it->second + 1) & 0xf)) broken.insert(pid);
    last[pid] = cc;
  }
  return broken;
}

std::set<int> PidsIn(const std::vector<uint8_t>& ts) {
  std::set<int> pids;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) pids.insert(PidOf(ts.data() + i));
  return pids;
}

std::string WriteFile(const th::TempRoot& root, const std::string& name, const std::vector<uint8_t>& d) {
  std::string path = root.at("/" + name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.data()),
                                              static_cast<std::streamsize>(d.size()));
  return path;
}

// The programs of a PAT as dvbinfo printed it: program -> PMT PID.
std::map<int, int> DvbinfoPat(const std::string& d) {
  std::map<int, int> out;
  size_t pat = d.find("PAT: Program Association Table");
  if (pat == std::string::npos) return out;
  size_t end = d.find("\n\n", pat);
  std::istringstream in(d.substr(pat, end == std::string::npos ? std::string::npos : end - pat));
  for (std::string l; std::getline(in, l);) {
    size_t at = l.find(" @ pid: 0x");
    size_t bar = l.find('|');
    if (at == std::string::npos || bar == std::string::npos) continue;
    out[std::atoi(l.c_str() + bar + 1)] = static_cast<int>(std::strtol(l.c_str() + at + 10, nullptr, 16));
  }
  return out;
}

using dvbt::FfprobePrograms;

// Every capture whose PMTs were recorded: the Italian multiplex against its
// stored dvbinfo decoding, the two Czech ones (a DVB-T multiplex with one
// recorded PMT, a DVB-T2 multiplex whose one recorded PMT is a radio service
// in LATM audio) against dvbinfo run on the capture itself.
struct CaptureCase {
  const char* name;
  const char* capture;
  const char* stored_dvbinfo;  // empty: decode the capture now
  size_t min_pmts;
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.capture; }

class CaptureServices : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureServices, EveryRecordedServiceComesOutAlone) {
  NEED_SAMPLES();
  const CaptureCase& c = GetParam();
  th::TempRoot root;
  std::string capture = dvbt::Sample(c.capture);
  std::string raw = dvbt::ReadAll(capture);
  std::vector<uint8_t> ts(raw.begin(), raw.end());
  // The independent decodings of the whole multiplex.
  std::string dvbinfo = *c.stored_dvbinfo
                            ? dvbt::ReadAll(dvbt::DataFile(c.stored_dvbinfo))
                            : th::Run({"/usr/bin/dvbinfo", "-d", "error", "-f", capture}).out;
  std::map<int, int> pat = DvbinfoPat(dvbinfo);
  auto pmts = dvbt::ParseDvbinfoPmts(dvbinfo);
  auto whole = FfprobePrograms(capture);
  ASSERT_GE(pmts.size(), c.min_pmts);

  for (const auto& kv : pmts) {
    const int sid = kv.first;
    SCOPED_TRACE("service " + std::to_string(sid));
    ASSERT_TRUE(pat.count(sid));
    relay::ServiceFilter f(static_cast<uint16_t>(sid));
    std::vector<uint8_t> out = Filter(f, ts);
    // Tables and streams out of a second pass too: the capture loops on air.
    std::vector<uint8_t> again = Filter(f, ts);
    out.insert(out.end(), again.begin(), again.end());
    ASSERT_TRUE(f.Serving());
    std::set<int> allowed = {0, pat.at(sid)};
    for (const auto& st : kv.second) allowed.insert(st.second);
    std::string path = WriteFile(root, std::to_string(sid) + ".ts", out);

    // dvbinfo: the PAT lists this programme alone, at its PMT PID, and its
    // PMT names the streams the broadcast PMT named.
    std::string decoded = th::Run({"/usr/bin/dvbinfo", "-d", "error", "-f", path}).out;
    EXPECT_EQ(DvbinfoPat(decoded), (std::map<int, int>{{sid, pat.at(sid)}}));
    auto out_pmts = dvbt::ParseDvbinfoPmts(decoded);
    ASSERT_EQ(out_pmts.size(), 1u);
    EXPECT_EQ(out_pmts.begin()->second, kv.second);

    // No other service's PIDs; the tables' own counters continuous across
    // both passes (the streams' counters are the broadcaster's, whose
    // capture loop itself breaks them once).
    std::set<int> pids = PidsIn(out);
    for (int pid : pids) EXPECT_TRUE(allowed.count(pid)) << "PID " << pid;
    std::set<int> broken = CountersBroken(out);
    EXPECT_FALSE(broken.count(0));
    EXPECT_FALSE(broken.count(pat.at(sid)));
    std::vector<uint8_t> first_pass(out.begin(), out.end() - static_cast<std::ptrdiff_t>(again.size()));
    EXPECT_TRUE(CountersBroken(first_pass).empty());
    // The elementary streams pass whole: from its first packet out, each
    // PID's packets are the broadcast's, byte for byte.
    for (int pid : PidsIn(first_pass)) {
      if (pid == 0 || pid == pat.at(sid)) continue;
      std::vector<uint8_t> in_pid, out_pid;
      for (size_t i = 0; i < first_pass.size(); i += 188)
        if (PidOf(&first_pass[i]) == pid) out_pid.insert(out_pid.end(), &first_pass[i], &first_pass[i] + 188);
      for (size_t i = 0; i + 188 <= ts.size(); i += 188)
        if (PidOf(&ts[i]) == pid) in_pid.insert(in_pid.end(), &ts[i], &ts[i] + 188);
      ASSERT_GE(in_pid.size(), out_pid.size());
      EXPECT_TRUE(std::equal(out_pid.begin(), out_pid.end(), in_pid.end() - out_pid.size()))
          << "PID " << pid;
    }

    // ffprobe: one programme, with the codecs it finds for it in the multiplex.
    auto progs = FfprobePrograms(path);
    ASSERT_EQ(progs.size(), 1u);
    EXPECT_EQ(progs.begin()->first, sid);
    if (whole.count(sid)) {
      EXPECT_EQ(progs.begin()->second, whole.at(sid));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Captures, CaptureServices,
    ::testing::Values(CaptureCase{"ItalianT", "it-rai-mux-dvbt-2022.ts", "it-rai-mux-dvbt-2022.dvbinfo", 5},
                      CaptureCase{"CzechT", "cz-dvbt-ct-mux1-ad-teletext-2021.ts", "", 1},
                      CaptureCase{"CzechT2", "cz-dvbt2-ct-mux21-eit-2022.ts", "", 1}),
    [](const ::testing::TestParamInfo<CaptureCase>& i) { return std::string(i.param.name); });

// --- tables built by hand -----------------------------------------------

using dvbt::Mux;
using dvbt::PatSection;
using dvbt::PmtSection;

int CountPid(const std::vector<uint8_t>& ts, int pid) {
  int n = 0;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) n += PidOf(&ts[i]) == pid;
  return n;
}

TEST(ServiceFilter, FollowsAPmtThatChangesItsPidsAndAPatThatDropsTheService) {
  th::TempRoot root;
  Mux m;
  // Service 7 on PMT PID 0x100 (video 0x200, audio 0x201); service 8 beside it.
  auto pat = PatSection(99, 0, {{7, 0x100}, {8, 0x110}});
  auto pmt_v0 = PmtSection(7, 0, 0x200, {{0x1b, 0x200}, {0x03, 0x201}});
  auto pmt_v1 = PmtSection(7, 1, 0x200, {{0x1b, 0x200}, {0x0f, 0x202}});
  auto other = PmtSection(8, 0, 0x210, {{0x02, 0x210}});
  for (int round = 0; round < 3; ++round) {
    m.Table(0, pat);
    m.Table(0x100, pmt_v0);
    m.Table(0x110, other);
    m.Es(0x200, 5);
    m.Es(0x201, 3);
    m.Es(0x202, 2);
    m.Es(0x210, 4);
  }
  relay::ServiceFilter f(7);
  std::vector<uint8_t> first = Filter(f, m.ts);
  unsigned gen = f.Generation();
  EXPECT_EQ(f.WantedPids(), (std::vector<uint16_t>{0, 0x100, 0x200, 0x201}));
  EXPECT_EQ(CountPid(first, 0x201), 9);
  EXPECT_EQ(CountPid(first, 0x202), 0);
  EXPECT_EQ(CountPid(first, 0x210), 0);

  // Mid-stream the audio moves to 0x202 (a new PMT version).
  m.ts.clear();
  for (int round = 0; round < 2; ++round) {
    m.Table(0, pat);
    m.Table(0x100, pmt_v1);
    m.Es(0x200, 5);
    m.Es(0x201, 3);
    m.Es(0x202, 2);
  }
  std::vector<uint8_t> second = Filter(f, m.ts);
  EXPECT_NE(f.Generation(), gen);
  EXPECT_EQ(f.WantedPids(), (std::vector<uint16_t>{0, 0x100, 0x200, 0x202}));
  EXPECT_EQ(CountPid(second, 0x201), 0);
  EXPECT_EQ(CountPid(second, 0x202), 4);
  std::vector<uint8_t> all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_TRUE(CountersBroken(all).empty());
  // dvbinfo reads both PMT versions of the one programme from our output.
  std::string decoded = th::Run({"/usr/bin/dvbinfo", "-d", "error", "-f", WriteFile(root, "changed.ts", all)}).out;
  EXPECT_EQ(DvbinfoPat(decoded), (std::map<int, int>{{7, 0x100}}));
  EXPECT_NE(decoded.find("Version number : 1"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("pid 0x202"), std::string::npos) << decoded;

  // The PAT stops listing the service: nothing of it passes any more.
  m.ts.clear();
  m.Table(0, PatSection(99, 1, {{8, 0x110}}));
  m.Es(0x200, 5);
  std::vector<uint8_t> third = Filter(f, m.ts);
  EXPECT_EQ(f.ServiceListing(), relay::ServiceFilter::Listing::kNotListed);
  EXPECT_EQ(CountPid(third, 0x200), 0);
}

TEST(ServiceFilter, APmtPidSharedByTwoProgrammesCarriesOnlyOurs) {
  th::TempRoot root;
  Mux m;
  auto pat = PatSection(5, 3, {{21, 0x300}, {22, 0x300}});
  for (int round = 0; round < 3; ++round) {
    m.Table(0, pat);
    m.Table(0x300, PmtSection(21, 0, 0x310, {{0x02, 0x310}, {0x04, 0x311}}));
    m.Table(0x300, PmtSection(22, 0, 0x320, {{0x02, 0x320}, {0x04, 0x321}}));
    for (int pid : {0x310, 0x311, 0x320, 0x321}) m.Es(pid, 2);
  }
  relay::ServiceFilter f(22);
  std::vector<uint8_t> out = Filter(f, m.ts);
  std::string decoded = th::Run({"/usr/bin/dvbinfo", "-d", "error", "-f", WriteFile(root, "shared.ts", out)}).out;
  EXPECT_EQ(DvbinfoPat(decoded), (std::map<int, int>{{22, 0x300}}));
  auto pmts = dvbt::ParseDvbinfoPmts(decoded);
  ASSERT_EQ(pmts.size(), 1u) << decoded;
  EXPECT_EQ(pmts.begin()->first, 22);
  EXPECT_EQ(PidsIn(out), (std::set<int>{0, 0x300, 0x320, 0x321}));
  EXPECT_TRUE(CountersBroken(out).empty());
}

TEST(ServiceFilter, DamagedPacketsNeitherPassNorBreakTheTables) {
  NEED_SAMPLES();
  std::string raw = dvbt::ReadAll(dvbt::Sample("it-rai-mux-dvbt-2022.ts"));
  std::vector<uint8_t> ts(raw.begin(), raw.end());
  // Every 7th packet flagged damaged by the demodulator, with its PID
  // bits scrambled; every 11th with an adaptation field or pointer running
  // past its end; every 13th with a corrupt section byte.
  std::vector<uint8_t> bad = ts;
  for (size_t i = 0, n = 0; i + 188 <= bad.size(); i += 188, ++n) {
    uint8_t* p = &bad[i];
    if (n % 7 == 3) {
      p[1] = static_cast<uint8_t>(0x80 | ((n * 37) & 0x1f));
      p[2] = static_cast<uint8_t>(n * 11);
    } else if (n % 11 == 5) {
      p[3] = static_cast<uint8_t>((p[3] & 0x0f) | 0x30);
      p[4] = 0xf0;
    } else if (n % 13 == 2 && (p[1] & 0x40)) {
      p[4] = 0xb7;
    } else if (n % 13 == 9) {
      p[20] ^= 0x5a;
    }
  }
  relay::ServiceFilter f(3401);
  std::vector<uint8_t> out = Filter(f, bad);
  out = Filter(f, bad);
  EXPECT_GT(f.Damaged(), 0u);
  ASSERT_TRUE(f.Serving());
  // Only the service's PIDs; the tables we send stay whole and continuous.
  std::string dvbinfo = dvbt::ReadAll(dvbt::DataFile("it-rai-mux-dvbt-2022.dvbinfo"));
  auto pmts = dvbt::ParseDvbinfoPmts(dvbinfo);
  std::set<int> allowed = {0, DvbinfoPat(dvbinfo).at(3401)};
  for (auto& st : pmts.at(3401)) allowed.insert(st.second);
  for (int pid : PidsIn(out)) EXPECT_TRUE(allowed.count(pid)) << "PID " << pid;
  std::set<int> broken = CountersBroken(out);
  EXPECT_EQ(broken.count(0), 0u);
  EXPECT_EQ(broken.count(DvbinfoPat(dvbinfo).at(3401)), 0u);
  th::TempRoot root;
  auto progs = FfprobePrograms(WriteFile(root, "damaged.ts", out));
  ASSERT_EQ(progs.size(), 1u);
  EXPECT_EQ(progs.begin()->first, 3401);
}

}  // namespace
