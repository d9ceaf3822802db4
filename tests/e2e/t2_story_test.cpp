// A DVB-T2 channel through the whole system, as a stick owner meets it: a
// tuning file with a DVB-T2 entry, the scan, the guide, the plain stream on
// port 9006 and a recording, each reached through the channel list alone,
// over the daemon's HTTP API with the real tuner programs and players.
// What each output carries is read by ffprobe; which service it must be and
// its codecs come from the adapter's definition.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/common/jsonx.h"
#include "tests/e2e/system.h"

namespace {

using e2e::milliseconds;

std::string ChannelId(int sid, int freq) { return std::to_string(sid) + "@" + std::to_string(freq); }

int StatusOf(const e2e::System& sys, const char* key) {
  return jsonx::IntAt(sys.Ask("action=dtv_status"), key);
}

TEST(EndToEndT2, Port9006ScanGuideStreamAndRecordingOfADvbT2Channel) {
  e2e::SystemOptions opt;
  opt.h264_sid = 25701;
  opt.mpeg2_sid = 25702;
  opt.t2_sid = 25703;
  // The lead must outlast the tuner lock (slower on T2) for the programme
  // to be whole.
  opt.pre_recording = 6;
  e2e::System sys(opt);
  ASSERT_GE(sys.record_uid(), 0) << "no user nobody";
  ASSERT_EQ(sys.mkroot().status, 0) << sys.mkroot().out;
  ASSERT_TRUE(sys.StartDaemon()) << sys.LogTail();

  // The scan of a table with one DVB-T and one DVB-T2 entry lists the
  // services of both, the T2 one under its frequency.
  Json::Value progress;
  ASSERT_TRUE(sys.Scan(&progress)) << jsonx::Compact(progress) << sys.LogTail();
  const std::string t2_id = ChannelId(opt.t2_sid, e2e::kT2Frequency);
  std::map<std::string, std::string> listed;
  const Json::Value channels = jsonx::Get(sys.Ask("action=dtv_channels"), "data");
  for (Json::ArrayIndex i = 0; i < jsonx::Size(channels); ++i)
    listed[jsonx::StrAt(jsonx::At(channels, i), "id")] = jsonx::StrAt(jsonx::At(channels, i), "title");
  EXPECT_EQ(listed.size(), 3u) << jsonx::Compact(channels);
  ASSERT_EQ(listed[t2_id], "E2E HD " + std::to_string(opt.t2_sid)) << jsonx::Compact(channels);
  // Its line names the delivery system and the PLP in dvbv5's keys, so
  // that the tuner asks the demodulator for DVB-T2 on that PLP.
  std::istringstream list(sys.root().read("/var/packages/Vidara/etc/channels.conf"));
  std::string line, t2_line;
  while (std::getline(list, line))
    if (line.size() > 6 && line.compare(line.size() - 6, 6, ":" + std::to_string(opt.t2_sid)) == 0)
      t2_line = line;
  EXPECT_NE(t2_line.find(":DELIVERY_SYSTEM_DVBT2:STREAM_ID_" + std::to_string(e2e::kT2Plp) + ":"),
            std::string::npos)
      << t2_line;

  // The guide of the T2 channel, from the guide update that follows the scan.
  Json::Value guide;
  ASSERT_TRUE(sys.WaitGuide(opt.t2_sid, e2e::Date(time(nullptr)), milliseconds(60000), &guide,
                            e2e::kT2Frequency))
      << jsonx::Compact(guide) << sys.LogTail();
  const std::string first = jsonx::StrAt(jsonx::At(jsonx::Get(guide, "data"), 0), "title");
  EXPECT_TRUE(first == "Short News" || first == "Short Film") << jsonx::Compact(guide);
  ASSERT_TRUE(th::WaitFor([&] { return StatusOf(sys, "update_process") == 0; }, milliseconds(60000)))
      << sys.LogTail();

  // Live on 9006: that service alone, H.264 with AAC.
  ASSERT_FALSE(e2e::Listening(9006)) << "port 9006 is taken by something else";
  sys.SelectStreamChannel(opt.t2_sid, e2e::kT2Frequency);
  Json::Value reply = sys.Ask("action=broadcast_start&protocol=http");
  ASSERT_EQ(jsonx::Compact(reply), "{\"success\":true}") << sys.LogTail();
  const std::map<int, std::vector<std::string>> want = {{opt.t2_sid, {"h264", "aac"}}};
  EXPECT_EQ(e2e::ProbePrograms("http://127.0.0.1:9006/"), want) << sys.LogTail();
  const Json::Value live = e2e::Probe("http://127.0.0.1:9006/");
  EXPECT_EQ(jsonx::IntAt(e2e::StreamOf(live, "video"), "width"), 640) << jsonx::Compact(live);
  sys.Note("live stream probed");
  reply = sys.Ask("action=broadcast_stop");
  EXPECT_EQ(jsonx::Compact(reply), "{\"success\":true}") << sys.LogTail();
  ASSERT_TRUE(th::WaitFor([&] { return StatusOf(sys, "tune_process") == 0; }, milliseconds(10000)))
      << sys.LogTail();

  // A programme of the T2 channel recorded from the guide: the file holds
  // that service, its codecs, and the programme with its margin after it.
  const time_t now = time(nullptr);
  Json::Value programme = sys.ProgrammeFrom(opt.t2_sid, now + opt.pre_recording + 4, e2e::kT2Frequency);
  ASSERT_TRUE(programme.isObject()) << sys.LogTail();
  const int64_t start = jsonx::Int64At(programme, "start_time");
  const int duration = jsonx::IntAt(programme, "duration");
  Json::Value added = sys.Ask("action=schedule_add&service_id=" + t2_id +
                              "&start_time=" + std::to_string(start) +
                              "&uid=" + std::to_string(sys.record_uid()));
  ASSERT_EQ(jsonx::Compact(added), "{\"success\":true}");
  sys.Note("programme at " + std::to_string(start) + " scheduled at " + std::to_string(time(nullptr)));
  ASSERT_TRUE(th::WaitFor([&] { return jsonx::IntAt(sys.ScheduleEntry(start), "status") == 3; },
                          milliseconds((start - now + 30) * 1000)))
      << jsonx::Compact(sys.ScheduleEntry(start)) << sys.LogTail();
  sys.Note("recording");
  const int whole = opt.pre_recording + duration + opt.post_recording;
  ASSERT_TRUE(th::WaitFor([&] { return jsonx::IntAt(sys.ScheduleEntry(start), "status") != 3; },
                          milliseconds((whole + 30) * 1000)))
      << sys.LogTail();
  sys.Note("recording over");
  EXPECT_EQ(jsonx::IntAt(sys.ScheduleEntry(start), "status"), 11) << sys.LogTail();
  Json::Value index;
  ASSERT_TRUE(jsonx::Parse(sys.root().read("/var/packages/Vidara/etc/dtvrecord.idx"), index));
  const std::string file = jsonx::StrAt(index, "filepath");
  ASSERT_FALSE(file.empty()) << jsonx::Compact(index);
  EXPECT_EQ(e2e::ProbePrograms(file), want) << file;
  const double seconds =
      atof(jsonx::StrAt(jsonx::Get(e2e::Probe(file), "format"), "duration").c_str());
  EXPECT_GE(seconds, duration + opt.post_recording) << file << sys.LogTail();
  // At most the whole window and the tuner's buffered head.
  EXPECT_LE(seconds, whole + 4.0) << file;
}

}  // namespace
