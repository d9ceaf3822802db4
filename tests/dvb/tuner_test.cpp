// Tuning files through libdvbv5's reader, the channel list's spelling, and
// the stick's frontend logic against a fake device (no stick here).
#include <gtest/gtest.h>

#include <linux/dvb/frontend.h>

#include <cstdio>
#include <deque>
#include <fstream>

#include "receiver/dvb/dvb_frontend.h"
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
