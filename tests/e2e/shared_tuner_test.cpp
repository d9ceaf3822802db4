// One tuner, several channels of its multiplex: a person watches one
// channel while another channel of the same multiplex records, through the
// daemon's HTTP API with the real tuner, players and virtual adapter.  What
// each output carries is read by ffprobe; which service a programme is
// comes from the adapter's definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "platform/common/jsonx.h"
#include "tests/e2e/system.h"

namespace {

using e2e::kFrequency;
using e2e::milliseconds;

std::string ChannelId(int sid, int freq = kFrequency) {
  return std::to_string(sid) + "@" + std::to_string(freq);
}

int StatusOf(const e2e::System& sys, const char* key) {
  return jsonx::IntAt(sys.Ask("action=dtv_status"), key);
}

std::string VideoCodec(const std::string& url) {
  return jsonx::StrAt(e2e::StreamOf(e2e::Probe(url), "video"), "codec_name");
}

bool Has(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::string TunerUrl(int sid) { return "http://127.0.0.126:" + std::to_string(sid) + "/"; }

TEST(SharedTuner, Port9006WatchOneChannelWhileAnotherOfItsMultiplexRecords) {
  e2e::SystemOptions opt;
  opt.h264_sid = 25601;       // recorded
  opt.mpeg2_sid = 25602;      // watched first
  opt.extra_sid = 25603;      // watched while the recording runs
  opt.other_mux_sid = 25604;  // another multiplex: refused
  // Long enough for the watching to happen inside the recording even on a
  // busy machine.
  opt.programme_seconds = 40;
  e2e::System sys(opt);
  ASSERT_GE(sys.record_uid(), 0) << "no user nobody";
  ASSERT_EQ(sys.mkroot().status, 0) << sys.mkroot().out;
  ASSERT_TRUE(sys.StartDaemon()) << sys.LogTail();
  Json::Value progress;
  ASSERT_TRUE(sys.Scan(&progress)) << jsonx::Compact(progress) << sys.LogTail();
  EXPECT_EQ(jsonx::Size(jsonx::Get(sys.Ask("action=dtv_channels"), "data")), 4u);
  Json::Value guide;
  ASSERT_TRUE(sys.WaitGuide(opt.h264_sid, e2e::Date(time(nullptr)), milliseconds(60000), &guide))
      << sys.LogTail();
  // The grabber holds the tuner until it is through.
  ASSERT_TRUE(th::WaitFor([&] { return StatusOf(sys, "update_process") == 0; }, milliseconds(60000)));
  ASSERT_FALSE(e2e::Listening(9006)) << "port 9006 is taken by something else";

  // A programme of the H.264 channel, far enough ahead for the stream to
  // start first; then the MPEG-2 channel on 9006.
  const time_t now = time(nullptr);
  Json::Value programme = sys.ProgrammeFrom(opt.h264_sid, now + opt.pre_recording + 15);
  ASSERT_TRUE(programme.isObject());
  const int64_t start = jsonx::Int64At(programme, "start_time");
  ASSERT_EQ(jsonx::Compact(sys.Ask("action=schedule_add&service_id=" + ChannelId(opt.h264_sid) +
                                   "&start_time=" + std::to_string(start) +
                                   "&uid=" + std::to_string(sys.record_uid()))),
            "{\"success\":true}");
  sys.SelectStreamChannel(opt.mpeg2_sid);
  ASSERT_EQ(jsonx::Compact(sys.Ask("action=broadcast_start&protocol=http")), "{\"success\":true}")
      << sys.LogTail();
  const int tune = StatusOf(sys, "tune_process");
  const int player = StatusOf(sys, "stream_process");
  ASSERT_GT(tune, 0);
  ASSERT_GT(player, 0);

  // The recording comes due while the stream runs: it takes the same tuner
  // (no second tuner, no re-tune) and the stream plays on.
  ASSERT_TRUE(th::WaitFor([&] { return jsonx::IntAt(sys.ScheduleEntry(start), "status") == 3; },
                          milliseconds((start - now + 30) * 1000)))
      << jsonx::Compact(sys.ScheduleEntry(start)) << sys.LogTail();
  Json::Value status = sys.Ask("action=dtv_status");
  EXPECT_EQ(jsonx::IntAt(status, "state"), 6) << jsonx::Compact(status);
  EXPECT_EQ(jsonx::IntAt(status, "tune_process"), tune);
  EXPECT_EQ(jsonx::IntAt(status, "stream_process"), player);
  // The tuner serves the recorded service on its own port: one programme,
  // that service's.
  auto programs = e2e::ProbePrograms(TunerUrl(opt.h264_sid));
  ASSERT_EQ(programs.size(), 1u) << sys.LogTail();
  EXPECT_EQ(programs.begin()->first, opt.h264_sid);
  EXPECT_TRUE(Has(programs.begin()->second, "h264"));
  EXPECT_EQ(VideoCodec("http://127.0.0.1:9006/"), "mpeg2video") << sys.LogTail();

  // The viewer stops; the recording keeps the tuner.  A channel of another
  // multiplex is refused (the tuner is busy), and the recording goes on.
  EXPECT_EQ(jsonx::Compact(sys.Ask("action=broadcast_stop")), "{\"success\":true}");
  sys.SelectStreamChannel(opt.other_mux_sid);
  {
    // SelectStreamChannel writes this test's one frequency; the far
    // channel's is its own.
    Json::Value settings;
    jsonx::Parse(sys.root().read("/var/packages/Vidara/etc/stream.conf"), settings);
    jsonx::Member(settings, "frequency") = e2e::kOtherFrequency;
    sys.root().write("/var/packages/Vidara/etc/stream.conf", jsonx::Compact(settings));
  }
  Json::Value refused = sys.Ask("action=broadcast_start&protocol=http");
  EXPECT_EQ(jsonx::Compact(refused), "{\"errno\":506,\"success\":false}") << sys.LogTail();
  status = sys.Ask("action=dtv_status");
  EXPECT_EQ(jsonx::IntAt(status, "state"), 2) << jsonx::Compact(status);
  EXPECT_EQ(jsonx::IntAt(status, "tune_process"), tune);
  EXPECT_EQ(jsonx::IntAt(sys.ScheduleEntry(start), "status"), 3);

  // Another channel of the recorded multiplex, asked for while the
  // recording runs: served beside it.
  sys.SelectStreamChannel(opt.extra_sid);
  EXPECT_EQ(jsonx::Compact(sys.Ask("action=broadcast_start&protocol=http")), "{\"success\":true}")
      << sys.LogTail();
  EXPECT_EQ(StatusOf(sys, "tune_process"), tune);
  programs = e2e::ProbePrograms(TunerUrl(opt.extra_sid));
  ASSERT_EQ(programs.size(), 1u) << sys.LogTail();
  EXPECT_EQ(programs.begin()->first, opt.extra_sid);
  EXPECT_TRUE(Has(programs.begin()->second, "mpeg2video"));
  EXPECT_EQ(VideoCodec("http://127.0.0.1:9006/"), "mpeg2video") << sys.LogTail();
  EXPECT_EQ(jsonx::IntAt(sys.ScheduleEntry(start), "status"), 3)
      << "the recording ran out before the second viewer was checked" << sys.LogTail();

  // The recording ends as planned, with the recorded channel alone in it.
  const int whole = opt.pre_recording + opt.programme_seconds + opt.post_recording;
  ASSERT_TRUE(th::WaitFor([&] { return jsonx::IntAt(sys.ScheduleEntry(start), "status") != 3; },
                          milliseconds((whole + 60) * 1000)))
      << sys.LogTail();
  EXPECT_EQ(jsonx::IntAt(sys.ScheduleEntry(start), "status"), 11) << sys.LogTail();
  Json::Value index;
  ASSERT_TRUE(jsonx::Parse(sys.root().read("/var/packages/Vidara/etc/dtvrecord.idx"), index));
  const std::string file = jsonx::StrAt(index, "filepath");
  programs = e2e::ProbePrograms(file);
  ASSERT_EQ(programs.size(), 1u) << file;
  EXPECT_TRUE(Has(programs.begin()->second, "h264")) << file;
  EXPECT_FALSE(Has(programs.begin()->second, "mpeg2video")) << file;
  // The stream outlives the recording on the same tuner, which no longer
  // serves the recorded channel: nobody plays it.
  EXPECT_EQ(StatusOf(sys, "tune_process"), tune);
  EXPECT_TRUE(th::WaitFor([&] { return !e2e::Listening(opt.h264_sid, "127.0.0.126"); }))
      << "the recorded channel is still served" << sys.LogTail();
  EXPECT_EQ(VideoCodec("http://127.0.0.1:9006/"), "mpeg2video") << sys.LogTail();

  EXPECT_EQ(jsonx::Compact(sys.Ask("action=broadcast_stop")), "{\"success\":true}");
  EXPECT_TRUE(th::WaitFor([&] { return StatusOf(sys, "tune_process") == 0; }, milliseconds(10000)))
      << sys.LogTail();
}

// A viewer switching channel (broadcast_connect with another channel in the
// stream settings): within the multiplex the running tuner serves the new
// channel, no re-tune; to another multiplex the tuner is tuned anew.  What
// 9006 carries after each switch is read by ffprobe.
TEST(SharedTuner, Port9006ChannelSwitchKeepsTheTunerWithinItsMultiplex) {
  e2e::SystemOptions opt;
  opt.h264_sid = 25611;
  opt.mpeg2_sid = 25612;
  opt.other_mux_sid = 25614;
  e2e::System sys(opt);
  ASSERT_EQ(sys.mkroot().status, 0) << sys.mkroot().out;
  ASSERT_TRUE(sys.StartDaemon()) << sys.LogTail();
  Json::Value progress;
  ASSERT_TRUE(sys.Scan(&progress)) << jsonx::Compact(progress) << sys.LogTail();
  ASSERT_TRUE(th::WaitFor([&] { return StatusOf(sys, "update_process") == 0; }, milliseconds(60000)));
  ASSERT_FALSE(e2e::Listening(9006)) << "port 9006 is taken by something else";

  sys.SelectStreamChannel(opt.h264_sid);
  Json::Value r = sys.Ask("action=broadcast_connect&protocol=http");
  ASSERT_TRUE(jsonx::BoolAt(r, "success")) << jsonx::Compact(r) << sys.LogTail();
  const int tune = StatusOf(sys, "tune_process");
  ASSERT_GT(tune, 0);
  EXPECT_EQ(VideoCodec("http://127.0.0.1:9006/"), "h264") << sys.LogTail();

  sys.SelectStreamChannel(opt.mpeg2_sid);
  r = sys.Ask("action=broadcast_connect&protocol=http");
  EXPECT_TRUE(jsonx::BoolAt(r, "success")) << jsonx::Compact(r) << sys.LogTail();
  EXPECT_EQ(StatusOf(sys, "tune_process"), tune) << "re-tuned within the multiplex" << sys.LogTail();
  EXPECT_EQ(VideoCodec("http://127.0.0.1:9006/"), "mpeg2video") << sys.LogTail();

  sys.SelectStreamChannel(opt.other_mux_sid);
  {
    Json::Value settings;
    jsonx::Parse(sys.root().read("/var/packages/Vidara/etc/stream.conf"), settings);
    jsonx::Member(settings, "frequency") = e2e::kOtherFrequency;
    sys.root().write("/var/packages/Vidara/etc/stream.conf", jsonx::Compact(settings));
  }
  r = sys.Ask("action=broadcast_connect&protocol=http");
  EXPECT_TRUE(jsonx::BoolAt(r, "success")) << jsonx::Compact(r) << sys.LogTail();
  const int other = StatusOf(sys, "tune_process");
  EXPECT_GT(other, 0);
  EXPECT_NE(other, tune);
  auto programs = e2e::ProbePrograms(TunerUrl(opt.other_mux_sid));
  ASSERT_EQ(programs.size(), 1u) << sys.LogTail();
  EXPECT_EQ(programs.begin()->first, opt.other_mux_sid);
  EXPECT_EQ(VideoCodec("http://127.0.0.1:9006/"), "h264") << sys.LogTail();

  EXPECT_EQ(jsonx::Compact(sys.Ask("action=broadcast_stop")), "{\"success\":true}");
  EXPECT_TRUE(th::WaitFor([&] { return StatusOf(sys, "tune_process") == 0; }, milliseconds(10000)))
      << sys.LogTail();
}

}  // namespace
