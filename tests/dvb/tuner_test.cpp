// Tuning files through libdvbv5's reader, the channel list's spelling, and
// the stick's frontend logic against a fake device (no stick here).
#include <gtest/gtest.h>

#include <linux/dvb/frontend.h>

#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <fstream>

#include "dvb_support.h"
#include "platform/common/channel_line.h"
#include "receiver/dvb/dvb_frontend.h"
#include "receiver/dvb/jobs.h"
#include "receiver/dvb/receive.h"
#include "receiver/dvb/tuning.h"
#include "tests/support/harness.h"

namespace {

std::string WriteTemp(const th::TempRoot& root, const std::string& text) {
  std::string path = root.at("/tuning");
  std::ofstream(path) << text;
  return path;
}

TEST(DvbTuning, TuningFilesInBothFormats) {
  th::TempRoot root;
  std::vector<dvb::TuneParams> got;
  std::string err;
  ASSERT_TRUE(dvb::ReadTuningFile(WriteTemp(root,
                                            "[CH21]\n"
                                            "\tDELIVERY_SYSTEM = DVBT\n"
                                            "\tFREQUENCY = 474000000\n"
                                            "\tBANDWIDTH_HZ = 8000000\n"
                                            "\tCODE_RATE_HP = 2/3\n"
                                            "\tCODE_RATE_LP = NONE\n"
                                            "\tMODULATION = QAM/16\n"
                                            "\tTRANSMISSION_MODE = 8K\n"
                                            "\tGUARD_INTERVAL = 1/4\n"
                                            "\tHIERARCHY = NONE\n"
                                            "\tINVERSION = AUTO\n"
                                            "[cable]\n"
                                            "\tDELIVERY_SYSTEM = DVBC/ANNEX_A\n"
                                            "\tFREQUENCY = 330000000\n"
                                            "\tSYMBOL_RATE = 6900000\n"
                                            "[T2]\n"
                                            "\tDELIVERY_SYSTEM = DVBT2\n"
                                            "\tFREQUENCY = 522000000\n"
                                            "\tBANDWIDTH_HZ = 8000000\n"
                                            "\tSTREAM_ID = 1\n"),
                                  &got, &err))
      << err;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].frequency, 474000000);
  EXPECT_EQ(got[0].delivery, dvb::DeliverySystem::kDvbT);
  EXPECT_EQ(dvb::ChannelFields(got[0]),
            (std::vector<std::string>{"INVERSION_AUTO", "BANDWIDTH_8_MHZ", "FEC_2_3", "FEC_NONE", "QAM_16",
                                      "TRANSMISSION_MODE_8K", "GUARD_INTERVAL_1_4", "HIERARCHY_NONE"}));
  EXPECT_EQ(got[1].frequency, 522000000);
  EXPECT_EQ(got[1].delivery, dvb::DeliverySystem::kDvbT2);
  EXPECT_EQ(got[1].plp_id, 1);

  ASSERT_TRUE(dvb::ReadTuningFile(WriteTemp(root, "# old form\nT 506000000 8MHz 3/4 NONE QAM64 8k 1/8 NONE\n"),
                                  &got, &err))
      << err;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frequency, 506000000);
  EXPECT_EQ(got[0].fec_hp, "FEC_3_4");
  EXPECT_EQ(got[0].modulation, "QAM_64");
  EXPECT_EQ(got[0].guard, "GUARD_INTERVAL_1_8");

  EXPECT_FALSE(dvb::ReadTuningFile(root.at("/missing"), &got, &err));
  EXPECT_TRUE(got.empty());
}

TEST(DvbTuning, ChannelFieldsToKernelProperties) {
  // A channel line as the scan writes it, fields split at the colons.
  std::vector<std::string> line = {"Rai 1", "498000000", "INVERSION_AUTO", "BANDWIDTH_7_MHZ", "FEC_2_3",
                                   "FEC_AUTO", "QAM_64", "TRANSMISSION_MODE_8K", "GUARD_INTERVAL_1_32",
                                   "HIERARCHY_NONE", "512", "650", "3401"};
  dvb::TuneParams p = dvb::ParamsFromChannelFields(line);
  EXPECT_EQ(p.frequency, 498000000);
  EXPECT_EQ(p.bandwidth, 7000000);
  std::vector<std::pair<uint32_t, uint32_t>> props;
  std::string err;
  ASSERT_TRUE(dvb::KernelProperties(p, &props, &err)) << err;
  // The kernel's own constants (linux/dvb/frontend.h).
  std::vector<std::pair<uint32_t, uint32_t>> want = {
      {DTV_DELIVERY_SYSTEM, SYS_DVBT}, {DTV_FREQUENCY, 498000000u}, {DTV_BANDWIDTH_HZ, 7000000u},
      {DTV_INVERSION, INVERSION_AUTO}, {DTV_CODE_RATE_HP, FEC_2_3},  {DTV_CODE_RATE_LP, FEC_AUTO},
      {DTV_MODULATION, QAM_64},        {DTV_TRANSMISSION_MODE, TRANSMISSION_MODE_8K},
      {DTV_GUARD_INTERVAL, GUARD_INTERVAL_1_32}, {DTV_HIERARCHY, HIERARCHY_NONE}};
  EXPECT_EQ(props, want);
  // Unknown spellings and short lines leave the choice to the demodulator.
  line[6] = "QAM_999";
  EXPECT_EQ(dvb::ParamsFromChannelFields(line).modulation, "QAM_AUTO");
  dvb::TuneParams shorter = dvb::ParamsFromChannelFields({"News", "506000000", "4171"});
  EXPECT_EQ(shorter.frequency, 506000000);
  EXPECT_EQ(shorter.bandwidth, 0);
  EXPECT_EQ(shorter.fec_hp, "FEC_AUTO");
  dvb::TuneParams t2;
  t2.frequency = 522000000;
  t2.delivery = dvb::DeliverySystem::kDvbT2;
  ASSERT_TRUE(dvb::KernelProperties(t2, &props, &err));
  EXPECT_EQ(props.front(), (std::pair<uint32_t, uint32_t>{DTV_DELIVERY_SYSTEM, SYS_DVBT2}));
  EXPECT_EQ(props.back(), (std::pair<uint32_t, uint32_t>{DTV_STREAM_ID, 0xFFFFFFFFu}));
}

// The channel list's line: the DVB-T line stays the zap line it was; a T2
// line carries its delivery system and PLP and still reads, field for
// field, where the daemon looks (title, frequency, last field).
TEST(ChannelListLine, DvbtUnchangedAndDvbt2CarriesSystemAndPlp) {
  struct Case {
    const char* what;
    const char* line;
    bool tuned, t2;
    int stream_id;
    int number;
    const char* title;
    long long frequency;
    int sid, vpid, apid;
  } cases[] = {
      {"DVB-T as scanners of the zap format write it",
       "Das Erste:522000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_16:"
       "TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_4:HIERARCHY_NONE:1401:1402:14",
       true, false, -1, 0, "Das Erste", 522000000, 14, 1401, 1402},
      {"DVB-T2 with PLP 0",
       "CT 1 HD T2:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_256:"
       "TRANSMISSION_MODE_32K:GUARD_INTERVAL_19_256:HIERARCHY_NONE:DELIVERY_SYSTEM_DVBT2:STREAM_ID_0:"
       "6210:6220:268",
       true, true, 0, 0, "CT 1 HD T2", 506000000, 268, 6210, 6220},
      {"DVB-T2 with PLP 3",
       "Radio:690000000:INVERSION_AUTO:BANDWIDTH_7_MHZ:FEC_AUTO:FEC_AUTO:QAM_AUTO:"
       "TRANSMISSION_MODE_AUTO:GUARD_INTERVAL_AUTO:HIERARCHY_AUTO:DELIVERY_SYSTEM_DVBT2:STREAM_ID_3:0:301:77",
       true, true, 3, 0, "Radio", 690000000, 77, 0, 301},
      {"a PLP out of range is no T2 line: nothing is guessed",
       "Bad:690000000:INVERSION_AUTO:BANDWIDTH_7_MHZ:FEC_AUTO:FEC_AUTO:QAM_AUTO:"
       "TRANSMISSION_MODE_AUTO:GUARD_INTERVAL_AUTO:HIERARCHY_AUTO:DELIVERY_SYSTEM_DVBT2:STREAM_ID_300:0:301:78",
       false, false, -1, 0, "Bad", 690000000, 78, 0, 0},
      {"DVB-T with its logical channel number",
       "TF1:474000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_64:"
       "TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_8:HIERARCHY_NONE:VCHANNEL_1:120:130:1537",
       true, false, -1, 1, "TF1", 474000000, 1537, 120, 130},
      {"DVB-T2 with PLP and number",
       "CT 1 HD T2:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_256:"
       "TRANSMISSION_MODE_32K:GUARD_INTERVAL_19_256:HIERARCHY_NONE:DELIVERY_SYSTEM_DVBT2:STREAM_ID_0:"
       "VCHANNEL_1023:6210:6220:268",
       true, true, 0, 1023, "CT 1 HD T2", 506000000, 268, 6210, 6220},
      {"a number beyond 10 bits is not one: the line reads for its three fields",
       "Odd:474000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_64:"
       "TRANSMISSION_MODE_8K:GUARD_INTERVAL_1_8:HIERARCHY_NONE:VCHANNEL_1024:120:130:7",
       false, false, -1, 0, "Odd", 474000000, 7, 0, 0},
      {"the number before the T2 fields is no form we write",
       "Swap:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_2_3:FEC_NONE:QAM_256:"
       "TRANSMISSION_MODE_32K:GUARD_INTERVAL_19_256:HIERARCHY_NONE:VCHANNEL_4:DELIVERY_SYSTEM_DVBT2:"
       "STREAM_ID_0:6210:6220:268",
       false, false, -1, 0, "Swap", 506000000, 268, 0, 0},
      {"a hand-made short line", "Short:474000000:9", false, false, -1, 0, "Short", 474000000, 9, 0, 0},
  };
  for (const Case& c : cases) {
    chanlist::ChannelLine l;
    ASSERT_TRUE(chanlist::Parse(std::string(c.line) + "\n", &l)) << c.what;
    EXPECT_EQ(l.title, c.title) << c.what;
    EXPECT_EQ(l.frequency, c.frequency) << c.what;
    EXPECT_EQ(l.service_id, c.sid) << c.what;
    EXPECT_EQ(l.tuned, c.tuned) << c.what;
    EXPECT_EQ(l.t2, c.t2) << c.what;
    EXPECT_EQ(l.stream_id, c.stream_id) << c.what;
    EXPECT_EQ(l.number, c.number) << c.what;
    EXPECT_EQ(l.vpid, c.vpid) << c.what;
    EXPECT_EQ(l.apid, c.apid) << c.what;
    if (c.tuned) {
      EXPECT_EQ(chanlist::Format(l), c.line) << c.what << ": written back byte for byte";
    }
    // What the daemon reads of a line: up to the first colon, the number
    // after it, the number after the last colon.
    std::string line = c.line;
    EXPECT_EQ(line.substr(0, line.find(':')), l.title);
    EXPECT_EQ(std::atoll(line.c_str() + line.find(':') + 1), l.frequency);
    EXPECT_EQ(std::atoi(line.c_str() + line.rfind(':') + 1), l.service_id);
  }

  // The scan's writer: the tuning file's parameters of a T2 entry, then
  // back to the tuner's parameters through the reader.
  dvb::TuneParams t2;
  t2.frequency = 506000000;
  t2.bandwidth = 8000000;
  t2.delivery = dvb::DeliverySystem::kDvbT2;
  t2.plp_id = 2;
  t2.modulation = "QAM_256";
  chanlist::ChannelLine written = dvb::LineFor(t2, "HD", 100, 101, 5);
  EXPECT_EQ(chanlist::Format(written),
            "HD:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_AUTO:FEC_AUTO:QAM_256:TRANSMISSION_MODE_AUTO:"
            "GUARD_INTERVAL_AUTO:HIERARCHY_AUTO:DELIVERY_SYSTEM_DVBT2:STREAM_ID_2:100:101:5");
  chanlist::ChannelLine read;
  ASSERT_TRUE(chanlist::Parse(chanlist::Format(written), &read));
  dvb::TuneParams back = dvb::ParamsFromLine(read);
  EXPECT_EQ(back.delivery, dvb::DeliverySystem::kDvbT2);
  EXPECT_EQ(back.plp_id, 2);
  EXPECT_EQ(back.bandwidth, 8000000);
  EXPECT_EQ(back.modulation, "QAM_256");

  // Looking lines up: by title (the first), by the daemon's id.
  const std::string list =
      "News:506000000:20\nNews:522000000:30\nOther:522000000:20\n";
  chanlist::ChannelLine got;
  ASSERT_TRUE(chanlist::FindByTitle(list, "News", &got));
  EXPECT_EQ(got.frequency, 506000000);
  ASSERT_TRUE(chanlist::FindById(list, 30, 522000000, &got));
  EXPECT_EQ(got.title, "News");
  ASSERT_TRUE(chanlist::FindById(list, 20, 522000000, &got));
  EXPECT_EQ(got.title, "Other");
  EXPECT_FALSE(chanlist::FindById(list, 30, 506000000, &got));
}

// What a real demodulator is sent for a T2 line and for a line that leaves
// the bandwidth to it: the kernel's own constants, and never a bandwidth of
// 0 (si2168 and si2165 answer EINVAL to it).
TEST(DvbTuning, Dvbt2LineAndAutoBandwidthToKernelProperties) {
  struct Case {
    const char* what;
    const char* line;
    uint32_t system, bandwidth;
    long long stream_id;  // -1: no DTV_STREAM_ID sent
  } cases[] = {
      {"T2 line, PLP 1",
       "A:506000000:INVERSION_AUTO:BANDWIDTH_8_MHZ:FEC_AUTO:FEC_AUTO:QAM_256:TRANSMISSION_MODE_32K:"
       "GUARD_INTERVAL_19_256:HIERARCHY_NONE:DELIVERY_SYSTEM_DVBT2:STREAM_ID_1:0:0:1",
       SYS_DVBT2, 8000000, 1},
      {"T2 line, bandwidth auto in UHF",
       "B:690000000:INVERSION_AUTO:BANDWIDTH_AUTO:FEC_AUTO:FEC_AUTO:QAM_AUTO:TRANSMISSION_MODE_AUTO:"
       "GUARD_INTERVAL_AUTO:HIERARCHY_AUTO:DELIVERY_SYSTEM_DVBT2:STREAM_ID_0:0:0:2",
       SYS_DVBT2, 8000000, 0},
      {"DVB-T, bandwidth auto in VHF band III",
       "C:177500000:INVERSION_AUTO:BANDWIDTH_AUTO:FEC_AUTO:FEC_AUTO:QAM_AUTO:TRANSMISSION_MODE_AUTO:"
       "GUARD_INTERVAL_AUTO:HIERARCHY_AUTO:0:0:3",
       SYS_DVBT, 7000000, -1},
      {"a short line in UHF", "D:474000000:4", SYS_DVBT, 8000000, -1},
  };
  for (const Case& c : cases) {
    chanlist::ChannelLine l;
    ASSERT_TRUE(chanlist::Parse(c.line, &l)) << c.what;
    std::vector<std::pair<uint32_t, uint32_t>> props;
    std::string err;
    ASSERT_TRUE(dvb::KernelProperties(dvb::ParamsFromLine(l), &props, &err)) << c.what << ": " << err;
    std::map<uint32_t, uint32_t> by(props.begin(), props.end());
    EXPECT_EQ(props.front(), (std::pair<uint32_t, uint32_t>{DTV_DELIVERY_SYSTEM, c.system})) << c.what;
    EXPECT_EQ(by[DTV_BANDWIDTH_HZ], c.bandwidth) << c.what;
    EXPECT_NE(by[DTV_BANDWIDTH_HZ], 0u) << c.what;
    if (c.stream_id < 0) {
      EXPECT_EQ(by.count(DTV_STREAM_ID), 0u) << c.what;
    } else {
      ASSERT_EQ(by.count(DTV_STREAM_ID), 1u) << c.what;
      EXPECT_EQ(by[DTV_STREAM_ID], static_cast<uint32_t>(c.stream_id)) << c.what;
    }
  }
}

// A device that locks after `lock_after` status reads (never when < 0).
struct FakeDevice : dvb::TunerDevice {
  bool t2 = false;
  int lock_after = 0;
  int reads = 0;
  bool fail_status = false;
  std::vector<std::pair<uint32_t, uint32_t>> props;
  std::vector<uint16_t> pids;
  std::deque<std::string> chunks;  // what the DVR delivers, read by read

  bool Supports(uint32_t sys) override { return sys == SYS_DVBT || (t2 && sys == SYS_DVBT2); }
  bool SetProperties(const std::vector<std::pair<uint32_t, uint32_t>>& p) override {
    props = p;
    return true;
  }
  bool ReadLock(bool* locked) override {
    if (fail_status) return false;
    *locked = lock_after >= 0 && reads++ >= lock_after;
    return true;
  }
  bool SetPids(const std::vector<uint16_t>& p) override {
    pids = p;
    return true;
  }
  int Read(uint8_t* buf, size_t max, int) override {
    if (chunks.empty()) return 0;
    std::string c = chunks.front();
    chunks.pop_front();
    size_t n = std::min(max, c.size());
    memcpy(buf, c.data(), n);
    return static_cast<int>(n);
  }
  std::string Error() const override { return "fake device error"; }
};

// Virtual time: sleeping advances it, nothing waits for real.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  std::chrono::milliseconds slept{0};
  dvb::DvbFrontend::Now now() {
    return [this] { return t; };
  }
  dvb::DvbFrontend::Sleep sleep() {
    return [this](std::chrono::milliseconds d) {
      t += d;
      slept += d;
    };
  }
};

TEST(DvbFrontend, LockDeadlineAndNoLock) {
  struct Case {
    const char* what;
    int lock_after;
    bool t2_device, t2_wanted, fail;
    dvb::TuneResult result;
    int max_slept_ms;
  };
  const Case cases[] = {
      {"locks at once", 0, false, false, false, dvb::TuneResult::kLocked, 0},
      {"locks after three polls", 3, false, false, false, dvb::TuneResult::kLocked, 150},
      {"never locks: costs its deadline, no more", -1, false, false, false, dvb::TuneResult::kNoLock, 2000},
      {"DVB-T2 on a DVB-T stick: no lock, no wait", 0, false, true, false, dvb::TuneResult::kNoLock, 0},
      {"DVB-T2 on a DVB-T2 stick", 0, true, true, false, dvb::TuneResult::kLocked, 0},
      {"status read fails", 0, false, false, true, dvb::TuneResult::kDeviceError, 0},
  };
  for (const Case& c : cases) {
    auto dev = std::make_unique<FakeDevice>();
    FakeDevice* d = dev.get();
    d->lock_after = c.lock_after;
    d->t2 = c.t2_device;
    d->fail_status = c.fail;
    FakeClock clock;
    dvb::DvbFrontend fe(std::move(dev), clock.now(), clock.sleep());
    dvb::TuneParams p;
    p.frequency = 506000000;
    if (c.t2_wanted) p.delivery = dvb::DeliverySystem::kDvbT2;
    EXPECT_EQ(fe.Tune(p, std::chrono::milliseconds(2000)), c.result) << c.what;
    EXPECT_LE(clock.slept.count(), c.max_slept_ms) << c.what;
    if (c.lock_after < 0) {
      EXPECT_EQ(clock.slept.count(), 2000) << c.what;
    }
    if (c.t2_wanted && !c.t2_device) {
      EXPECT_TRUE(d->props.empty()) << c.what;
    }
    if (c.result == dvb::TuneResult::kLocked) {
      ASSERT_FALSE(d->props.empty());
      EXPECT_EQ(d->props[1], (std::pair<uint32_t, uint32_t>{DTV_FREQUENCY, 506000000u})) << c.what;
    }
  }
}

TEST(DvbFrontend, WholePacketsOutOfTheByteStream) {
  auto dev = std::make_unique<FakeDevice>();
  FakeDevice* d = dev.get();
  std::string a(188, 'a'), b(188, 'b');
  a[0] = b[0] = 0x47;
  // Junk first (a DVR overflow), then a packet split across two reads.
  d->chunks = {std::string("\x01\x02\x03", 3) + a + b.substr(0, 100), b.substr(100)};
  FakeClock clock;
  dvb::DvbFrontend fe(std::move(dev), clock.now(), clock.sleep());
  uint8_t buf[188 * 4];
  EXPECT_EQ(fe.ReadPackets(buf, 4, std::chrono::milliseconds(100)), -1) << "not tuned yet";
  dvb::TuneParams p;
  p.frequency = 506000000;
  ASSERT_EQ(fe.Tune(p, std::chrono::milliseconds(100)), dvb::TuneResult::kLocked);
  ASSERT_TRUE(fe.SetPids({0, 0x11}));
  EXPECT_EQ(d->pids, (std::vector<uint16_t>{0, 0x11}));
  ASSERT_EQ(fe.ReadPackets(buf, 4, std::chrono::milliseconds(100)), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 188), a);
  ASSERT_EQ(fe.ReadPackets(buf, 4, std::chrono::milliseconds(100)), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 188), b);
}

}  // namespace

namespace {

// A stick on air: each frequency it knows plays a real capture (looped, read
// by read), reports a C/N, or refuses its parameters as a driver does with
// EINVAL; any other frequency never locks.
struct AirDevice : dvb::TunerDevice {
  struct Station {
    std::string capture;  // bytes of a real multiplex
    double cnr = 0;
    bool refuse = false;
    bool t2 = false;
  };
  std::map<uint32_t, Station> air;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> tunes;  // every property set sent
  uint32_t freq = 0, sys = 0;
  size_t pos = 0;

  bool Supports(uint32_t s) override { return s == SYS_DVBT || s == SYS_DVBT2; }
  bool SetProperties(const std::vector<std::pair<uint32_t, uint32_t>>& p) override {
    tunes.push_back(p);
    for (const auto& kv : p) {
      if (kv.first == DTV_FREQUENCY) freq = kv.second;
      if (kv.first == DTV_DELIVERY_SYSTEM) sys = kv.second;
    }
    pos = 0;
    auto it = air.find(freq);
    return it == air.end() || !it->second.refuse;
  }
  bool ReadLock(bool* locked) override {
    auto it = air.find(freq);
    *locked = it != air.end() && (it->second.t2 ? SYS_DVBT2 : SYS_DVBT) == sys;
    return true;
  }
  bool SetPids(const std::vector<uint16_t>&) override { return true; }
  int Read(uint8_t* buf, size_t max, int) override {
    const std::string& c = air.at(freq).capture;
    size_t n = std::min(max, c.size() - pos);
    memcpy(buf, c.data() + pos, n);
    pos = (pos + n) % c.size();
    return static_cast<int>(n);
  }
  bool ReadStats(bool* locked, dvb::RawStats* out) override {
    ReadLock(locked);
    *out = dvb::RawStats();
    out->cnr.scale = FE_SCALE_DECIBEL;  // thousandths of a dB
    out->cnr.svalue = static_cast<long long>(air.at(freq).cnr * 1000);
    return true;
  }
  std::string Error() const override { return "Invalid argument"; }
};

dvb::TuneParams Entry(long long hz, bool t2 = false) {
  dvb::TuneParams p;
  p.frequency = hz;
  if (t2) {
    p.delivery = dvb::DeliverySystem::kDvbT2;
    p.plp_id = 0;
  }
  return p;
}

using PropertySets = std::vector<std::vector<std::pair<uint32_t, uint32_t>>>;

// Scans with `dev` (the frontend owns it and deletes it at the end; what was
// sent to it is returned in `tunes`).
std::vector<chanlist::ChannelLine> ScanOver(AirDevice* dev, std::vector<dvb::TuneParams> entries,
                                            dvb::JobStatus* status, int* failed, std::string* log,
                                            PropertySets* tunes = nullptr) {
  th::TempRoot root;
  std::unique_ptr<dvb::TunerDevice> owned(dev);
  dvb::DvbFrontend fe(std::move(owned));
  dvb::ScanJob job;
  job.entries = std::move(entries);
  job.list_path = root.at("/channels.conf");
  // Captures hold no PMT for some services: their deadline ends the listening.
  job.options.tables_deadline = std::chrono::milliseconds(1500);
  job.log = [&](const std::string& l) { *log += l + "\n"; };
  std::string last, err;
  int count = 0;
  *status = dvb::RunScan(fe, job, &last, &count, &err, failed);
  if (tunes) *tunes = dev->tunes;
  return chanlist::ParseList(root.read("/channels.conf"));
}

#define NEED_SAMPLES() \
  if (dvbt::SamplesDir().empty()) GTEST_SKIP() << "shared/dvb-samples not found"

// The Italian DVB-T multiplex has 8 services (ffprobe, data/); the Czech
// T2 one announces its own in its SDT (dvbinfo's decoding, further below).
TEST(DvbScanOnAStick, DeviceErrorOnOneFrequencyIsSkipped) {
  NEED_SAMPLES();
  auto* dev = new AirDevice;
  dev->air[474000000] = {dvbt::ReadAll(dvbt::Sample("it-rai-mux-dvbt-2022.ts")), 20, false, false};
  dev->air[482000000] = {"", 0, true, false};
  dev->air[490000000] = {dvbt::ReadAll(dvbt::Sample("cz-dvbt-ct-mux1-ad-teletext-2021.ts")), 20, false, false};
  dvb::JobStatus st;
  int failed = -1;
  std::string log;
  auto lines = ScanOver(dev, {Entry(474000000), Entry(482000000), Entry(490000000)}, &st, &failed, &log);
  EXPECT_EQ(st, dvb::kJobDone);
  EXPECT_EQ(failed, 1);
  std::set<long long> freqs;
  for (const auto& l : lines) freqs.insert(l.frequency);
  EXPECT_EQ(freqs, (std::set<long long>{474000000, 490000000})) << log;
  EXPECT_NE(log.find("482000000 Hz DVB-T: tuner failed: Invalid argument"), std::string::npos) << log;
}

// Neighbouring transmitters carry one multiplex: whichever comes first in
// the table, the list keeps the frequency received best.
TEST(DvbScanOnAStick, BestSignalKeptForAServiceReceivedTwice) {
  NEED_SAMPLES();
  std::string rai = dvbt::ReadAll(dvbt::Sample("it-rai-mux-dvbt-2022.ts"));
  for (bool best_first : {false, true}) {
    auto* dev = new AirDevice;
    dev->air[474000000] = {rai, best_first ? 30.5 : 12.0, false, false};
    dev->air[522000000] = {rai, best_first ? 18.0 : 24.5, false, false};
    dvb::JobStatus st;
    int failed = -1;
    std::string log;
    auto lines = ScanOver(dev, {Entry(474000000), Entry(522000000)}, &st, &failed, &log);
    ASSERT_EQ(lines.size(), 8u) << log;
    for (const auto& l : lines) EXPECT_EQ(l.frequency, best_first ? 474000000 : 522000000) << l.title;
  }
}

// A T2 entry is tuned as T2 with its PLP, waits for a T2 lock, and is
// written as a T2 line; the same frequency asked as DVB-T finds nothing.
TEST(DvbScanOnAStick, Dvbt2EntryTunedAndListedAsDvbt2) {
  NEED_SAMPLES();
  auto* dev = new AirDevice;
  dev->air[506000000] = {dvbt::ReadAll(dvbt::Sample("cz-dvbt2-ct-mux21-eit-2022.ts")), 22, false, true};
  dvb::JobStatus st;
  int failed = -1;
  std::string log;
  PropertySets tunes;
  auto lines = ScanOver(dev, {Entry(506000000), Entry(506000000, true)}, &st, &failed, &log, &tunes);
  ASSERT_EQ(tunes.size(), 2u);
  std::map<uint32_t, uint32_t> t(tunes[0].begin(), tunes[0].end());
  EXPECT_EQ(t[DTV_DELIVERY_SYSTEM], static_cast<uint32_t>(SYS_DVBT));
  std::map<uint32_t, uint32_t> t2(tunes[1].begin(), tunes[1].end());
  EXPECT_EQ(t2[DTV_DELIVERY_SYSTEM], static_cast<uint32_t>(SYS_DVBT2));
  EXPECT_EQ(t2[DTV_STREAM_ID], 0u);
  EXPECT_EQ(t2[DTV_BANDWIDTH_HZ], 8000000u);
  ASSERT_FALSE(lines.empty()) << log;
  for (const auto& l : lines) {
    EXPECT_TRUE(l.t2) << l.title;
    EXPECT_EQ(l.stream_id, 0) << l.title;
  }
  EXPECT_NE(log.find("506000000 Hz DVB-T: no lock"), std::string::npos) << log;
  EXPECT_NE(log.find("506000000 Hz DVB-T2 PLP 0: lock, C/N 22.0"), std::string::npos) << log;
}

// DVB-T2 demodulators lock later than DVB-T ones: a T2 entry gets its own,
// longer deadline.
TEST(DvbFrontend, Dvbt2GetsItsOwnLockDeadline) {
  for (bool t2 : {false, true}) {
    auto dev = std::make_unique<FakeDevice>();
    dev->t2 = true;
    dev->lock_after = 60;  // 3 s of 50 ms polls
    FakeClock clock;
    dvb::DvbFrontend fe(std::move(dev), clock.now(), clock.sleep());
    dvb::ReceiveOptions opt;
    opt.lock_deadline = std::chrono::milliseconds(2000);
    opt.lock_deadline_t2 = std::chrono::milliseconds(4000);
    opt.tables_deadline = std::chrono::milliseconds(0);
    std::vector<dvb::FoundService> found;
    std::string err;
    dvb::ReceiveStatus st = dvb::ScanMultiplex(fe, Entry(506000000, t2), opt, &found, &err);
    EXPECT_EQ(st, t2 ? dvb::ReceiveStatus::kDone : dvb::ReceiveStatus::kNoLock) << t2;
  }
}

}  // namespace
