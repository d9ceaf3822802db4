// Signal figures: the kernel's statistics (struct dtv_stats, whose scales
// the DVB API documents: 0.001 dB steps, 0-65535 relative, counters) as a
// user reads them, a stick's readings through the frontend, and the status
// file other programs read.
#include <gtest/gtest.h>
#include <linux/dvb/frontend.h>
#include <sys/wait.h>
#include <unistd.h>


#include "receiver/dvb/dvb_frontend.h"
#include "receiver/dvb/signal.h"
#include "platform/common/jsonx.h"
#include "platform/common/paths.h"
#include "platform/common/signal_status.h"
#include "tests/support/harness.h"

namespace {

// Checks how kernel frontend statistics become the signal figures users see, how a frontend turns
// successive readings into error rates, and how the shared status file is written and trusted. Db,
// Rel and Count each build one RawStat in the decibel, relative or counter scale. FiguresFromStats
// takes a lock flag, the current stats and an optional earlier reading, and SignalJson renders the
// result. StatsDevice replays canned readings through DvbFrontend on a fake clock. A fixed
// Frontend drives SignalReporter, whose file should last only as long as the process holding the
// tuner.
dvb::RawStat Db(long long milli) { return {FE_SCALE_DECIBEL, milli, 0}; }
dvb::RawStat Rel(unsigned long long u) {
  dvb::RawStat r;
  r.scale = FE_SCALE_RELATIVE;
  r.uvalue = u;
  return r;
}
dvb::RawStat Count(unsigned long long u) {
  dvb::RawStat r;
  r.scale = FE_SCALE_COUNTER;
  r.uvalue = u;
  return r;
}

TEST(DvbSignal, KernelStatisticsAsUsersReadThem) {
  dvb::RawStats dbm;  // a stick that reports in dB: -52.5 dBm, 23.4 dB
  dbm.strength = Db(-52500);
  dbm.cnr = Db(23400);
  dbm.block_errors = Count(17);
  dvb::RawStats rel;  // one that reports relative figures only
  rel.strength = Rel(65535);
  rel.cnr = Rel(32768);
  // The pre counters advance by 30 errors over 2000000 bits between the two readings. The post
  // counters stay put, so only pre_ber can come out as a rate.
  dvb::RawStats first, second;  // counters: 10 errors in 1e6 bits, then 30 in 2e6 more
  first.pre_errors = Count(100);
  first.pre_total = Count(5000000);
  second.pre_errors = Count(130);
  second.pre_total = Count(7000000);
  first.post_errors = Count(4);
  first.post_total = Count(1000000);
  second.post_errors = Count(4);
  second.post_total = Count(1000000);  // nothing counted between: no rate

  dvb::SignalFigures f = dvb::FiguresFromStats(true, dbm, nullptr);
  EXPECT_TRUE(f.lock);
  ASSERT_TRUE(f.strength_dbm && f.cn_db);
  EXPECT_DOUBLE_EQ(*f.strength_dbm, -52.5);
  EXPECT_DOUBLE_EQ(*f.cn_db, 23.4);
  EXPECT_FALSE(f.strength_percent || f.quality_percent) << "no relative figure was given";
  ASSERT_TRUE(f.uncorrected_blocks);
  EXPECT_EQ(*f.uncorrected_blocks, 17u);
  EXPECT_FALSE(f.pre_ber || f.post_ber) << "no counters, no rates";

  f = dvb::FiguresFromStats(false, rel, nullptr);
  EXPECT_FALSE(f.lock);
  ASSERT_TRUE(f.strength_percent && f.quality_percent);
  EXPECT_DOUBLE_EQ(*f.strength_percent, 100.0);
  // 32768 of 65535 is about 50.0008 percent, so this needs a tolerance where the 65535 case is an
  // exact 100.
  EXPECT_NEAR(*f.quality_percent, 50.0, 0.01);
  EXPECT_FALSE(f.strength_dbm || f.cn_db || f.uncorrected_blocks);

  f = dvb::FiguresFromStats(true, first, nullptr);
  EXPECT_FALSE(f.pre_ber) << "a rate needs two readings";
  // The rate comes from the difference to the earlier reading: (130-100)/(7000000-5000000) =
  // 1.5e-5. The post counters moved by zero bits, so no post rate is given.
  f = dvb::FiguresFromStats(true, second, &first);
  ASSERT_TRUE(f.pre_ber);
  EXPECT_DOUBLE_EQ(*f.pre_ber, 30.0 / 2000000.0);
  EXPECT_FALSE(f.post_ber);
  // Counters that went back (a new tuning) give no rate either.
  f = dvb::FiguresFromStats(true, first, &second);
  EXPECT_FALSE(f.pre_ber);

  Json::Value j = dvb::SignalJson(dvb::FiguresFromStats(true, dbm, nullptr));
  EXPECT_TRUE(j["lock"].asBool());
  EXPECT_DOUBLE_EQ(j["cn_db"].asDouble(), 23.4);
  EXPECT_TRUE(j["strength_percent"].isNull()) << "missing shows as missing";
  EXPECT_TRUE(j["post_ber"].isNull());
}

// Each ReadStats hands out the next canned reading and fails once the list runs out. ReadLock and
// ReadStats both report `locked`, which starts true.
struct StatsDevice : dvb::TunerDevice {
  std::vector<dvb::RawStats> readings;
  size_t next = 0;
  bool locked = true;
  bool Supports(uint32_t sys) override { return sys == SYS_DVBT; }
  bool SetProperties(const std::vector<std::pair<uint32_t, uint32_t>>&) override { return true; }
  bool ReadLock(bool* l) override {
    *l = locked;
    return true;
  }
  bool SetPids(const std::vector<uint16_t>&) override { return true; }
  int Read(uint8_t*, size_t, int) override { return 0; }
  bool ReadStats(bool* l, dvb::RawStats* out) override {
    if (next >= readings.size()) return false;
    *l = locked;
    *out = readings[next++];
    return true;
  }
  std::string Error() const override { return ""; }
};

TEST(DvbSignal, StickFiguresThroughTheFrontend) {
  auto dev = std::make_unique<StatsDevice>();
  StatsDevice* d = dev.get();
  dvb::RawStats a, b;
  a.cnr = Db(18000);
  a.post_errors = Count(0);
  a.post_total = Count(0);
  b.cnr = Db(18500);
  b.post_errors = Count(5);
  b.post_total = Count(1000000);
  // After the first tuning, reading a stands alone and gives no rate. Reading b is then compared
  // with a: (5-0)/(1000000-0) = 5e-6. The final a follows a retune, so it has no predecessor.
  d->readings = {a, b, a};
  std::chrono::steady_clock::time_point t{};
  // Both lambdas share t, so any wait inside Tune advances the fake clock at once instead of
  // sleeping.
  dvb::DvbFrontend fe(std::move(dev), [&] { return t; }, [&](std::chrono::milliseconds ms) { t += ms; });
  dvb::SignalFigures f;
  EXPECT_FALSE(fe.ReadSignal(&f)) << "nothing to say before a tuning";
  dvb::TuneParams p;
  p.frequency = 506000000;
  ASSERT_EQ(fe.Tune(p, std::chrono::milliseconds(100)), dvb::TuneResult::kLocked);
  ASSERT_TRUE(fe.ReadSignal(&f));
  EXPECT_DOUBLE_EQ(*f.cn_db, 18.0);
  EXPECT_FALSE(f.post_ber);
  ASSERT_TRUE(fe.ReadSignal(&f));
  ASSERT_TRUE(f.post_ber);
  EXPECT_DOUBLE_EQ(*f.post_ber, 5e-6);
  // A new tuning starts the rates afresh.
  ASSERT_EQ(fe.Tune(p, std::chrono::milliseconds(100)), dvb::TuneResult::kLocked);
  ASSERT_TRUE(fe.ReadSignal(&f));
  EXPECT_FALSE(f.post_ber);
  // Out of readings: a device that stops giving statistics gives none.
  EXPECT_FALSE(fe.ReadSignal(&f));
}

TEST(DvbSignal, StatusFileOfTheHolderOnly) {
  th::TempRoot root;
  th::ScopedRoot scoped(root.path());
  root.mkdirs("/var/run");
  // Reports a lock and a 19.5 dB C/N with no strength, so strength_dbm in the status file must
  // stay null.
  struct Fixed : dvb::Frontend {
    dvb::TuneResult Tune(const dvb::TuneParams&, std::chrono::milliseconds) override {
      return dvb::TuneResult::kLocked;
    }
    int ReadPackets(uint8_t*, size_t, std::chrono::milliseconds) override { return 0; }
    bool ReadSignal(dvb::SignalFigures* out) override {
      out->lock = true;
      out->cn_db = 19.5;
      return true;
    }
  } fe;
  Json::Value v;
  EXPECT_FALSE(signal_status::Read(&v)) << "nobody holds the tuner";
  {
    // The reporter's file lives only inside this scope. Its destruction at the closing brace is
    // what the check after the block relies on.
    dvb::SignalReporter r("tune", std::chrono::hours(1));
    r.SetFrequency(522000000);
    // A single Tick is enough to write the program name, the set frequency and the frontend's
    // figures into the file.
    r.Tick(fe);
    ASSERT_TRUE(signal_status::Read(&v));
    EXPECT_EQ(jsonx::StrAt(v, "program"), "tune");
    EXPECT_EQ(v["frequency"].asInt64(), 522000000);
    EXPECT_DOUBLE_EQ(v["cn_db"].asDouble(), 19.5);
    EXPECT_TRUE(v["strength_dbm"].isNull());
  }
  EXPECT_FALSE(root.exists("/var/run/orvodtv_signal.json")) << "the holder's file goes with it";

  // A holder killed before it could remove its file: its figures are stale.
  pid_t child = fork();
  // The child writes the file and exits without unwinding, so the file survives after the process
  // that wrote it is gone.
  if (child == 0) {
    dvb::SignalReporter r("scan");
    r.Tick(fe);
    _exit(0);  // no destructor: the file stays
  }
  int status = 0;
  // Waiting for the child guarantees it has exited before Read is asked to judge the file.
  waitpid(child, &status, 0);
  ASSERT_TRUE(root.exists("/var/run/orvodtv_signal.json"));
  // The leftover file exists, but Read still reports nothing, because its holder no longer runs.
  EXPECT_FALSE(signal_status::Read(&v));
}

}  // namespace
