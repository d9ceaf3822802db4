// What a scan takes from the network's own NIT: the channel numbers and the
// list's order, the PLP of a DVB-T2 multiplex, and the multiplexes a tuning
// file lacks.  Multiplexes are built by hand with the standard's section and
// descriptor layouts, around the real French NIT where it serves.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dvb_support.h"
#include "platform/common/channel_line.h"
#include "receiver/dvb/jobs.h"
#include "receiver/dvb/tuning.h"
#include "tests/support/harness.h"
#include "tests/support/tmpfs.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

Bytes Be16(int v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

struct Svc {
  int sid;
  std::string name;
};

// SDT actual of `ts_id`: each service with a service descriptor (0x48,
// digital television, provider "P").
Bytes Sdt(int ts_id, int onid, const std::vector<Svc>& services) {
  Bytes body = Be16(onid);
  body.push_back(0xFF);
  for (const Svc& s : services) {
    Bytes d = {0x48, static_cast<uint8_t>(3 + 1 + s.name.size()), 0x01, 1, 'P',
               static_cast<uint8_t>(s.name.size())};
    d.insert(d.end(), s.name.begin(), s.name.end());
    Append(&body, Be16(s.sid));
    body.push_back(0xFC);  // no EIT announced
    body.push_back(static_cast<uint8_t>(0x80 | (d.size() >> 8)));  // running, free
    body.push_back(static_cast<uint8_t>(d.size()));
    Append(&body, d);
  }
  return dvbt::Section(0x42, ts_id, 1, 0, 0, body);
}

// PAT, a PMT per service (one MPEG-2 video and one audio stream) and the SDT.
dvbt::Mux Services(int ts_id, int onid, const std::vector<Svc>& services) {
  dvbt::Mux m;
  std::vector<std::pair<int, int>> programs;
  for (size_t i = 0; i < services.size(); ++i) programs.push_back({services[i].sid, 0x100 + 0x10 * static_cast<int>(i)});
  m.Table(0x00, dvbt::PatSection(ts_id, 1, programs));
  for (const auto& p : programs)
    m.Table(p.second, dvbt::PmtSection(p.first, 1, p.second + 1, {{0x02, p.second + 1}, {0x03, p.second + 2}}));
  m.Table(0x11, Sdt(ts_id, onid, services));
  return m;
}

// NIT actual of network 0x3001 (original network 0x2211): each transport
// stream with its descriptors.
Bytes Nit(const std::vector<std::pair<int, Bytes>>& streams) {
  Bytes loop;
  for (const auto& t : streams) {
    Append(&loop, Be16(t.first));
    Append(&loop, Be16(0x2211));
    loop.push_back(static_cast<uint8_t>(0xF0 | (t.second.size() >> 8)));
    loop.push_back(static_cast<uint8_t>(t.second.size()));
    Append(&loop, t.second);
  }
  Bytes body = {0xF0, 0x00, static_cast<uint8_t>(0xF0 | (loop.size() >> 8)), static_cast<uint8_t>(loop.size())};
  Append(&body, loop);
  return dvbt::Section(0x40, 0x3001, 1, 0, 0, body);
}

// Terrestrial delivery descriptor (0x5A): centre frequency in 10 Hz units
// (all ones: not given), 8 MHz, the rest as a transmitter fills it.
Bytes Terrestrial(long long hz) {
  Bytes d = {0x5A, 11};
  Append(&d, Be32(hz < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(hz / 10)));
  Append(&d, {0x1F, 0x41, 0x1A, 0xFF, 0xFF, 0xFF, 0xFF});
  return d;
}

// T2 delivery system descriptor (0x7F, extension 0x04): PLP, T2 system id,
// then (with `hz`) SISO, 8 MHz, 32K, one cell (no TFS) at `hz`, no subcells.
Bytes T2Delivery(int plp, long long hz = 0) {
  Bytes b = {0x04, static_cast<uint8_t>(plp), 0x00, 0x01};
  if (hz) {
    Append(&b, {0x03, 0x60, 0x00, 0x01});
    Append(&b, Be32(static_cast<uint32_t>(hz / 10)));
    b.push_back(0);
  }
  Bytes d = {0x7F, static_cast<uint8_t>(b.size())};
  Append(&d, b);
  return d;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<chanlist::ChannelLine> Scan(dvb::Frontend& fe, const std::vector<dvb::TuneParams>& entries,
                                        th::TempRoot& root, bool network_frequencies = true) {
  dvb::ScanJob job;
  job.entries = entries;
  job.list_path = root.at("/channels.conf");
  job.network_frequencies = network_frequencies;
  std::string last, err;
  int count = 0;
  EXPECT_EQ(dvb::RunScan(fe, job, &last, &count, &err), dvb::kJobDone) << err;
  return chanlist::ParseList(root.read("/channels.conf"));
}

dvb::TuneParams At(long long hz) {
  dvb::TuneParams p;
  p.frequency = hz;
  p.bandwidth = 8000000;
  return p;
}

// The French NIT's transport stream 6 on air, with seven services: five it
// numbers, one (257) that it numbers on transport stream 1 only and one it
// does not name at all.  Numbers read by hand from the capture's 0x83
// descriptor of transport stream 6 (service_id, visible flag, 10-bit
// number): 1537 -> 1, 1538 -> 12, 1542 -> 10, 1544 -> 11, 1545 -> 13.
TEST(ScanNetwork, ListInChannelNumberOrderUnnumberedAfterByTitle) {
  if (dvbt::SamplesDir().empty()) GTEST_SKIP() << "shared/dvb-samples not found";
  dvbt::Mux m = Services(6, 8442,
                         {{1537, "Echo"}, {1538, "Delta"}, {257, "Zulu"}, {1542, "Charlie"},
                          {1544, "Bravo"}, {1550, "Yankee"}, {1545, "Alpha"}});
  std::string nit = dvbt::ReadAll(dvbt::Sample("fr-tnt-nit-lcn-snippet-2018.ts"));
  m.ts.insert(m.ts.end(), nit.begin(), nit.end());
  dvbt::Air air;
  air.muxes[586000000] = m.ts;
  th::TempRoot root;
  std::vector<chanlist::ChannelLine> list = Scan(air, {At(586000000)}, root);

  struct Want {
    std::string title;
    int number;
  };
  const std::vector<Want> want = {{"Echo", 1},  {"Charlie", 10}, {"Bravo", 11}, {"Delta", 12},
                                  {"Alpha", 13}, {"Yankee", 0},   {"Zulu", 0}};
  ASSERT_EQ(list.size(), want.size()) << root.read("/channels.conf");
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(list[i].title, want[i].title) << i;
    EXPECT_EQ(list[i].number, want[i].number) << want[i].title;
  }
  // The number is a field of its own before the PIDs; the unnumbered line
  // is the plain zap line.
  std::vector<std::string> lines = Lines(root.read("/channels.conf"));
  EXPECT_NE(lines[0].find(":HIERARCHY_AUTO:VCHANNEL_1:257:258:1537"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[6].find("VCHANNEL"), std::string::npos) << lines[6];
}

// A DVB-T2 entry of a tuning file without STREAM_ID: the demodulator finds
// the PLP, and the line names the one the NIT gives its transport stream,
// so that tuning by the line alone reaches it again.
TEST(ScanNetwork, T2EntryWithoutPlpListedWithTheNitsPlp) {
  dvbt::Mux m = Services(9, 0x2211, {{901, "Nine HD"}});
  m.Table(0x10, Nit({{9, T2Delivery(3)}}));
  dvbt::Air air;
  air.muxes[658000000] = m.ts;
  air.t2[658000000] = 3;
  dvb::TuneParams entry = At(658000000);
  entry.delivery = dvb::DeliverySystem::kDvbT2;  // PLP -1: left to the demodulator
  th::TempRoot root;
  std::vector<chanlist::ChannelLine> list = Scan(air, {entry}, root);
  ASSERT_EQ(list.size(), 1u) << root.read("/channels.conf");
  EXPECT_TRUE(list[0].t2);
  EXPECT_EQ(list[0].stream_id, 3) << root.read("/channels.conf");
  air.tuned.clear();
  EXPECT_EQ(air.Tune(dvb::ParamsFromLine(list[0]), std::chrono::milliseconds(0)), dvb::TuneResult::kLocked)
      << "the line alone tunes the multiplex";
}

// A tuning file that knows only 506 MHz.  A's NIT announces B (530 MHz),
// C (DVB-T2, PLP 1, by its cell frequency 658 MHz), D (no frequency given)
// and F (570 MHz, off air); B's NIT announces A on another transmitter
// (514 MHz) and F 100 kHz off.  Each multiplex is tuned once: A and B
// received are not tuned elsewhere, F not twice.
TEST(ScanNetwork, ScansTheMultiplexesTheNitAnnouncesOnce) {
  dvbt::Mux a = Services(1, 0x2211, {{101, "A one"}});
  a.Table(0x10, Nit({{1, Terrestrial(506000000)},
                     {2, Terrestrial(530000000)},
                     {3, T2Delivery(1, 658000000)},
                     {4, Terrestrial(-1)},
                     {6, Terrestrial(570000000)}}));
  dvbt::Mux b = Services(2, 0x2211, {{201, "B one"}, {202, "B two"}});
  b.Table(0x10, Nit({{2, Terrestrial(530000000)}, {1, Terrestrial(514000000)}, {6, Terrestrial(570100000)}}));
  dvbt::Mux c = Services(3, 0x2211, {{301, "C one"}});
  c.Table(0x10, Nit({{3, T2Delivery(1, 658000000)}}));
  dvbt::Air air;
  air.muxes[506000000] = a.ts;
  air.muxes[530000000] = b.ts;
  air.muxes[658000000] = c.ts;
  air.t2[658000000] = 1;
  air.muxes[514000000] = a.ts;  // A's other transmitter: on air, not to be tuned

  struct Case {
    const char* what;
    bool network_frequencies;
    std::vector<long long> tuned;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"announced frequencies scanned", true, {506000000, 530000000, 658000000, 570000000},
       {"A one", "B one", "B two", "C one"}},
      {"the tuning file only", false, {506000000}, {"A one"}},
  };
  for (const Case& c : cases) {
    air.tuned.clear();
    air.tuned_params.clear();
    th::TempRoot root;
    std::vector<chanlist::ChannelLine> list = Scan(air, {At(506000000)}, root, c.network_frequencies);
    EXPECT_EQ(air.tuned, c.tuned) << c.what;
    std::vector<std::string> titles;
    for (const auto& l : list) titles.push_back(l.title);
    EXPECT_EQ(titles, c.titles) << c.what;
    for (const auto& l : list) {
      if (l.title != "C one") continue;
      EXPECT_TRUE(l.t2) << c.what;
      EXPECT_EQ(l.stream_id, 1) << c.what;
      EXPECT_EQ(l.frequency, 658000000) << c.what;
    }
  }
}

// Two networks across a border that happen to use the same transport
// stream id and service id: a service is named by original network,
// transport stream and service id together, so both are listed; the
// same multiplex from a second transmitter of one network is listed once.
TEST(ScanNetwork, SameStreamAndServiceIdsOfTwoNetworksBothListed) {
  dvbt::Air air;
  air.muxes[506000000] = Services(1, 0x2211, {{101, "Home one"}, {102, "Home two"}}).ts;
  air.muxes[514000000] = air.muxes[506000000];  // the same multiplex, another transmitter
  air.muxes[530000000] = Services(1, 0x20FA, {{101, "Abroad one"}}).ts;
  th::TempRoot root;
  std::vector<chanlist::ChannelLine> list =
      Scan(air, {At(506000000), At(514000000), At(530000000)}, root, false);
  struct Want {
    std::string title;
    long long frequency;
  };
  const std::vector<Want> want = {{"Abroad one", 530000000}, {"Home one", 506000000}, {"Home two", 506000000}};
  ASSERT_EQ(list.size(), want.size()) << root.read("/channels.conf");
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(list[i].title, want[i].title) << i;
    EXPECT_EQ(list[i].service_id, want[i].title == "Home two" ? 102 : 101) << want[i].title;
    EXPECT_EQ(list[i].frequency, want[i].frequency) << want[i].title;
  }
}

}  // namespace
