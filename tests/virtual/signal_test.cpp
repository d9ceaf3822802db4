// The virtual tuner's signal figures: the definition's C/N with noise on
// it, nothing it does not define.
#include <gtest/gtest.h>

#include <set>

#include "receiver/virtual/virtual_frontend.h"
#include "tests/virtual/samples.h"

namespace {

// Two multiplexes share one capture, but only the one at 506 MHz defines a C/N (21 dB). Readings
// there must stay within half a dB of it and still vary, while the other must report lock with no
// C/N at all.
TEST(VirtualSignal, TunerWaversAroundItsDefinition) {
  if (vtest::RaiCapture().empty()) GTEST_SKIP() << "no capture";
  vdvb::Adapter a;
  vdvb::Multiplex with, without;
  with.frequency = 506000000;
  with.cn_db = 21.0;
  with.capture = vtest::RaiCapture();
  without.frequency = 522000000;
  without.capture = with.capture;
  a.multiplexes = {with, without};
  vdvb::VirtualFrontend fe(a);
  dvb::SignalFigures f;
  // Before any Tune there is no signal to report, so ReadSignal returns false.
  EXPECT_FALSE(fe.ReadSignal(&f)) << "not tuned";
  dvb::TuneParams p;
  p.frequency = 506000000;
  ASSERT_EQ(fe.Tune(p, std::chrono::milliseconds(1000)), dvb::TuneResult::kLocked) << fe.Error();
  std::set<double> seen;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(fe.ReadSignal(&f));
    EXPECT_TRUE(f.lock);
    ASSERT_TRUE(f.cn_db);
    EXPECT_GE(*f.cn_db, 20.5);
    EXPECT_LE(*f.cn_db, 21.5);
    EXPECT_FALSE(f.strength_dbm || f.strength_percent || f.pre_ber || f.post_ber || f.uncorrected_blocks)
        << "the definition gives nothing else";
    seen.insert(*f.cn_db);
  }
  // Fifty reads all giving one value would mean no noise is applied.
  EXPECT_GT(seen.size(), 1u) << "the reading moves";
  p.frequency = 522000000;
  ASSERT_EQ(fe.Tune(p, std::chrono::milliseconds(1000)), dvb::TuneResult::kLocked) << fe.Error();
  ASSERT_TRUE(fe.ReadSignal(&f));
  EXPECT_TRUE(f.lock);
  EXPECT_FALSE(f.cn_db) << "no cn_db in the definition: not measured";
  p.frequency = 700000000;
  // No multiplex in the adapter sits at 700 MHz, so Tune returns kNoLock with a zero wait, and
  // ReadSignal then reports nothing.
  EXPECT_EQ(fe.Tune(p, std::chrono::milliseconds(0)), dvb::TuneResult::kNoLock);
  EXPECT_FALSE(fe.ReadSignal(&f));
}

}  // namespace
